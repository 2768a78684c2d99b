// permessage-deflate for display. The store keeps each WebSocket frame as it crossed the wire, so
// in a session whose handshake agreed on the extension the data frames hold raw deflate data:
// each direction is one deflate stream (the window carries over from message to message unless
// the handshake turned that off), and every message lost its `00 00 ff ff` tail. Frames are fed
// here in capture order; control frames are never compressed.

import { Inflate, Z_SYNC_FLUSH } from "pako";

import type { NameValue } from "./exchange";

export interface DeflateTerms {
  clientNoContextTakeover: boolean;
  serverNoContextTakeover: boolean;
}

// The terms of the handshake response's permessage-deflate, or null when the session has none.
export function negotiatedDeflate(responseHeaders: readonly NameValue[]): DeflateTerms | null {
  const offers = responseHeaders
    .filter((h) => h.name.toLowerCase() === "sec-websocket-extensions")
    .flatMap((h) => h.value.split(","));
  for (const offer of offers) {
    const [name, ...params] = offer.split(";").map((p) => p.trim().toLowerCase());
    if (name !== "permessage-deflate") continue;
    const named = new Set(params.map((p) => p.split("=")[0]!.trim()));
    return {
      clientNoContextTakeover: named.has("client_no_context_takeover"),
      serverNoContextTakeover: named.has("server_no_context_takeover"),
    };
  }
  return null;
}

export interface InflatableFrame {
  direction: "incoming" | "outgoing";
  kind: string;
  payloadSize: number;
  capturedBytes: number;
  truncated: boolean;
}

// A data frame's payload as shown: inflated, or the reason it is shown as stored.
export type FrameReading = { inflated: Uint8Array } | { stored: string };

const TAIL = new Uint8Array([0x00, 0x00, 0xff, 0xff]);

interface Stream {
  inflate: Inflate | null;
  chunks: Uint8Array[];
  // Why this stream can give nothing more, until a message starts afresh (no context takeover).
  broken: string | null;
  // A message was fed whose tail has not been given back yet.
  open: boolean;
}

export function isDataKind(kind: string): boolean {
  return kind === "text" || kind === "binary" || kind === "continuation";
}

export function isCut(frame: InflatableFrame): boolean {
  return frame.truncated || frame.capturedBytes < frame.payloadSize;
}

function sideOf(direction: InflatableFrame["direction"]): string {
  return direction === "outgoing" ? "sent" : "received";
}

export class FrameInflater {
  private readonly streams = new Map<InflatableFrame["direction"], Stream>();

  constructor(private readonly terms: DeflateTerms) {}

  // The reading of the next frame of its direction, or null for a control frame (shown as stored,
  // with no note). `payload` is the stored bytes; a cut frame's are not needed.
  feed(frame: InflatableFrame, payload: Uint8Array | null): FrameReading | null {
    if (!isDataKind(frame.kind)) return null;
    const stream = this.stream(frame.direction);
    if (frame.kind !== "continuation") this.startMessage(frame.direction, stream);
    if (stream.broken !== null) return { stored: stream.broken };
    if (stream.inflate === null) return { stored: "This frame continues a message whose start was not recorded: shown as stored." };
    if (isCut(frame) || payload === null) {
      stream.broken = this.takesOver(frame.direction)
        ? `An earlier ${sideOf(frame.direction)} frame was cut at the capture limit, and each ${sideOf(frame.direction)} message depends on the ones before it: shown as stored.`
        : "An earlier frame of this message was cut at the capture limit: shown as stored.";
      stream.open = false;
      return { stored: "This frame was cut at the capture limit, so it cannot be decompressed: shown as stored." };
    }
    const inflate = stream.inflate;
    stream.chunks = [];
    inflate.push(payload, Z_SYNC_FLUSH);
    if (inflate.err !== 0) {
      const reason = inflate.msg || `error ${inflate.err}`;
      stream.broken = this.takesOver(frame.direction)
        ? `An earlier ${sideOf(frame.direction)} frame could not be decompressed (${reason}): shown as stored.`
        : `An earlier frame of this message could not be decompressed (${reason}): shown as stored.`;
      stream.open = false;
      return { stored: `Decompressing failed (${reason}): shown as stored.` };
    }
    stream.open = true;
    return { inflated: join(stream.chunks) };
  }

  private takesOver(direction: InflatableFrame["direction"]): boolean {
    return direction === "outgoing" ? !this.terms.clientNoContextTakeover : !this.terms.serverNoContextTakeover;
  }

  private stream(direction: InflatableFrame["direction"]): Stream {
    let stream = this.streams.get(direction);
    if (!stream) {
      stream = { inflate: null, chunks: [], broken: null, open: false };
      this.streams.set(direction, stream);
    }
    return stream;
  }

  private startMessage(direction: InflatableFrame["direction"], stream: Stream) {
    if (stream.inflate === null || !this.takesOver(direction)) {
      const inflate = new Inflate({ raw: true });
      inflate.onData = (chunk) => stream.chunks.push(chunk);
      stream.inflate = inflate;
      stream.broken = null;
    } else if (stream.open && stream.broken === null) {
      // The previous message is complete only now: give its tail back before this one.
      stream.inflate.push(TAIL, Z_SYNC_FLUSH);
    }
    stream.open = false;
  }
}

function join(chunks: readonly Uint8Array[]): Uint8Array {
  if (chunks.length === 1) return chunks[0]!;
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}
