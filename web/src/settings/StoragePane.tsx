// The store's figures, the last retention cleanup and the two ways to remove traffic by hand.

import { useEffect, useState } from "preact/hooks";

import { useServices } from "../app/services";
import { formatBytes } from "../traffic/format";
import { useActions } from "./action";

export interface CleanupResult {
  ranAt: string;
  retentionDays: number;
  storageLimitBytes: number;
  expiredExchanges: number;
  expiredSessions: number;
  budgetExchanges: number;
  removedBodyFiles: number;
  removedWebsocketFiles: number;
  orphanFiles: number;
  orphanBytes: number;
  fileErrors: number;
  bytesFreed: number;
  payloadBytesBefore: number;
  payloadBytesAfter: number;
}

function Figures({ rows, label }: { rows: Array<[string, string, string]>; label: string }) {
  return (
    <table class="settings-figures" aria-label={label}>
      <tbody>
        {rows.map(([key, title, value]) => (
          <tr key={key}>
            <th scope="row">{title}</th>
            <td class="mono" data-figure={key}>
              {value}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

const count = (n: number) => n.toLocaleString("en");
const bytes = (n: number) => (n < 1024 ? formatBytes(n) : `${formatBytes(n)} (${count(n)} B)`);

export function cleanupRows(r: CleanupResult): Array<[string, string, string]> {
  return [
    ["ranAt", "Ran at", r.ranAt],
    ["retentionDays", "Kept for", `${r.retentionDays} days`],
    ["storageLimitBytes", "Storage limit", bytes(r.storageLimitBytes)],
    ["expiredExchanges", "Exchanges past the retention", count(r.expiredExchanges)],
    ["expiredSessions", "Sessions past the retention", count(r.expiredSessions)],
    ["budgetExchanges", "Exchanges over the storage limit", count(r.budgetExchanges)],
    ["removedBodyFiles", "Body files removed", count(r.removedBodyFiles)],
    ["removedWebsocketFiles", "WebSocket files removed", count(r.removedWebsocketFiles)],
    ["orphanFiles", "Files of no exchange removed", `${count(r.orphanFiles)} (${formatBytes(r.orphanBytes)})`],
    ["fileErrors", "Files that could not be removed", count(r.fileErrors)],
    ["bytesFreed", "Freed", bytes(r.bytesFreed)],
    ["payloadBytesBefore", "Stored payload before", bytes(r.payloadBytesBefore)],
    ["payloadBytesAfter", "Stored payload after", bytes(r.payloadBytesAfter)],
  ];
}

export function StoragePane() {
  const { store, ipc, poller } = useServices();
  const stats = store.storage.value;
  const [cleanup, setCleanup] = useState<CleanupResult | null | undefined>(undefined);
  const [cleared, setCleared] = useState<number | null>(null);
  const actions = useActions();

  useEffect(() => {
    let live = true;
    void store.reloadStorage();
    ipc.invoke<CleanupResult | null>("get_cleanup_status").then(
      (r) => live && setCleanup(r),
      () => live && setCleanup(null),
    );
    // Every cleanup run, the periodic one too, announces its figures.
    const stop = ipc.listen("traffic://cleanup", (payload) => {
      setCleanup(payload as CleanupResult);
      void store.reloadStorage();
    });
    // The figures grow with traffic, which announces nothing to this pane.
    const unpoll = poller.add({ command: "get_storage_stats", visibleMs: 5000, hiddenMs: 30_000, apply: () => {} });
    return () => {
      live = false;
      unpoll();
      void stop.then((f) => f());
    };
  }, [store, ipc, poller]);

  const runCleanup = () =>
    actions.run(async () => {
      setCleanup(await ipc.invoke<CleanupResult>("run_retention_cleanup"));
      await store.reloadStorage();
    });

  return (
    <div class="settings-pane" data-pane="storage">
      <h2>Storage</h2>
      {stats ? (
        <Figures
          label="Storage figures"
          rows={[
            ["exchanges", "Exchanges", count(stats.exchanges)],
            ["sessions", "Sessions", count(stats.sessions)],
            ["storedBodies", "Stored bodies", count(stats.storedBodies)],
            ["bodyBytes", "Body bytes", bytes(stats.bodyBytes)],
            ["websocketBytes", "WebSocket bytes", bytes(stats.websocketBytes)],
            ["payloadBytes", "Payload bytes", bytes(stats.payloadBytes)],
            ["databaseBytes", "Database size", bytes(stats.databaseBytes)],
            ["captureLimitBytes", "Body capture limit", bytes(stats.captureLimitBytes)],
          ]}
        />
      ) : (
        <p class="settings-note">The store's figures are being read.</p>
      )}

      <h3>Retention cleanup</h3>
      <p class="settings-note">
        A cleanup removes exchanges older than the retention and, past the storage limit, the oldest payloads. It also runs by
        itself.
      </p>
      <div class="settings-actions">
        <button type="button" name="run-cleanup" disabled={actions.busy} onClick={() => void runCleanup()}>
          Run cleanup now
        </button>
        <button
          type="button"
          name="clear-all-traffic"
          class="danger"
          disabled={actions.busy}
          onClick={() =>
            actions.ask({
              title: "Clear all traffic?",
              message: "Every captured exchange and its bodies are deleted from the store.",
              action: "Clear traffic",
              run: async () => {
                setCleared(null);
                const answer = await ipc.invoke<{ clearedExchanges: number }>("clear_traffic");
                setCleared(answer.clearedExchanges);
              },
            })
          }
        >
          Clear all traffic
        </button>
      </div>
      {actions.view}
      {cleared !== null && (
        <p class="settings-note" role="status" data-field="cleared">
          Cleared {count(cleared)} exchanges.
        </p>
      )}
      <div data-field="cleanup">
        {cleanup === undefined && <p class="settings-note">The last cleanup's figures are being read.</p>}
        {cleanup === null && <p class="settings-note">No cleanup has run since Tamberlow started.</p>}
        {cleanup && <Figures label="Last cleanup" rows={cleanupRows(cleanup)} />}
      </div>
    </div>
  );
}
