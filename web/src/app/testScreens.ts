// DOM tests' mounting of screens over scripted calls; kept apart from testIpc.ts, which tests
// without a document import too.

import { type ComponentType, h, render } from "preact";
import { act } from "preact/test-utils";

import type { Poller } from "./poller";
import { type Services, ServicesContext } from "./services";
import { type ScriptedIpc, settle, waitingServices } from "./testIpc";

// Starts the waiting lists' poller over `ipc`, lets its first answers in, then mounts `screen` with
// those services, as the waiting-list screens' DOM tests need.
export async function showWaitingScreen(
  ipc: ScriptedIpc,
  screen: ComponentType,
): Promise<{ services: Services; poller: Poller }> {
  const made = waitingServices(ipc);
  made.poller.start();
  await settle();
  act(() => render(h(ServicesContext.Provider, { value: made.services }, h(screen, {})), document.body));
  await act(settle);
  return made;
}
