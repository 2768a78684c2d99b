import { useEffect, useRef, useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { CopyButton } from "../components/CopyButton";
import { EmptyState } from "../components/EmptyState";
import { SplitPane, splitStore } from "../components/SplitPane";
import { invoke } from "../ipc";
import { bootCapture, captureBusy, proxyStatus, startCapture, startNotes, stopCapture } from "./capture";
import { trafficController } from "./controller";
import { FiltersBar } from "./FiltersBar";
import { formatBytes, formatTime, statusText } from "./format";
import { ListView } from "./listView";

function CaptureBar() {
  const status = proxyStatus.value;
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
        <button type="button" name="stop-capture" disabled={captureBusy.value} onClick={() => void stopCapture()}>
          Stop capture
        </button>
      ) : (
        <button type="button" name="start-capture" class="primary" disabled={captureBusy.value} onClick={() => void startCapture()}>
          Start capture
        </button>
      )}
      {startNotes.value.length > 0 && (
        <ul class="capture-notes">
          {startNotes.value.map((note) => (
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
  const controller = trafficController();
  const row = controller.selected.value;
  const [confirming, setConfirming] = useState(false);
  if (!row)
    return (
      <aside class="detail empty">
        <EmptyState next="Select an exchange to see it here." />
      </aside>
    );
  const remove = async () => {
    setConfirming(false);
    try {
      await invoke<boolean>("delete_exchange", { exchangeId: row.id });
    } catch (error) {
      showFailure(error);
    }
  };
  const url = `${row.scheme}://${row.host}${row.port ? `:${row.port}` : ""}${row.path}${row.queryString ? `?${row.queryString}` : ""}`;
  return (
    <aside class="detail" data-exchange={row.id}>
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

// Clearing announces nothing, so the list reloads itself once the store is empty.
async function clearTraffic(): Promise<void> {
  const controller = trafficController();
  try {
    await invoke("clear_traffic");
    controller.selected.value = null;
    controller.reload();
  } catch (error) {
    showFailure(error);
  }
}

export function TrafficScreen() {
  const controller = trafficController();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<ListView | null>(null);
  const [confirmingClear, setConfirmingClear] = useState(false);

  useEffect(() => {
    const list = new ListView(host.current!, controller);
    view.current = list;
    void controller.start().then(() => bootCapture());
    return () => list.destroy();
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
            void clearTraffic();
          }}
          onCancel={() => setConfirmingClear(false)}
        />
      )}
    </section>
  );
}
