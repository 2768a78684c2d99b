import "./about.css";

import { useContext, useEffect, useMemo, useState } from "preact/hooks";

import { ServicesContext } from "../app/services";
import type { AppInfo } from "../app/store";
import { CopyButton } from "../components/CopyButton";
import { shellUpdateCalls, UpdatesController, type UpdateCalls } from "./updates";

export function uptimeText(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (d > 0) return `${d} d ${h} h ${m} min`;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s} s`;
  return `${s} s`;
}

// The application's facts from the app store, and how long it has run.
function Facts() {
  // The update part is also shown on its own (its tests mount it without the services).
  const services = useContext(ServicesContext);
  const app: AppInfo | null = services?.store.app.value ?? null;
  const [uptime, setUptime] = useState<number | null>(null);
  useEffect(() => {
    if (!services) return;
    return services.poller.add<{ uptimeSeconds?: number }>({
      command: "get_runtime_health",
      visibleMs: 10_000,
      hiddenMs: 60_000,
      apply: (health) => setUptime(typeof health?.uptimeSeconds === "number" ? health.uptimeSeconds : null),
    });
  }, [services]);
  if (!app) return null;
  const paths: Array<[string, string, string]> = [
    ["data-directory", "Data folder", app.dataDirectory],
    ["database-path", "Database", app.databasePath],
    ["log-directory", "Logs", app.logDirectory],
  ];
  return (
    <table class="about-facts" aria-label="Application">
      <tbody>
        <tr>
          <th scope="row">Company</th>
          <td data-field="company">{app.company}</td>
        </tr>
        <tr>
          <th scope="row">Tagline</th>
          <td data-field="tagline">{app.tagline}</td>
        </tr>
        <tr>
          <th scope="row">Platform</th>
          <td data-field="platform">
            {app.platform} ({app.architecture})
          </td>
        </tr>
        <tr>
          <th scope="row">Running for</th>
          <td data-field="uptime">{uptime === null ? "not known yet" : uptimeText(uptime)}</td>
        </tr>
        {paths.map(([key, title, path]) => (
          <tr key={key}>
            <th scope="row">{title}</th>
            <td>
              <span class="mono" data-field={key}>
                {path}
              </span>{" "}
              <CopyButton text={() => path} label="Copy" name={`copy-${key}`} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Progress({ controller }: { controller: UpdatesController }) {
  const progress = controller.progress.value;
  if (!progress) return null;
  const { received, total } = progress;
  // Without a length the bar only says that something is happening.
  if (total === null) return <progress class="update-progress" aria-label="Download progress" />;
  const max = Math.max(total, 1);
  return (
    <progress
      class="update-progress"
      aria-label="Download progress"
      max={max}
      value={total === 0 ? max : Math.min(received, max)}
    />
  );
}

export function AboutScreen({ calls = shellUpdateCalls }: { calls?: UpdateCalls }) {
  const controller = useMemo(() => new UpdatesController(calls), [calls]);
  const app = useContext(ServicesContext)?.store.app.value ?? null;
  useEffect(() => {
    void controller.load();
  }, [controller]);

  const phase = controller.phase.value;
  const offered = controller.offered.value;
  const location = controller.location.value;
  const canInstall = offered !== null && (location?.canUpdate ?? true);

  return (
    <section class="screen about" data-screen="about" aria-labelledby="screen-about">
      <h1 id="screen-about">About</h1>
      <p class="about-version">
        <span data-field="name">{app?.name ?? "Tamberlow"}</span>{" "}
        <span data-field="version">{controller.version.value ?? app?.version ?? ""}</span>
      </p>
      <Facts />

      {location && !location.canUpdate && (
        <div class="update-location" data-field="location">
          <p>{location.message}</p>
          <button type="button" data-action="open-folder" onClick={() => void controller.openFolder()}>
            Open Applications folder
          </button>
        </div>
      )}

      <div class="update-actions">
        <button
          type="button"
          data-action="check"
          disabled={controller.busy}
          onClick={() => void controller.check()}
        >
          {phase === "checking" ? "Checking…" : "Check for updates"}
        </button>
        {phase === "upToDate" && (
          <span class="update-status" data-field="status">
            Tamberlow is up to date.
          </span>
        )}
      </div>

      {offered && (
        <div class="update-offer" data-field="offer">
          <h2>
            Version <span data-field="offered-version">{offered.version}</span> is available
          </h2>
          {offered.date && <p class="update-date" data-field="date">Released {offered.date}</p>}
          {offered.body && <pre class="update-notes" data-field="notes">{offered.body}</pre>}
          {phase !== "installed" && phase !== "restarting" && (
            <button
              type="button"
              data-action="install"
              disabled={controller.busy || !canInstall}
              onClick={() => void controller.install()}
            >
              {phase === "installing" ? "Installing…" : "Install update"}
            </button>
          )}
        </div>
      )}

      <Progress controller={controller} />

      {(phase === "installed" || phase === "restarting") && (
        <div class="update-installed" data-field="installed">
          <span>The update is installed.</span>
          <button
            type="button"
            data-action="restart"
            disabled={phase === "restarting"}
            onClick={() => void controller.restart()}
          >
            Restart now
          </button>
        </div>
      )}

      {controller.error.value && (
        <p class="update-error" role="alert" data-field="error">
          {controller.error.value}
        </p>
      )}
    </section>
  );
}
