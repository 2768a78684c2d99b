import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { CommandFailure, type Ipc } from "../ipc";
import { App } from "./App";
import { failure } from "./failures";
import { createServices } from "./services";
import { STARTING, STARTUP_EVENT } from "./store";
import { ScriptedIpc, settle } from "./testIpc";

const page = { rows: [], total: 0, offset: 0, limit: 200, hasMore: false, facets: { total: 0, transports: {}, contents: {}, statuses: {}, apps: [], domains: [] } };
const visibility = { visible: () => true, subscribe: () => () => {} };
const preparing = "Preparing the traffic store: counting and indexing 200,000 stored exchanges.";

// The core answers `get_bootstrap` with `failures` in turn, then with a bare answer. Until then
// (or until `ready()`, for a case that holds the answer) every other command is refused as the
// core refuses it while starting (kept in `refused`); afterwards they answer as an empty store
// would.
function core(failures: CommandFailure[]) {
  const ipc = new ScriptedIpc();
  const refused: string[] = [];
  let ready = false;
  ipc.answer("get_bootstrap", () => {
    const next = failures.shift();
    if (next) throw next;
    ready = true;
    return {};
  });
  ipc.answer("list_exchanges", page).answer("list_saved_filters", []);
  for (const name of ["list_paused_breakpoints", "list_mcp_approvals"]) ipc.answer(name, []);
  ipc.answer("get_interceptor_state", { enabled: false, rules: [], pending: [] });
  ipc.answer("get_proxy_status", {});
  const shell: Ipc = {
    invoke: <T,>(name: string, args?: object) => {
      if (ready || name === "get_bootstrap") return ipc.invoke<T>(name, args);
      refused.push(name);
      return Promise.reject(new CommandFailure("starting", preparing));
    },
    listen: ipc.listen,
  };
  return { ipc, shell, refused, ready: () => void (ready = true) };
}

async function mount({ shell }: { shell: Ipc }) {
  const services = createServices(shell, visibility);
  act(() => render(<App services={services} />, document.body));
  await act(() => settle(30));
  return services;
}

describe("the start-up gate", () => {
  afterEach(() => {
    render(null, document.body);
    failure.value = null;
  });

  it("stands in for the screens while the store is prepared, then the first page is asked again", async () => {
    const made = core([new CommandFailure("starting", preparing)]);
    const { ipc, refused } = made;
    await mount(made);
    const gate = document.querySelector("[data-startup]");
    expect(gate?.getAttribute("data-startup")).toBe("starting");
    expect(gate?.getAttribute("role")).toBe("status");
    expect(gate?.textContent).toBe(preparing);
    expect(document.querySelector(".screen-slot")).toBeNull();
    // Only the first page and the status asked beside the start-up call were refused; the banner
    // says nothing of them, and nothing is polled before the core is ready.
    expect(refused).toEqual(["list_exchanges", "get_proxy_status"]);
    expect(failure.value).toBeNull();

    await act(async () => {
      ipc.emit(STARTUP_EVENT, { state: "ready", message: "" });
      await settle(30);
    });
    expect(document.querySelector("[data-startup]")).toBeNull();
    expect(document.querySelector(".screen-slot")).not.toBeNull();
    expect(ipc.count("list_exchanges")).toBeGreaterThan(0);
    expect(ipc.count("list_paused_breakpoints")).toBeGreaterThan(0);
    expect(failure.value).toBeNull();
  });

  it("waits for the first answer before showing a screen", async () => {
    const made = core([]);
    made.ipc.hold("get_bootstrap");
    await mount(made);
    expect(document.querySelector("[data-startup]")?.textContent).toBe(STARTING);
    expect(document.querySelector(".screen-slot")).toBeNull();
    await act(async () => {
      made.ready();
      made.ipc.take("get_bootstrap").resolve({});
      await settle(30);
    });
    expect(document.querySelector("[data-startup]")).toBeNull();
    expect(document.querySelector(".screen-slot")).not.toBeNull();
  });
});
