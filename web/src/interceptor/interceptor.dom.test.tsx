import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import type { Poller } from "../app/poller";
import { ScriptedIpc, settle } from "../app/testIpc";
import { showWaitingScreen } from "../app/testScreens";
import { CommandFailure } from "../ipc";
import { InterceptorScreen } from "./InterceptorScreen";

const held = {
  id: "h1",
  method: "GET",
  url: "http://[::1]:8080/x",
  host: "[::1]",
  path: "/x",
  client: null,
  userAgent: null,
  createdAt: new Date().toISOString(),
};

const q = <T extends HTMLElement = HTMLElement>(css: string) => document.querySelector<T>(css);

describe("the interceptor screen", () => {
  let poller: Poller | null = null;
  afterEach(() => {
    poller?.stop();
    render(null, document.body);
  });

  async function show(ipc: ScriptedIpc, pending: unknown[]) {
    ({ poller } = await showWaitingScreen(
      ipc.answer("get_interceptor_state", { enabled: true, rules: [], pending }),
      InterceptorScreen,
    ));
  }

  const toggle = async () =>
    act(async () => {
      q("[name=interceptor-enabled]")!.click();
      await settle();
    });

  it("asks before switching off only while requests are held", async () => {
    const ipc = new ScriptedIpc().answer("set_interceptor_enabled", false);
    await show(ipc, [held]);
    await toggle();
    expect(ipc.count("set_interceptor_enabled")).toBe(0);
    expect(q(".dialog-message")?.textContent).toBe("The held request goes on as if allowed.");
    await act(async () => {
      q(".dialog [name=dialog-confirm]")!.click();
      await settle();
    });
    expect(ipc.calls.find((c) => c.name === "set_interceptor_enabled")?.args).toEqual({ enabled: false });

    render(null, document.body);
    poller?.stop();
    const quiet = new ScriptedIpc().answer("set_interceptor_enabled", false);
    await show(quiet, []);
    await toggle();
    expect(q(".dialog")).toBeNull();
    expect(quiet.count("set_interceptor_enabled")).toBe(1);
  });

  it("keeps a request held when the rule to remember is refused, and says why", async () => {
    const text = "invalid interceptor rule: host pattern must be a hostname such as api.example.com, *.example.com, or *";
    const ipc = new ScriptedIpc().answer("resolve_interceptor", () => {
      throw new CommandFailure("invalid_argument", text);
    });
    await show(ipc, [held]);
    act(() => q<HTMLInputElement>("[data-held=h1] [name=remember]")!.click());
    await act(async () => {
      q("[data-held=h1] [name=allow]")!.click();
      await settle();
    });
    expect(ipc.calls.find((c) => c.name === "resolve_interceptor")?.args).toEqual({
      interceptorId: "h1",
      decision: { allow: true, remember: "allow" },
    });
    expect(q("[data-notice] span")?.textContent).toBe(text);
    expect(q("[data-held=h1]")).not.toBeNull();
  });
});
