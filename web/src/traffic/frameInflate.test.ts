import { Deflate, Z_SYNC_FLUSH } from "pako";
import { describe, expect, it } from "vitest";

import { type DeflateTerms, FrameInflater, type FrameReading, type InflatableFrame, negotiatedDeflate } from "./frameInflate";

describe("the handshake's permessage-deflate terms", () => {
  const h = (name: string, value: string) => ({ name, value });
  it.each([
    ["no extension header", [h("Upgrade", "websocket")], null],
    ["another extension only", [h("Sec-WebSocket-Extensions", "x-webkit-deflate-frame")], null],
    ["plain, name case ignored", [h("sec-websocket-extensions", "Permessage-Deflate")], [false, false]],
    [
      "both takeovers off, among window sizes",
      [h("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=12; server_no_context_takeover ;client_no_context_takeover")],
      [true, true],
    ],
    ["the one agreed after another extension", [h("Sec-WebSocket-Extensions", "x-other; a=1, permessage-deflate; server_no_context_takeover")], [false, true]],
    ["in a second header", [h("Sec-WebSocket-Extensions", "x-other"), h("Sec-WebSocket-Extensions", "permessage-deflate")], [false, false]],
  ])("%s", (_name, headers, terms) => {
    const got = negotiatedDeflate(headers);
    expect(got && [got.clientNoContextTakeover, got.serverNoContextTakeover]).toEqual(terms);
  });
});

// A sender of one direction: each message deflated on the stream and flushed, its tail taken off.
function sender(takeover: boolean) {
  let deflate = new Deflate({ raw: true });
  return (text: string): Uint8Array => {
    if (!takeover) deflate = new Deflate({ raw: true });
    const chunks: Uint8Array[] = [];
    deflate.onData = (c) => chunks.push(c);
    deflate.push(new TextEncoder().encode(text), Z_SYNC_FLUSH);
    const all = Uint8Array.from(chunks.flatMap((c) => [...c]));
    expect([...all.slice(-4)]).toEqual([0, 0, 0xff, 0xff]);
    return all.slice(0, -4);
  };
}

type Direction = InflatableFrame["direction"];
interface Sent {
  direction: Direction;
  kind: string;
  payload: Uint8Array;
  cut?: boolean;
}

function frame(direction: Direction, kind: string, payload: Uint8Array, cut = false): Sent {
  return { direction, kind, payload: cut ? payload.slice(0, 2) : payload, cut };
}

function read(terms: DeflateTerms, frames: Sent[]): (string | { stored: string } | null)[] {
  const inflater = new FrameInflater(terms);
  return frames.map((f) => {
    const size = f.cut ? f.payload.length + 10 : f.payload.length;
    const got: FrameReading | null = inflater.feed(
      { direction: f.direction, kind: f.kind, payloadSize: size, capturedBytes: f.payload.length, truncated: !!f.cut },
      f.payload,
    );
    return got === null ? null : "inflated" in got ? new TextDecoder().decode(got.inflated) : got;
  });
}

const TAKEOVER = { clientNoContextTakeover: false, serverNoContextTakeover: false };
const stored = (text: string) => ({ stored: expect.stringContaining(text) as string });

describe("inflating frames for display", () => {
  it("keeps one stream per direction across messages, control frames aside", () => {
    const client = sender(true);
    const server = sender(true);
    // Later messages repeat earlier ones, so they inflate only on the kept window.
    const got = read(TAKEOVER, [
      frame("outgoing", "text", client("msg-0-")),
      frame("incoming", "text", server("msg-0-")),
      frame("outgoing", "ping", new Uint8Array([1, 2])),
      frame("outgoing", "text", client("msg-1-msg-0-")),
      frame("incoming", "binary", server("msg-1-msg-0-")),
      frame("outgoing", "text", client("msg-1-msg-0-")),
    ]);
    expect(got).toEqual(["msg-0-", "msg-0-", null, "msg-1-msg-0-", "msg-1-msg-0-", "msg-1-msg-0-"]);
  });

  it("joins a message fragmented over continuation frames", () => {
    const client = sender(true);
    const first = client("one message in pieces, one message in pieces");
    const next = client("then another");
    const got = read(TAKEOVER, [
      frame("outgoing", "text", first.slice(0, 5)),
      frame("outgoing", "continuation", first.slice(5)),
      frame("outgoing", "text", next),
    ]);
    expect((got[0] as string) + (got[1] as string)).toBe("one message in pieces, one message in pieces");
    expect(got[2]).toBe("then another");
  });

  it("shows a cut frame and the later frames of its direction as stored, saying why", () => {
    const client = sender(true);
    const server = sender(true);
    const got = read(TAKEOVER, [
      frame("outgoing", "text", client("before the cut")),
      frame("outgoing", "text", client("x".repeat(64) + " cut here"), true),
      frame("incoming", "text", server("the other way")),
      frame("outgoing", "text", client("after the cut")),
    ]);
    expect(got).toEqual([
      "before the cut",
      stored("This frame was cut at the capture limit"),
      "the other way",
      stored("An earlier sent frame was cut at the capture limit"),
    ]);
  });

  it("starts afresh at each message of a direction without context takeover", () => {
    const server = sender(false);
    const got = read({ clientNoContextTakeover: false, serverNoContextTakeover: true }, [
      frame("incoming", "text", server("first answer"), true),
      frame("incoming", "text", server("second answer")),
    ]);
    expect(got).toEqual([stored("This frame was cut"), "second answer"]);
  });

  it("shows bytes that do not inflate as stored, and so the rest of that stream", () => {
    const client = sender(true);
    const got = read(TAKEOVER, [frame("outgoing", "text", new Uint8Array([0xff, 0xff, 0xff])), frame("outgoing", "text", client("later"))]);
    expect(got).toEqual([stored("Decompressing failed (invalid block type)"), stored("An earlier sent frame could not be decompressed")]);
  });

  it("says so for a continuation whose message start was not recorded", () => {
    expect(read(TAKEOVER, [frame("incoming", "continuation", new Uint8Array([1]))])).toEqual([stored("whose start was not recorded")]);
  });
});
