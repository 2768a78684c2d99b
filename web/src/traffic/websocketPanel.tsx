// The WebSocket tab of an upgraded exchange: its session (found by paging the capture session's
// WebSocket sessions), the frames in capture order on the virtual list, and a picked frame's
// payload in the body viewers. No event announces frames, so while the session is open and the
// tab shown it asks for new ones every second. In a session that agreed on permessage-deflate a
// data frame's payload is shown inflated, from its direction's stream up to that frame.

import { useEffect, useRef, useState } from "preact/hooks";

import { failureText } from "../app/failures";
import { useServices } from "../app/services";
import { type VersionedRow, VirtualRows } from "../components/VirtualRows";
import { ShownBody } from "./detailPanels";
import { type Base64Payload, decodeBase64, type ExchangeDetail } from "./exchange";
import { formatBytes, formatTime } from "./format";
import { FrameInflater, type FrameReading, isCut, isDataKind, negotiatedDeflate } from "./frameInflate";

export interface WebSocketSession {
  id: string;
  exchangeId: string;
  url: string;
  protocol: string | null;
  status: string;
  openedAt: string;
  closedAt: string | null;
  closeCode: number | null;
  closeReason: string | null;
  frameCount: number;
  bytesIn: number;
  bytesOut: number;
}

export interface WebSocketFrame {
  id: string;
  websocketSessionId: string;
  direction: "incoming" | "outgoing";
  kind: string;
  payloadSize: number;
  capturedBytes: number;
  truncated: boolean;
  preview: string | null;
  payloadRef: null;
  timestamp: string;
}

export const SESSION_PAGE = 500;
export const FRAME_PAGE = 5000;
export const POLL_MS = 1000;
const PREVIEW_BYTES = 120;

type Invoke = <T>(name: string, args?: object) => Promise<T>;

// The WebSocket session of an upgrade, or null when the store has none for it.
export async function findWebSocketSession(invoke: Invoke, exchange: ExchangeDetail): Promise<WebSocketSession | null> {
  for (let offset = 0; ; offset += SESSION_PAGE) {
    const page = await invoke<WebSocketSession[]>("list_websocket_sessions", {
      sessionId: exchange.sessionId,
      limit: SESSION_PAGE,
      offset,
    });
    const found = page.find((s) => s.exchangeId === exchange.id);
    if (found) return found;
    if (page.length < SESSION_PAGE) return null;
  }
}

// Frames after the `held` ones, in pages.
export async function framesAfter(invoke: Invoke, sessionId: string, held: number): Promise<WebSocketFrame[]> {
  const got: WebSocketFrame[] = [];
  for (;;) {
    const page = await invoke<WebSocketFrame[]>("list_websocket_frames", {
      websocketSessionId: sessionId,
      limit: FRAME_PAGE,
      offset: held + got.length,
    });
    got.push(...page);
    if (page.length < FRAME_PAGE) return got;
  }
}

async function storedPayload(invoke: Invoke, frameId: string): Promise<Uint8Array> {
  const payload = await invoke<Base64Payload>("read_websocket_frame_payload", { frameId });
  return decodeBase64(payload.dataBase64);
}

// The readings of one deflated session's frames. Each direction is fed in capture order, once, up
// to the latest frame asked for; asks run one after another, since each goes on from the last.
export class SessionInflation {
  private readonly inflater: FrameInflater;
  private readonly fed = { incoming: 0, outgoing: 0 };
  private readonly readings = new Map<string, FrameReading | null>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    terms: ConstructorParameters<typeof FrameInflater>[0],
    private readonly invoke: Invoke,
  ) {
    this.inflater = new FrameInflater(terms);
  }

  reading(frames: readonly WebSocketFrame[], index: number): Promise<FrameReading | null> {
    const run = this.queue.then(() => this.feedTo(frames, index));
    this.queue = run.catch(() => undefined);
    return run;
  }

  // The start of a text frame's inflated payload once it was read, for the frame list.
  preview(frame: WebSocketFrame): string | null {
    const read = this.readings.get(frame.id);
    if (!read || !("inflated" in read) || frame.kind !== "text") return null;
    return new TextDecoder().decode(read.inflated.subarray(0, PREVIEW_BYTES));
  }

  private async feedTo(frames: readonly WebSocketFrame[], index: number): Promise<FrameReading | null> {
    const wanted = frames[index]!;
    const direction = wanted.direction;
    for (let at = this.fed[direction]; at <= index; at++) {
      const frame = frames[at]!;
      if (frame.direction === direction) {
        const payload = isDataKind(frame.kind) && !isCut(frame) ? await storedPayload(this.invoke, frame.id) : null;
        this.readings.set(frame.id, this.inflater.feed(frame, payload));
      }
      this.fed[direction] = at + 1;
    }
    return this.readings.get(wanted.id) ?? null;
  }
}

