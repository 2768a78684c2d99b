import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Poller, type Visibility } from "../app/poller";
import { type Services, ServicesContext } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import { ConsolePanel, SharedStatePanel } from "./panels";
import type { ScriptLogEntry } from "./scriptModel";

const shown: Visibility = { visible: () => true, subscribe: () => () => {} };

function entry(i: number, fields: Partial<ScriptLogEntry> = {}): ScriptLogEntry {
  return {
    id: `e-${i}`,
    timestamp: "2026-12-27T12:00:00Z",
    scriptId: "s",
    scriptName: "tagger",
    phase: "request",
    level: "log",
    message: `line ${i}`,
    ...fields,
  };
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  });
}

describe("the console and shared state panels", () => {
  let ipc: ScriptedIpc;
  let poller: Poller;
  const show = (panel: preact.JSX.Element) =>
    act(() => render(<ServicesContext.Provider value={{ ipc, poller } as unknown as Services}>{panel}</ServicesContext.Provider>, document.body));

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    ipc = new ScriptedIpc();
    poller = new Poller(ipc.invoke, shown);
    poller.start();
  });
  afterEach(() => {
    act(() => render(null, document.body));
    poller.stop();
    vi.useRealTimers();
  });

  it("polls every second while shown, newest last, as text, and stops when it is gone", async () => {
    let entries = [entry(1), entry(2, { level: "error", scriptId: null, scriptName: "Script error", message: "<b>script execution failed</b>" })];
    ipc.answer("list_script_console", () => entries);
    show(<ConsolePanel />);
    await advance(0);
    expect(ipc.calls.find((c) => c.name === "list_script_console")?.args).toEqual({ limit: 500 });
    const messages = () => [...document.querySelectorAll(".scripts-entry-message")].map((m) => m.textContent);
    expect(messages()).toEqual(["line 1", "<b>script execution failed</b>"]);
    expect(document.querySelector(".scripts-entry-message b")).toBeNull();
    expect(document.querySelector(".scripts-entry[data-level=error] .scripts-entry-script")?.textContent).toBe("Script error");

    entries = [...entries, entry(3)];
    await advance(1000);
    expect(messages().at(-1)).toBe("line 3");

    const asked = ipc.count("list_script_console");
    act(() => render(null, document.body));
    await advance(5000);
    expect(ipc.count("list_script_console")).toBe(asked);
  });

  it("says when it is full, and clearing empties it", async () => {
    const full = Array.from({ length: 500 }, (_, i) => entry(i));
    let cleared = false;
    ipc.answer("list_script_console", () => (cleared ? [] : full));
    ipc.answer("clear_script_console", () => {
      cleared = true;
      return null;
    });
    show(<ConsolePanel />);
    await advance(0);
    expect(document.querySelector(".scripts-console")?.textContent).toContain("The console is full");
    act(() => document.querySelector<HTMLButtonElement>("button[name=clear-console]")!.click());
    await advance(0);
    expect(ipc.count("clear_script_console")).toBe(1);
    expect(document.querySelectorAll(".scripts-entry")).toHaveLength(0);
    expect(document.querySelector(".scripts-console")?.textContent).toContain("Nothing printed yet");
  });

  it("resets the shared state only after asking", async () => {
    ipc.answer("get_script_shared_state", { count: 3 });
    ipc.answer("reset_script_shared_state", {});
    show(<SharedStatePanel />);
    await advance(0);
    expect(document.querySelector<HTMLElement>(".scripts-shared-value")?.dataset.json).toBe('{"count":3}');
    act(() => document.querySelector<HTMLButtonElement>("button[name=reset-shared]")!.click());
    expect(ipc.count("reset_script_shared_state")).toBe(0);
    act(() => document.querySelector<HTMLButtonElement>("button[name=dialog-cancel]")!.click());
    expect(ipc.count("reset_script_shared_state")).toBe(0);
    act(() => document.querySelector<HTMLButtonElement>("button[name=reset-shared]")!.click());
    act(() => document.querySelector<HTMLButtonElement>("button[name=dialog-confirm]")!.click());
    await advance(0);
    expect(ipc.count("reset_script_shared_state")).toBe(1);
    expect(document.querySelector<HTMLElement>(".scripts-shared-value")?.dataset.json).toBe("{}");
  });
});
