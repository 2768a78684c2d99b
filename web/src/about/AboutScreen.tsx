import "./about.css";

import { useEffect, useMemo } from "preact/hooks";

import { shellUpdateCalls, UpdatesController, type UpdateCalls } from "./updates";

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
        Tamberlow <span data-field="version">{controller.version.value ?? ""}</span>
      </p>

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
