import "./traffic.css";

import { useEffect, useRef, useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { route } from "../app/route";
import { useServices } from "../app/services";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { CopyButton } from "../components/CopyButton";
import { EmptyState } from "../components/EmptyState";
import { SplitPane, splitStore } from "../components/SplitPane";
import type { TrafficController } from "./controller";
import { FiltersBar } from "./FiltersBar";
import { formatBytes, formatTime, statusText } from "./format";
import { ListView } from "./listView";

function CaptureBar() {
  const { capture, store } = useServices();
  const status = store.proxy.value;
  const running = status?.state === "running";
  return (
    <div class="capture-bar">
      {/* Nothing starts capture without being asked, so no status yet means stopped. */}
      <span class={`proxy-state state-${status?.state ?? "stopped"}`} data-state={status?.state ?? "stopped"}>
        {status?.state ?? "stopped"}
      </span>
      {status && <span class="proxy-address mono">{status.listenAddress}</span>}
      {running && <span class="proxy-connections">{status.activeConnections} connections</span>}
      {status?.lastError && <span class="proxy-error">{status.lastError}</span>}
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
        <ul class="capture-notes">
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

function Detail() {
  const { ipc, traffic: controller } = useServices();
  const row = controller.selected.value;
  const [confirming, setConfirming] = useState(false);
  if (!row)
    return (
      <aside id="traffic-detail" class="detail empty" tabIndex={-1} aria-label="Exchange detail">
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
  const url = `${row.scheme}://${row.host}${row.port ? `:${row.port}` : ""}${row.path}${row.queryString ? `?${row.queryString}` : ""}`;
  return (
    <aside id="traffic-detail" class="detail" data-exchange={row.id} tabIndex={-1} aria-label="Exchange detail">
      <div class="detail-title">
        <span class="mono">{row.method}</span> <span class="detail-url mono">{url}</span>
      </div>
      <div class="detail-actions">
        <CopyButton name="copy-url" label="Copy URL" text={() => url} />
      </div>
      <dl>
        <dt>Status</dt>
        <dd>{statusText(row) || row.state}</dd>
        <dt>State</dt>
        <dd>{row.state}</dd>
        {row.error && (
          <>
            <dt>Error</dt>
            <dd>{row.error}</dd>
          </>
        )}
        <dt>Protocol</dt>
        <dd>{row.protocol}</dd>
        <dt>Started</dt>
        <dd>{formatTime(row.startedAt)}</dd>
        <dt>Sent / received</dt>
        <dd>
          {formatBytes(row.uploadBytes)} / {formatBytes(row.downloadBytes)}
        </dd>
        <dt>Client</dt>
        <dd>{row.clientApp ?? "Other"}</dd>
      </dl>
      <button type="button" name="delete-exchange" class="danger" onClick={() => setConfirming(true)}>
        Delete exchange
      </button>
      {confirming && (
        <ConfirmDialog
          title="Delete this exchange?"
          message={`${row.method} ${url} is deleted from the store with its bodies.`}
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
    <div class="list-column">
      <div class="list-status">
        <span class="list-total" data-total={total ?? ""}>
          {total === null ? "Loading…" : `${total.toLocaleString()} exchanges`}
          {facets && total !== null && facets.total !== total ? ` of ${facets.total.toLocaleString()}` : ""}
        </span>
        {newRows > 0 && (
          <button type="button" name="new-rows" class="new-rows" onClick={() => view.current?.scrollToTop()}>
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
      <div class="list-host" ref={host} />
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
