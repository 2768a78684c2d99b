import { describe, expect, it } from "vitest";

import type { Notice, Notifier } from "./notify";
import { type Arrival, Poller, WaitingLists } from "./poller";
import { ScriptedIpc, settle } from "./testIpc";
import { bindWaitingNotices, noticeOf } from "./waitingNotices";

const paused = (id: string, phase: "request" | "response", url: string) =>
  ({ id, phase, method: "GET", url, statusCode: null, headers: {}, body: null, createdAt: "" }) as const;
const held = (id: string, url: string) =>
  ({ id, method: "POST", url, host: "h", path: "/", client: null, userAgent: null, createdAt: "" }) as const;
const approval = (id: string, clientName: string | null) =>
  ({ id, toolName: "create_mock_rule", clientName }) as unknown as Extract<Arrival, { list: "mcp" }>["entries"][number];

describe("notices of waiting entries", () => {
  it.each<[string, Arrival, Notice]>([
    [
      "a paused response",
      { list: "breakpoints", entries: [paused("a", "response", "http://h/a")] },
      { title: "Response paused at a breakpoint", body: "GET http://h/a", screen: "breakpoints" },
    ],
    [
      "three pauses in one answer",
      { list: "breakpoints", entries: [paused("a", "request", "http://h/a"), paused("b", "response", "x"), paused("c", "request", "y")] },
      { title: "3 messages paused at breakpoints", body: "GET http://h/a and 2 more", screen: "breakpoints" },
    ],
    [
      "a held request",
      { list: "interceptor", entries: [held("h", "http://h/p")] },
      { title: "Request held by the interceptor", body: "POST http://h/p", screen: "interceptor" },
    ],
    [
      "approvals, the first from an unnamed client",
      { list: "mcp", entries: [approval("m", null), approval("n", "agent")] },
      { title: "2 MCP actions waiting for approval", body: "create_mock_rule from an unnamed MCP client and 1 more", screen: "mcp" },
    ],
  ])("%s", (_name, arrival, notice) => {
    expect(noticeOf(arrival)).toEqual(notice);
  });

  it("go to the desktop only while the window is not focused, one per answer", async () => {
    const ipc = new ScriptedIpc()
      .answer("list_paused_breakpoints", [paused("a", "request", "http://h/a")])
      .answer("get_interceptor_state", { enabled: false, rules: [], pending: [] })
      .answer("list_mcp_approvals", [])
      .answer("get_proxy_status", {});
    const poller = new Poller(ipc.invoke, { visible: () => true, subscribe: () => () => {} });
    const waiting = new WaitingLists(poller);
    const shown: Notice[] = [];
    const notifier: Notifier = { notify: async (n) => (shown.push(n), true) };
    let focused = true;
    bindWaitingNotices(waiting, notifier, async () => focused);
    poller.start();
    await settle();
    expect(shown).toEqual([]);

    focused = false;
    ipc.answer("list_paused_breakpoints", [paused("a", "request", "http://h/a"), paused("b", "request", "http://h/b"), paused("c", "request", "http://h/c")]);
    poller.refresh("list_paused_breakpoints");
    await settle();
    expect(shown.map((n) => n.title)).toEqual(["2 messages paused at breakpoints"]);
    // The same entries again are not news.
    poller.refresh("list_paused_breakpoints");
    await settle();
    expect(shown).toHaveLength(1);
    poller.stop();
  });
});
