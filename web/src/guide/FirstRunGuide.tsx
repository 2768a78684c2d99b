// The first-run guide, above the traffic screen while `onboardingCompleted` is false: where to
// point a client, what trusting the CA reaches, and the system proxy's consent. "Done" saves the
// flag, and the guide does not come back.

import "./guide.css";

import { useState } from "preact/hooks";

import { formFailure } from "../app/failures";
import { navigate } from "../app/route";
import { useServices } from "../app/services";
import type { AppSettings } from "../app/store";
import { CopyButton } from "../components/CopyButton";
import { settingsPane } from "../settings/SettingsScreen";

// The proxy's address as a URL; an IPv6 literal needs its brackets there.
export function proxyUrl(host: string, port: number): string {
  const trimmed = host.trim();
  return `http://${trimmed.includes(":") ? `[${trimmed}]` : trimmed}:${port}`;
}

export function FirstRunGuide() {
  const { store } = useServices();
  const settings = store.settings.value;
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!settings || settings.onboardingCompleted) return null;

  const url = proxyUrl(settings.proxy.listenHost, settings.proxy.listenPort);
  const curl = `curl -x ${url} http://example.com/`;
  const browser = `${settings.proxy.listenHost.trim()}:${settings.proxy.listenPort}`;
  const running = store.proxy.value?.state === "running";

  const save = async (next: AppSettings) => {
    setBusy(true);
    setProblem(null);
    try {
      await store.invoke("save_settings", { settings: next });
    } catch (error) {
      setProblem(formFailure(error, ["configuration"]));
    } finally {
      setBusy(false);
    }
  };
  const openSettings = (pane: string) => {
    settingsPane.value = pane;
    navigate("settings");
  };

  return (
    <section class="guide" aria-labelledby="guide-title" data-field="guide">
      <div class="guide-head">
        <h2 id="guide-title">Getting started</h2>
        <span class="guide-language">Language: English</span>
        <button
          type="button"
          name="guide-done"
          class="primary"
          disabled={busy}
          onClick={() => void save({ ...settings, onboardingCompleted: true })}
        >
          Done
        </button>
      </div>
      <ol class="guide-steps">
        <li>
          <strong>Point a client at the proxy.</strong>{" "}
          {running ? `Capture is listening on ${browser}.` : "Capture is stopped: start it above, then send a request."}
          <div class="guide-line">
            <code class="mono" data-field="guide-curl">
              {curl}
            </code>
            <CopyButton text={() => curl} label="Copy" name="copy-guide-curl" />
          </div>
          <div class="guide-line">
            <span>Browser: HTTP and HTTPS proxy</span>
            <code class="mono" data-field="guide-address">
              {browser}
            </code>
            <CopyButton text={() => browser} label="Copy" name="copy-guide-address" />
          </div>
        </li>
        <li>
          <strong>Trust the local CA for HTTPS.</strong> Installing it puts it in your NSS database, which Chromium-family
          browsers and other NSS programs read; Firefox, OpenSSL and GnuTLS tools and the system store need the file given to
          them.{" "}
          <button type="button" class="link" name="guide-certificates" onClick={() => openSettings("certificates")}>
            Certificates
          </button>
        </li>
        <li>
          <strong>The system proxy.</strong> With your agreement, capture start points the desktop's GNOME proxy settings
          at Tamberlow, and stop puts them back.
          <label class="guide-consent">
            <input
              type="checkbox"
              name="guide-consent"
              checked={settings.integrations.systemProxyConsent}
              disabled={busy}
              onChange={(e) =>
                void save({
                  ...settings,
                  integrations: { ...settings.integrations, systemProxyConsent: (e.currentTarget as HTMLInputElement).checked },
                })
              }
            />
            I agree that Tamberlow changes the system proxy
          </label>
        </li>
      </ol>
      {problem !== null && (
        <p class="guide-problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}
