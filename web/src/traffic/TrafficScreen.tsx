import "./traffic.css";

import { useEffect, useRef, useState } from "preact/hooks";

import { signal } from "@preact/signals";

import { failureText, showFailure } from "../app/failures";
import { saveFile } from "../app/files";
import { navigate, route } from "../app/route";
import { useServices } from "../app/services";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { CopyButton } from "../components/CopyButton";
import { EmptyState } from "../components/EmptyState";
import { SplitPane, splitStore } from "../components/SplitPane";
import { type Tab, Tabs } from "../components/Tabs";
import type { TrafficController } from "./controller";
import { ConnectionPanel, OverviewPanel, RequestPanel, ResponsePanel, TimingPanel } from "./detailPanels";
import { type ExchangeDetail, exchangeUrl } from "./exchange";
import { DiagnosisPanel } from "./diagnosisPanel";
import { FiltersBar } from "./FiltersBar";
import { WebSocketPanel } from "./websocketPanel";
import { ListView } from "./listView";
import { newRuleFrom } from "../rules/seed";

function CaptureBar() {
  const { capture, store } = useServices();
  const status = store.proxy.value;
  const running = status?.state === "running";
  return (
    <div class="traffic-capture-bar">
      {/* Nothing starts capture without being asked, so no status yet means stopped. */}
      <span class={`traffic-proxy-state state-${status?.state ?? "stopped"}`} data-state={status?.state ?? "stopped"}>
        {status?.state ?? "stopped"}
      </span>
      {status && <span class="traffic-proxy-address mono">{status.listenAddress}</span>}
      {running && <span class="traffic-proxy-connections">{status.activeConnections} connections</span>}
      {status?.lastError && <span class="traffic-proxy-error">{status.lastError}</span>}
      <span class="spacer" />
      {running ? (
        <button type="button" name="stop-capture" disabled={capture.busy.value} onClick={() => void capture.stop()}>
          Stop capture
        </button>
      ) : (
        <button type="button" name="start-capture" class="primary" disabled={capture.busy.value} onClick={() => void capture.start()}>
          Start capture
        </button>
      )}
      {capture.notes.value.length > 0 && (
        <ul class="traffic-capture-notes">
          {capture.notes.value.map((note) => (
            <li key={note}>{note}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The detail pane beside the list (or below it), its size and side kept across restarts.
const detailSplit = splitStore("tamberlow.traffic.detailSplit", { orientation: "row", size: 320 });

// The tab shown, kept while the selection moves from exchange to exchange.
const detailTab = signal("overview");

type LoadedExchange = { id: string; exchange: ExchangeDetail; curl: string | null } | { id: string; error: string };

function Detail() {
  const { composer, ipc, traffic: controller } = useServices();
  const row = controller.selected.value;
  const [confirming, setConfirming] = useState(false);
  const [loaded, setLoaded] = useState<LoadedExchange | null>(null);
  const [exported, setExported] = useState<{ id: string; kind: string; path: string } | null>(null);
  const [harOutcome, setHarOutcome] = useState<{ id: string; text: string } | null>(null);
  // The row follows the exchange live: a new state means a newer record to read.
  useEffect(() => {
    if (!row) return;
    const id = row.id;
    // The router has no cancel: answers for an exchange no longer selected are dropped.
    let live = true;
    void Promise.all([
      ipc.invoke<ExchangeDetail>("get_exchange", { exchangeId: id }),
      ipc.invoke<string>("exchange_to_curl", { exchangeId: id }).catch(() => null),
    ]).then(
      ([exchange, curl]) => live && setLoaded({ id, exchange, curl }),
      (error: unknown) => live && setLoaded({ id, error: failureText(error) }),
    );
    return () => {
      live = false;
    };
  }, [row?.id, row?.state, row?.statusCode]);
  if (!row)
    return (
      <aside id="traffic-detail" class="traffic-detail empty" tabIndex={-1} aria-label="Exchange detail">
        <EmptyState next="Select an exchange to see it here." />
      </aside>
    );
  const remove = async () => {
    setConfirming(false);
    try {
      await ipc.invoke<boolean>("delete_exchange", { exchangeId: row.id });
    } catch (error) {
      showFailure(error);
    }
  };
  const exportBody = async (kind: "request" | "response") => {
    try {
      const path = await ipc.invoke<string>("export_exchange_body", { exchangeId: row.id, kind });
      setExported({ id: row.id, kind, path });
    } catch (error) {
      showFailure(error);
    }
  };
  const replay = async () => {
    if (await composer.replay(row.id)) navigate("composer");
  };
  const exportHar = async () => {
    const id = row.id;
    try {
      const har = await ipc.invoke<string>("export_exchange_har", { exchangeId: id });
      const outcome = await saveFile(`${row.host}-${id.slice(0, 8)}.har`, new Blob([har], { type: "application/json" }));
      if (outcome.status === "failed") showFailure(new Error(outcome.message));
      setHarOutcome({ id, text: outcome.status === "saved" ? `Saved ${outcome.name}` : outcome.status === "cancelled" ? "Not saved" : "Saving failed" });
    } catch (error) {
      showFailure(error);
    }
  };
  const current = loaded?.id === row.id ? loaded : null;
  const exchange = current && "exchange" in current ? current.exchange : null;
  const url = exchangeUrl(exchange?.request ?? row);
  const method = exchange?.request.method ?? row.method;
  const tabs: Tab[] = exchange
    ? [
        { id: "overview", title: "Overview", panel: () => <OverviewPanel exchange={exchange} url={url} /> },
        { id: "request", title: "Request", panel: () => <RequestPanel exchange={exchange} /> },
        { id: "response", title: "Response", panel: () => <ResponsePanel exchange={exchange} /> },
        { id: "timing", title: "Timing", panel: () => <TimingPanel exchange={exchange} /> },
        { id: "connection", title: "Connection", panel: () => <ConnectionPanel exchange={exchange} /> },
        ...(exchange.websocket?.requested || exchange.protocol === "websocket"
          ? [{ id: "websocket", title: "WebSocket", panel: () => <WebSocketPanel key={exchange.id} exchange={exchange} /> }]
          : []),
        { id: "diagnosis", title: "Diagnosis", panel: () => <DiagnosisPanel key={exchange.id} exchangeId={exchange.id} /> },
      ]
    : [];
  const curl = current && "curl" in current ? current.curl : null;
  return (
    <aside
      id="traffic-detail"
      class="traffic-detail"
      data-exchange={row.id}
      data-loaded={exchange ? "true" : current ? "failed" : "false"}
      tabIndex={-1}
      aria-label="Exchange detail"
    >
      <div class="traffic-detail-title">
        <span class="mono">{method}</span> <span class="traffic-detail-url mono">{url}</span>
      </div>
      <div class="traffic-detail-actions">
        <CopyButton name="copy-url" label="Copy URL" text={() => url} />
        {curl !== null && <CopyButton name="copy-curl" label="Copy as cURL" text={() => curl} />}
        <button type="button" name="export-har" disabled={!exchange} onClick={() => void exportHar()}>
          Export as HAR
        </button>
        <button
          type="button"
          name="export-request-body"
          disabled={!exchange?.request.body}
          onClick={() => void exportBody("request")}
        >
          Export request body
        </button>
        <button
          type="button"
          name="export-response-body"
          disabled={!exchange?.response?.body}
          onClick={() => void exportBody("response")}
        >
          Export response body
        </button>
        <button type="button" name="new-rule" disabled={!exchange} onClick={() => exchange && newRuleFrom(exchange)}>
          New rule from this exchange
        </button>
        <button type="button" name="replay" onClick={() => void replay()}>
          Replay in composer
        </button>
        <button type="button" name="delete-exchange" class="danger" onClick={() => setConfirming(true)}>
          Delete exchange
        </button>
      </div>
      {exported?.id === row.id && (
        <p class="traffic-detail-exported">
          {exported.kind === "request" ? "Request" : "Response"} body exported to{" "}
          <span class="mono traffic-export-path">{exported.path}</span>{" "}
          <CopyButton name="copy-export-path" label="Copy path" text={() => exported.path} />
        </p>
      )}
      {harOutcome?.id === row.id && <p class="traffic-detail-har-outcome">{harOutcome.text}</p>}
      {current === null ? (
        <p class="traffic-detail-loading">Loading the exchange…</p>
      ) : "error" in current ? (
        <p class="traffic-detail-error">The exchange could not be read: {current.error}</p>
      ) : (
        <Tabs label="Exchange detail" tabs={tabs} selected={detailTab.value} onSelect={(id) => (detailTab.value = id)} />
      )}
      {confirming && (
        <ConfirmDialog
          title="Delete this exchange?"
          message={`${method} ${url} is deleted from the store with its bodies.`}
          action="Delete exchange"
          onConfirm={() => void remove()}
          onCancel={() => setConfirming(false)}
        />
      )}
    </aside>
  );
}

// Moves the selection `delta` rows from the selected one (the first row when none is), keeps it
// in view and puts the focus on the list.
function moveSelection(controller: TrafficController, list: ListView, delta: number): void {
  const rows = controller.window;
  const total = rows.total ?? 0;
  if (total === 0) return;
  const selected = controller.selected.value;
  const current = selected ? (rows.indexOf(selected.id) ?? -1) : -1;
  const target = current < 0 ? 0 : Math.min(Math.max(0, current + delta), total - 1);
  const row = rows.rowAt(target);
  if (!row) return;
  controller.selected.value = row;
  list.invalidate();
  const [first, last] = list.visibleRange();
  if (target < first || target >= last) list.scrollToIndex(Math.max(0, target - Math.floor((last - first) / 2)));
  list.focus();
}

function openDetail(controller: TrafficController): void {
  if (controller.selected.value) document.getElementById("traffic-detail")?.focus();
}

export function TrafficScreen() {
  const { ipc, shortcuts, traffic: controller } = useServices();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<ListView | null>(null);
  const [confirmingClear, setConfirmingClear] = useState(false);

  useEffect(() => {
    const element = host.current!;
    const list = new ListView(element, controller);
    view.current = list;
    const shown = () => route.value === "traffic";
    const move = (delta: number) => () => moveSelection(controller, list, delta);
    const stopKeys = shortcuts.add([
      {
        keys: ["Ctrl+F", "/"],
        title: "Search the traffic",
        enabled: shown,
        run: () => document.querySelector<HTMLInputElement>("input[name=search]")?.focus(),
      },
      { keys: ["J", "Ctrl+ArrowDown"], title: "Next exchange", enabled: shown, run: move(1) },
      { keys: ["K", "Ctrl+ArrowUp"], title: "Previous exchange", enabled: shown, run: move(-1) },
      { keys: ["O"], title: "Open the selected exchange (Enter on the list)", enabled: shown, run: () => openDetail(controller) },
    ]);
    // Enter on the list opens the selected row's detail.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Enter" && !e.ctrlKey && !e.altKey && (e.target as HTMLElement).getAttribute("role") === "grid") {
        e.preventDefault();
        openDetail(controller);
      }
    };
    element.addEventListener("keydown", onKey);
    return () => {
      stopKeys();
      element.removeEventListener("keydown", onKey);
      list.destroy();
    };
  }, []);

  void controller.version.value;
  const total = controller.window.total;
  const facets = controller.window.facets;
  const newRows = controller.newRows.value;
  const listColumn = (
    <div class="traffic-list-column">
      <div class="traffic-list-status">
        <span class="traffic-list-total" data-total={total ?? ""}>
          {total === null ? "Loading…" : `${total.toLocaleString()} exchanges`}
          {facets && total !== null && facets.total !== total ? ` of ${facets.total.toLocaleString()}` : ""}
        </span>
        {newRows > 0 && (
          <button type="button" name="new-rows" class="traffic-new-rows" onClick={() => view.current?.scrollToTop()}>
            {newRows} new
          </button>
        )}
        <span class="spacer" />
        <button
          type="button"
          name="detail-orientation"
          onClick={() => detailSplit.setOrientation(detailSplit.state.value.orientation === "row" ? "column" : "row")}
        >
          {detailSplit.state.value.orientation === "row" ? "Detail below" : "Detail beside"}
        </button>
        <button type="button" name="clear-traffic" onClick={() => setConfirmingClear(true)}>
          Clear traffic
        </button>
      </div>
      <div class="traffic-list-host" ref={host} />
    </div>
  );
  return (
    <section class="screen traffic" data-screen="traffic" aria-labelledby="screen-traffic">
      <div class="traffic-head">
        <h1 id="screen-traffic">Traffic</h1>
        <CaptureBar />
      </div>
      <FiltersBar controller={controller} />
      <SplitPane
        split={detailSplit}
        class="traffic-body"
        label="Detail pane size"
        first={listColumn}
        second={<Detail />}
      />
      {confirmingClear && (
        <ConfirmDialog
          title="Clear all traffic?"
          message="Every captured exchange and its bodies are deleted from the store."
          action="Clear traffic"
          onConfirm={() => {
            setConfirmingClear(false);
            // Clearing announces nothing: the app store reloads the list after it.
            void ipc.invoke("clear_traffic").catch(showFailure);
          }}
          onCancel={() => setConfirmingClear(false)}
        />
      )}
    </section>
  );
}
