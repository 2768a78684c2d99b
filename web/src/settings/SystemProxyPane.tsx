// The desktop's system proxy as the core sees it, polled while shown, with enable and disable.

import { useEffect } from "preact/hooks";

import { useServices } from "../app/services";
import { useActions } from "./action";

// Any JSON value as nested rows of text.
export function ValueTree({ value }: { value: unknown }) {
  if (value === null || value === undefined) return <span class="settings-none">none</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span class="settings-none">empty</span>;
    if (value.every((v) => typeof v !== "object" || v === null)) return <span class="mono">{value.map(String).join(", ")}</span>;
    return (
      <ol class="settings-tree">
        {value.map((v, i) => (
          <li key={i}>
            <ValueTree value={v} />
          </li>
        ))}
      </ol>
    );
  }
  if (typeof value === "object") {
    const entries = Object.entries(value as Record<string, unknown>);
    if (entries.length === 0) return <span class="settings-none">empty</span>;
    return (
      <dl class="settings-tree">
        {entries.map(([k, v]) => (
          <div key={k} class="settings-tree-row" data-key={k}>
            <dt>{k}</dt>
            <dd>
              <ValueTree value={v} />
            </dd>
          </div>
        ))}
      </dl>
    );
  }
  return <span class="mono">{String(value)}</span>;
}

interface Status {
  supported?: boolean;
  platform?: string;
  activeService?: string | null;
  current?: unknown;
  ownership?: { status?: string } | null;
  externalChange?: boolean;
  activeServiceChanged?: boolean;
  lastRecovery?: string | null;
  error?: string | null;
  details?: unknown;
}

function summary(s: Status): string {
  if (s.supported === false) return "The system proxy cannot be changed here: the desktop's proxy settings are not available.";
  if (s.error) return "The system proxy's settings could not be read.";
  const owned = s.ownership?.status;
  if (owned === "active" || owned === "applying") {
    if (s.externalChange) return "Tamberlow set the system proxy, but it was changed since outside Tamberlow.";
    return "The system proxy points at Tamberlow; disabling puts the previous settings back.";
  }
  return "The system proxy is as the desktop had it; Tamberlow has not changed it.";
}

export function SystemProxyPane() {
  const { store, poller } = useServices();
  const status = store.systemProxy.value as Status | null;
  const running = store.proxy.value?.state === "running";
  const actions = useActions();
  useEffect(
    // The store reads the answers; changes outside Tamberlow announce nothing.
    () => poller.add({ command: "get_system_proxy_status", visibleMs: 5000, hiddenMs: 30_000, apply: () => {} }),
    [poller],
  );
  const owned = status?.ownership?.status === "active" || status?.ownership?.status === "applying";
  return (
    <div class="settings-pane" data-pane="system-proxy">
      <h2>System proxy</h2>
      <p class="settings-note">
        On Linux the system proxy is the desktop session's GNOME proxy settings: GNOME applications, Chromium-family browsers
        and Firefox set to use the system proxy follow them; shells keep their own proxy variables.
      </p>
      {!status ? (
        <p class="settings-note">The system proxy's state is being read.</p>
      ) : (
        <>
          <p class="settings-summary" data-field="summary" data-owned={owned ? "true" : "false"}>
            {summary(status)}
          </p>
          <table class="settings-figures" aria-label="System proxy">
            <tbody>
              <tr>
                <th scope="row">Platform</th>
                <td data-field="platform">
                  {status.platform ?? ""} {status.supported ? "(supported)" : "(not supported)"}
                </td>
              </tr>
              <tr>
                <th scope="row">Active service</th>
                <td data-field="active-service">{status.activeService ?? "none"}</td>
              </tr>
              <tr>
                <th scope="row">Tamberlow's change</th>
                <td data-field="ownership">{status.ownership?.status ?? "none"}</td>
              </tr>
              <tr>
                <th scope="row">Changed outside Tamberlow</th>
                <td data-field="external-change">
                  {status.externalChange ? "yes" : "no"}
                  {status.activeServiceChanged ? " (the active service changed)" : ""}
                </td>
              </tr>
              <tr>
                <th scope="row">Last message</th>
                <td data-field="last-recovery">{status.lastRecovery ?? "none"}</td>
              </tr>
              {status.error && (
                <tr>
                  <th scope="row">Error</th>
                  <td data-field="error">{status.error}</td>
                </tr>
              )}
              <tr>
                <th scope="row">Current settings</th>
                <td data-field="current">
                  <ValueTree value={status.current} />
                </td>
              </tr>
              <tr>
                <th scope="row">Details</th>
                <td data-field="details">
                  <ValueTree value={status.details} />
                </td>
              </tr>
            </tbody>
          </table>
        </>
      )}
      <p class="settings-note">
        {running ? "" : "Start capture before enabling the system proxy. "}The agreement in Integrations only decides whether capture start changes the
        system proxy by itself.
      </p>
      <div class="settings-actions">
        <button
          type="button"
          name="enable-system-proxy"
          class="primary"
          disabled={actions.busy}
          onClick={() => void actions.run(() => store.invoke("enable_system_proxy"))}
        >
          Enable system proxy
        </button>
        <button
          type="button"
          name="disable-system-proxy"
          disabled={actions.busy}
          onClick={() => void actions.run(() => store.invoke("disable_system_proxy"))}
        >
          Disable system proxy
        </button>
      </div>
      {actions.view}
    </div>
  );
}
