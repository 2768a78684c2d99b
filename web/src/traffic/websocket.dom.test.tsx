import { Deflate, Z_SYNC_FLUSH } from "pako";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type Services, ServicesContext } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import type { ExchangeDetail } from "./exchange";
import { POLL_MS, SESSION_PAGE, SessionInflation, type WebSocketFrame, WebSocketPanel, type WebSocketSession } from "./websocketPanel";

const exchange = { id: "ex-1", sessionId: "cap-1" } as ExchangeDetail;

const session = (exchangeId: string, closedAt: string | null = null): WebSocketSession => ({
  id: `ws-${exchangeId}`,
  exchangeId,
  url: "ws://127.0.0.1:9/echo",
  protocol: null,
  status: closedAt ? "closed" : "open",
  openedAt: "2026-12-27T10:00:00Z",
  closedAt,
  closeCode: closedAt ? 1000 : null,
  closeReason: null,
  frameCount: 0,
  bytesIn: 0,
  bytesOut: 0,
});

const frame = (n: number, kind = "text"): WebSocketFrame => ({
  id: `f-${n}`,
  websocketSessionId: "ws-ex-1",
  direction: n % 2 === 0 ? "outgoing" : "incoming",
  kind,
  payloadSize: 5,
  capturedBytes: 5,
  truncated: false,
  preview: `msg-${n}`,
  payloadRef: null,
  timestamp: "2026-12-27T10:00:01Z",
});

describe("the WebSocket tab", () => {
  let ipc: ScriptedIpc;
  let stored: WebSocketFrame[];
  let current: WebSocketSession;
  const show = () =>
    act(() =>
      render(
        <ServicesContext.Provider value={{ ipc } as unknown as Services}>
          <WebSocketPanel exchange={exchange} />
        </ServicesContext.Provider>,
        document.body,
      ),
    );
  const panel = () => document.querySelector<HTMLElement>(".traffic-ws-panel");

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    ipc = new ScriptedIpc();
    stored = [frame(0), frame(1)];
    current = session("ex-1");
    // The upgrade's session is on the second page of the capture session's sessions.
    const others = Array.from({ length: SESSION_PAGE }, (_, i) => session(`other-${i}`));
    ipc.answer("list_websocket_sessions", (args: { offset: number }) => (args.offset === 0 ? others : [session("x"), current]));
    ipc.answer("get_websocket_session", () => current);
    ipc.answer("list_websocket_frames", (args: { offset: number; limit: number }) => stored.slice(args.offset, args.offset + args.limit));
  });
  afterEach(() => {
    act(() => render(null, document.body));
    vi.useRealTimers();
  });

  it("finds the session by paging, lists the frames and asks for new ones each second until it closes", async () => {
    show();
    await act(() => settle(20));
    expect(panel()?.dataset.session).toBe("ws-ex-1");
    expect(panel()?.dataset.frames).toBe("2");
    expect(ipc.calls.filter((c) => c.name === "list_websocket_sessions").map((c) => c.args)).toEqual([
      { sessionId: "cap-1", limit: SESSION_PAGE, offset: 0 },
      { sessionId: "cap-1", limit: SESSION_PAGE, offset: SESSION_PAGE },
    ]);

    stored.push(frame(2, "binary"));
    await act(async () => {
      vi.advanceTimersByTime(POLL_MS);
      await settle(20);
    });
    expect(panel()?.dataset.frames).toBe("3");
    expect(ipc.calls.filter((c) => c.name === "list_websocket_frames").at(-1)?.args).toMatchObject({ offset: 2 });

    current = session("ex-1", "2026-12-27T10:00:05Z");
    await act(async () => {
      vi.advanceTimersByTime(POLL_MS);
      await settle(20);
    });
    expect(panel()?.dataset.open).toBe("false");
    const asked = ipc.count("list_websocket_frames");
    await act(async () => {
      vi.advanceTimersByTime(POLL_MS * 3);
      await settle(20);
    });
    expect(ipc.count("list_websocket_frames")).toBe(asked);
  });

  it("says when the store has no session for the upgrade", async () => {
    ipc.answer("list_websocket_sessions", [session("x")]);
    show();
    await act(() => settle(20));
    expect(document.querySelector(".traffic-ws-none")?.textContent).toBe("No WebSocket session was recorded for this exchange.");
  });

  it("stops asking once the tab is gone", async () => {
    show();
    await act(() => settle(20));
    const asked = ipc.count("get_websocket_session");
    act(() => render(null, document.body));
    await act(async () => {
      vi.advanceTimersByTime(POLL_MS * 3);
      await settle(20);
    });
    expect(ipc.count("get_websocket_session")).toBe(asked);
  });
});

describe("a deflated session's readings", () => {
  // One client stream: each message flushed and its tail taken off, as a peer sends it.
  const deflate = new Deflate({ raw: true });
  const deflated = (text: string) => {
    const chunks: Uint8Array[] = [];
    deflate.onData = (c) => chunks.push(c);
    deflate.push(new TextEncoder().encode(text), Z_SYNC_FLUSH);
    return Uint8Array.from(chunks.flatMap((c) => [...c])).slice(0, -4);
  };
  const texts = ["one", "one two", "one two three"];
  const payloads = new Map<string, Uint8Array>();
  const frames: WebSocketFrame[] = [];
  texts.forEach((text, n) => {
    const bytes = deflated(text);
    frames.push({ ...frame(2 * n), id: `out-${n}`, payloadSize: bytes.length, capturedBytes: bytes.length });
    payloads.set(`out-${n}`, bytes);
    // An answer the other way that is cut, so never read.
    frames.push({ ...frame(2 * n + 1), id: `in-${n}`, payloadSize: 100, capturedBytes: 4, truncated: true });
  });

  it("reads each frame once, in order, whatever order they are asked in", async () => {
    const ipc = new ScriptedIpc();
    ipc.answer("read_websocket_frame_payload", (args: { frameId: string }) => ({
      dataBase64: btoa(String.fromCharCode(...payloads.get(args.frameId)!)),
      byteLength: payloads.get(args.frameId)!.length,
    }));
    const inflation = new SessionInflation({ clientNoContextTakeover: false, serverNoContextTakeover: false }, ipc.invoke);
    const text = (r: unknown) => (r && typeof r === "object" && "inflated" in r ? new TextDecoder().decode(r.inflated as Uint8Array) : r);
    // The last message first: it needs the two before it; asked at once, the earlier one waits its turn.
    const [last, first] = await Promise.all([inflation.reading(frames, 4), inflation.reading(frames, 0)]);
    expect([text(last), text(first)]).toEqual(["one two three", "one"]);
    expect(text(await inflation.reading(frames, 2))).toBe("one two");
    expect(await inflation.reading(frames, 3)).toEqual({ stored: expect.stringContaining("An earlier received frame was cut") as string });
    expect(ipc.calls.map((c) => (c.args as { frameId: string }).frameId)).toEqual(["out-0", "out-1", "out-2"]);
  });
});