interface FrameLine extends VersionedRow {
  texts: Text[];
  frame: WebSocketFrame | null;
}

const FRAME_COLUMNS = ["traffic-frame-direction", "traffic-frame-kind", "traffic-frame-size", "traffic-frame-preview", "traffic-frame-time"];

type State =
  | { phase: "finding" }
  | { phase: "none" }
  | { phase: "failed"; message: string }
  | { phase: "shown"; session: WebSocketSession; frames: WebSocketFrame[]; version: number };

export function WebSocketPanel({ exchange }: { exchange: ExchangeDetail }) {
  const { ipc } = useServices();
  const [state, setState] = useState<State>({ phase: "finding" });
  const [picked, setPicked] = useState<WebSocketFrame | null>(null);
  // Bumped when frames were inflated, so their previews redraw.
  const [inflatedReads, setInflatedReads] = useState(0);
  const pick = useRef(setPicked);
  pick.current = setPicked;
  // The pooled rows redraw when frames arrive or the pick moves.
  const drawn = useRef({ key: "", version: 0 });
  const inflation = useRef<SessionInflation | null>(null);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frames: WebSocketFrame[] = [];
    let version = 0;
    const terms = negotiatedDeflate(exchange.response?.headers ?? []);
    inflation.current = terms ? new SessionInflation(terms, ipc.invoke) : null;
    const poll = async (session: WebSocketSession) => {
      try {
        const [more, fresh] = await Promise.all([
          framesAfter(ipc.invoke, session.id, frames.length),
          ipc.invoke<WebSocketSession>("get_websocket_session", { websocketSessionId: session.id }),
        ]);
        if (!live) return;
        if (more.length > 0) {
          frames = [...frames, ...more];
          version++;
        }
        setState({ phase: "shown", session: fresh, frames, version });
        // A closed session gets no more frames; one last read after the close took them all.
        if (fresh.closedAt === null) timer = setTimeout(() => void poll(fresh), POLL_MS);
      } catch (error) {
        if (live) setState({ phase: "failed", message: failureText(error) });
      }
    };
    void (async () => {
      try {
        const session = await findWebSocketSession(ipc.invoke, exchange);
        if (!live) return;
        if (!session) {
          setState({ phase: "none" });
          return;
        }
        await poll(session);
      } catch (error) {
        if (live) setState({ phase: "failed", message: failureText(error) });
      }
    })();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [exchange.id]);

  if (state.phase === "finding") return <p class="traffic-ws-loading">Looking for the WebSocket session…</p>;
  if (state.phase === "none") return <p class="traffic-ws-none">No WebSocket session was recorded for this exchange.</p>;
  if (state.phase === "failed") return <p class="traffic-ws-error">The WebSocket session could not be read: {state.message}</p>;
  const { session, frames, version } = state;
  const drawKey = `${version}:${picked?.id ?? ""}:${inflatedReads}`;
  if (drawn.current.key !== drawKey) drawn.current = { key: drawKey, version: drawn.current.version + 1 };

  const createRow = (): Omit<FrameLine, "index" | "version"> => {
    const element = document.createElement("div");
    element.className = "traffic-frame-row";
    const texts = FRAME_COLUMNS.map((name) => {
      const span = document.createElement("span");
      span.className = name;
      const text = document.createTextNode("");
      span.appendChild(text);
      element.appendChild(span);
      return text;
    });
    const row: Omit<FrameLine, "index" | "version"> = { element, texts, frame: null };
    element.addEventListener("click", () => {
      if (row.frame) pick.current(row.frame);
    });
    return row;
  };
  const drawRow = (row: FrameLine, index: number) => {
    const frame = frames[index]!;
    row.frame = frame;
    row.element.dataset.frame = frame.id;
    row.element.dataset.direction = frame.direction;
    row.element.dataset.kind = frame.kind;
    row.element.classList.toggle("selected", frame.id === picked?.id);
    const size =
      frame.capturedBytes === frame.payloadSize
        ? formatBytes(frame.payloadSize)
        : `${formatBytes(frame.payloadSize)} (${formatBytes(frame.capturedBytes)} stored${frame.truncated ? ", cut" : ""})`;
    const compressed = inflation.current !== null && isDataKind(frame.kind);
    const preview = compressed ? (inflation.current!.preview(frame) ?? "(compressed)") : (frame.preview ?? "");
    const values = [frame.direction === "outgoing" ? "↑ sent" : "↓ received", frame.kind, size, preview, formatTime(frame.timestamp)];
    values.forEach((v, i) => (row.texts[i]!.data = v));
  };

  return (
    <div class="traffic-ws-panel" data-session={session.id} data-deflate={inflation.current !== null} data-frames={frames.length} data-open={session.closedAt === null}>
      <dl>
        <dt>URL</dt>
        <dd class="mono">{session.url}</dd>
        <dt>Status</dt>
        <dd data-fact="ws-status">{session.status}</dd>
        <dt>Frames</dt>
        <dd>
          {session.frameCount} ({formatBytes(session.bytesOut)} sent, {formatBytes(session.bytesIn)} received)
        </dd>
        {session.closedAt !== null && (
          <>
            <dt>Closed</dt>
            <dd>
              {formatTime(session.closedAt)}
              {session.closeCode !== null ? `, code ${session.closeCode}` : ""}
              {session.closeReason ? `: ${session.closeReason}` : ""}
            </dd>
          </>
        )}
      </dl>
      <VirtualRows<FrameLine>
        class="traffic-frame-list"
        label="WebSocket frames"
        count={frames.length}
        rowHeight={22}
        createRow={createRow}
        drawRow={drawRow}
        version={drawn.current.version}
      />
      {picked && (
        <FramePayload
          key={picked.id}
          frame={picked}
          reading={inflation.current ? inflation.current.reading.bind(inflation.current, frames, frames.indexOf(picked)) : null}
          onInflated={() => setInflatedReads((n) => n + 1)}
        />
      )}
    </div>
  );
}

