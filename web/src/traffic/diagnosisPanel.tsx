// The Diagnosis tab: what the redaction would send (`preview_ai_redaction`) before anything is
// sent, the consent a provider off this machine needs, the analysis, and earlier diagnoses. The
// analysis may take long: it goes on when the tab is left, and its answer lands in the list.

import { useEffect, useState } from "preact/hooks";

import { failureText } from "../app/failures";
import { navigate } from "../app/route";
import { useServices } from "../app/services";
import { KeyValueTable } from "../components/KeyValueTable";
import { CommandFailure } from "../ipc";
import type { NameValue } from "./exchange";

export interface RedactionPreview {
  input: {
    exchangeId: string;
    method: string;
    url: string;
    statusCode: number | null;
    state: string;
    error: string | null;
    durationMs: number | null;
    requestHeaders: NameValue[];
    responseHeaders: NameValue[];
    requestBody: string | null;
    responseBody: string | null;
  };
  hits: unknown[];
  bodiesIncluded: boolean;
}

export interface AiAnalysis {
  id: string;
  exchangeId: string;
  provider: string;
  model: string;
  diagnostic: {
    summary: string;
    severity: string;
    possibleCauses: string[];
    recommendedActions: string[];
    confidence: number;
  };
  createdAt: string;
}

interface AiSettingsView {
  provider?: { localOnly?: boolean; displayName?: string } | null;
  externalConsent?: boolean;
}

// Analyses still running, by exchange: they outlive the tab.
const running = new Map<string, Promise<unknown>>();

export function DiagnosisPanel({ exchangeId }: { exchangeId: string }) {
  const { ipc } = useServices();
  const [preview, setPreview] = useState<RedactionPreview | string | null>(null);
  const [analyses, setAnalyses] = useState<AiAnalysis[] | null>(null);
  const [settings, setSettings] = useState<AiSettingsView | null>(null);
  const [consent, setConsent] = useState(false);
  const [waiting, setWaiting] = useState(running.has(exchangeId));
  const [failure, setFailure] = useState<{ code: string; message: string } | null>(null);

  useEffect(() => {
    let live = true;
    ipc.invoke<RedactionPreview>("preview_ai_redaction", { exchangeId }).then(
      (p) => live && setPreview(p),
      (e: unknown) => live && setPreview(failureText(e)),
    );
    ipc.invoke<AiAnalysis[]>("list_ai_analyses", { exchangeId }).then(
      (list) => live && setAnalyses(list),
      () => live && setAnalyses([]),
    );
    ipc.invoke<AiSettingsView>("get_ai_settings").then(
      (s) => live && setSettings(s),
      () => live && setSettings({}),
    );
    const pending = running.get(exchangeId);
    if (pending)
      void pending.finally(() => {
        if (!live) return;
        setWaiting(false);
        void ipc.invoke<AiAnalysis[]>("list_ai_analyses", { exchangeId }).then((list) => live && setAnalyses(list));
      });
    return () => {
      live = false;
    };
  }, [exchangeId]);

  const local = settings?.provider?.localOnly === true;
  const analyze = () => {
    setWaiting(true);
    setFailure(null);
    const call = ipc
      .invoke<{ analysis: AiAnalysis }>("analyze_ai_exchange", { exchangeId, consentExternal: !local && consent })
      .then(
        (answer) => {
          setAnalyses((list) => [answer.analysis, ...(list ?? []).filter((a) => a.id !== answer.analysis.id)]);
        },
        (e: unknown) => {
          setFailure({ code: e instanceof CommandFailure ? e.code : "", message: failureText(e) });
        },
      )
      .finally(() => {
        running.delete(exchangeId);
        setWaiting(false);
      });
    running.set(exchangeId, call);
  };

  return (
    <div class="traffic-diagnosis" data-waiting={waiting}>
      <section class="traffic-detail-section">
        <h3>What would be sent</h3>
        {preview === null ? (
          <p>Redacting…</p>
        ) : typeof preview === "string" ? (
          <p class="traffic-diagnosis-error">The preview failed: {preview}</p>
        ) : (
          <div class="traffic-redaction-preview">
            <p class="mono">
              {preview.input.method} {preview.input.url}
            </p>
            <KeyValueTable
              entries={preview.input.requestHeaders.map((h) => [h.name, h.value] as const)}
              label="Redacted request headers"
            />
            <KeyValueTable
              entries={preview.input.responseHeaders.map((h) => [h.name, h.value] as const)}
              label="Redacted response headers"
            />
            {preview.input.requestBody !== null && <pre class="mono traffic-redacted-body">{preview.input.requestBody}</pre>}
            {preview.input.responseBody !== null && <pre class="mono traffic-redacted-body">{preview.input.responseBody}</pre>}
            <p>
              {preview.hits.length} values redacted; bodies {preview.bodiesIncluded ? "included" : "left out"}.
            </p>
          </div>
        )}
      </section>
      {!local && (
        <label class="traffic-consent">
          <input type="checkbox" name="ai-consent" checked={consent} onChange={(e) => setConsent(e.currentTarget.checked)} />
          Send this redacted exchange to {settings?.provider?.displayName ?? "the AI provider"}, which is not on this machine
        </label>
      )}
      <button type="button" name="analyze" class="primary" disabled={waiting || (!local && !consent)} onClick={analyze}>
        {waiting ? "Waiting for the diagnosis…" : "Ask for a diagnosis"}
      </button>
      {failure && (
        <p class="traffic-diagnosis-error" data-code={failure.code}>
          {failure.message}
          {failure.code === "ai_consent" && (
            <>
              {" "}
              A provider off this machine also needs the consent in the AI settings.{" "}
              <button type="button" name="open-ai-settings" class="traffic-link" onClick={() => navigate("settings")}>
                Open the settings
              </button>
            </>
          )}
        </p>
      )}
      <section class="traffic-detail-section">
        <h3>Diagnoses</h3>
        {analyses === null ? (
          <p>Loading…</p>
        ) : analyses.length === 0 ? (
          <p class="traffic-analyses-none">No diagnosis yet.</p>
        ) : (
          <ul class="traffic-analyses">
            {analyses.map((a) => (
              <li key={a.id} data-analysis={a.id}>
                <p class="traffic-analysis-summary">
                  <strong>{a.diagnostic.severity}</strong> {a.diagnostic.summary}
                </p>
                {a.diagnostic.possibleCauses.length > 0 && (
                  <ul>
                    {a.diagnostic.possibleCauses.map((c, i) => (
                      <li key={i}>{c}</li>
                    ))}
                  </ul>
                )}
                {a.diagnostic.recommendedActions.length > 0 && (
                  <ol>
                    {a.diagnostic.recommendedActions.map((c, i) => (
                      <li key={i}>{c}</li>
                    ))}
                  </ol>
                )}
                <p class="traffic-analysis-meta">
                  {a.provider} · {a.model} · {a.createdAt} · confidence {a.diagnostic.confidence}
                </p>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
