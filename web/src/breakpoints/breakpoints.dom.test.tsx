import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { failure } from "../app/failures";
import type { Poller } from "../app/poller";
import { navigate } from "../app/route";
import type { Services } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import { showWaitingScreen } from "../app/testScreens";
import { CommandFailure } from "../ipc";
import { BreakpointsScreen } from "./BreakpointsScreen";

const paused = {
  id: "p1",
  phase: "request",
  method: "GET",
  url: "http://h/a",
  statusCode: null,
  headers: { accept: "*/*" },
  body: null,
  createdAt: new Date().toISOString(),
};

const q = <T extends HTMLElement = HTMLElement>(css: string) => document.querySelector<T>(css);

// One edit, drawn before the next: each field's handler reads the draft of the last render.
function type(css: string, value: string) {
  act(() => {
    const input = q<HTMLInputElement>(css)!;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the breakpoints screen", () => {
  let poller: Poller | null = null;
  let services: Services | null = null;
  afterEach(() => {
    poller?.stop();
    failure.value = null;
    render(null, document.body);
  });

  async function show(ipc: ScriptedIpc) {
    ({ services, poller } = await showWaitingScreen(ipc.answer("list_paused_breakpoints", [paused]), BreakpointsScreen));
  }

  it.each([
    ["one no longer paused leaves with the core's text", new CommandFailure("breakpoint", "breakpoint p1 is no longer paused"), false, "breakpoint p1 is no longer paused", null],
    ["another failure goes to the banner and the entry stays", new CommandFailure("storage", "storage error: busy"), true, undefined, "storage error: busy (storage)"],
  ])("a decision that fails: %s", async (_name, refusal, stays, notice, banner) => {
    const ipc = new ScriptedIpc().answer("list_breakpoint_rules", []).answer("resolve_breakpoint", () => {
      throw refusal;
    });
    await show(ipc);
    expect(q("[data-editor=p1] [data-body=absent]")).not.toBeNull();
    await act(async () => {
      q("[data-editor=p1] [name=resume-unchanged]")!.click();
      await settle();
    });
    expect(ipc.calls.find((c) => c.name === "resolve_breakpoint")?.args).toEqual({ breakpointId: "p1", decision: { abort: false } });
    expect(q("[data-paused=p1]") !== null).toBe(stays);
    expect(q("[data-notice] span")?.textContent).toBe(notice);
    expect(failure.value).toBe(banner);
  });

  it("saves a rule with an absent method, and shows a refusal at the form with the edits kept", async () => {
    const ipc = new ScriptedIpc().answer("list_breakpoint_rules", []);
    let saves = 0;
    ipc.answer("save_breakpoint_rule", (args: { rule: { method: string | null } }) => {
      if (++saves === 2) throw new CommandFailure("invalid_argument", "invalid breakpoint: method must be empty or a valid HTTP method");
      return args.rule;
    });
    await show(ipc);
    const fill = async (method: string) => {
      type("form[name=breakpoint-rule] [name=name]", "orders");
      type("form[name=breakpoint-rule] [name=urlContains]", "/orders");
      type("form[name=breakpoint-rule] [name=method]", method);
      await act(async () => {
        q("form[name=breakpoint-rule] [type=submit]")!.click();
        await settle();
      });
    };
    await fill("  ");
    const first = ipc.calls.find((c) => c.name === "save_breakpoint_rule")!.args as { rule: Record<string, unknown> };
    expect(first.rule).toMatchObject({ name: "orders", phase: "request", urlContains: "/orders", method: null, enabled: true });
    expect(first.rule.createdAt).toBe(first.rule.updatedAt);

    await fill("GE T");
    expect(q("form[name=breakpoint-rule] .form-error")?.textContent).toBe("invalid breakpoint: method must be empty or a valid HTTP method");
    expect(q<HTMLInputElement>("form[name=breakpoint-rule] [name=method]")?.value).toBe("GE T");
    expect(q<HTMLInputElement>("form[name=breakpoint-rule] [name=name]")?.value).toBe("orders");
  });

  it.each([
    ["Ctrl+Enter resumes the open message with its edits", false, { abort: false, method: "DELETE" }],
    ["Ctrl+Shift+Enter resumes it unchanged", true, { abort: false }],
  ])("%s", async (_name, shiftKey, decision) => {
    const ipc = new ScriptedIpc().answer("list_breakpoint_rules", []).answer("resolve_breakpoint", null);
    navigate("breakpoints");
    await show(ipc);
    const stop = services!.shortcuts.listen();
    type("[data-editor=p1] [name=edit-method]", "DELETE");
    await act(async () => {
      q("[data-editor=p1] [name=edit-url]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, shiftKey, bubbles: true }));
      await settle();
    });
    stop();
    navigate("traffic");
    expect(ipc.calls.filter((c) => c.name === "resolve_breakpoint").map((c) => c.args)).toEqual([{ breakpointId: "p1", decision }]);
  });
});