type Loaded = { bytes: Uint8Array; inflated: boolean; reason: string | null } | { error: string };

// A picked frame's payload: inflated when its session is deflated and the frame's stream allows,
// else as stored (with the reason when inflating was meant to apply).
function FramePayload({
  frame,
  reading,
  onInflated,
}: {
  frame: WebSocketFrame;
  reading: (() => Promise<FrameReading | null>) | null;
  onInflated: () => void;
}) {
  const { ipc } = useServices();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [viewer, setViewer] = useState<"text" | "hex">(frame.kind === "text" ? "text" : "hex");
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const read = reading ? await reading() : null;
        if (read && live) onInflated();
        if (read && "inflated" in read) {
          if (live) setLoaded({ bytes: read.inflated, inflated: true, reason: null });
          return;
        }
        const bytes = await storedPayload(ipc.invoke, frame.id);
        if (!live) return;
        if (read) setViewer("hex");
        setLoaded({ bytes, inflated: false, reason: read ? read.stored : null });
      } catch (error) {
        if (live) setLoaded({ error: failureText(error) });
      }
    })();
    return () => {
      live = false;
    };
  }, [frame.id]);
  const shown = loaded !== null && !("error" in loaded) ? loaded : null;
  return (
    <div
      class="traffic-body-view traffic-frame-payload"
      data-frame={frame.id}
      data-viewer={viewer}
      data-state={loaded === null ? "loading" : "error" in loaded ? "failed" : "shown"}
      data-inflated={shown ? shown.inflated : undefined}
    >
      <div class="traffic-body-head">
        <span>
          {frame.direction} {frame.kind} frame, {formatBytes(frame.payloadSize)}
          {shown?.inflated ? `, ${formatBytes(shown.bytes.length)} inflated` : ""}
        </span>
        <span class="spacer" />
        <div class="traffic-body-viewers" role="group" aria-label="Frame payload viewer">
          {(["text", "hex"] as const).map((kind) => (
            <button key={kind} type="button" name={`viewer-${kind}`} aria-pressed={kind === viewer} onClick={() => setViewer(kind)}>
              {kind === "text" ? "Text" : "Hex"}
            </button>
          ))}
        </div>
      </div>
      {frame.truncated && <p class="traffic-body-cut">Cut at the capture limit: {formatBytes(frame.capturedBytes)} of {formatBytes(frame.payloadSize)} stored.</p>}
      {shown?.inflated && <p class="traffic-frame-inflated">Decompressed for display (permessage-deflate).</p>}
      {shown?.reason && <p class="traffic-frame-stored">{shown.reason}</p>}
      {loaded === null ? (
        <p class="traffic-body-loading">Loading the payload…</p>
      ) : "error" in loaded ? (
        <p class="traffic-body-error">The payload could not be read: {loaded.error}</p>
      ) : (
        <ShownBody viewer={viewer} bytes={loaded.bytes} contentType="text/plain; charset=utf-8" label="Frame payload" />
      )}
    </div>
  );
}
