// The scripts screen's lower panels: the test run, the console polled while it is shown, and the
// state the scripts share. Everything a script or the traffic produced is shown as text.

import { useEffect, useState } from "preact/hooks";

import { failureText, showFailure } from "../app/failures";
import { useServices } from "../app/services";
import { CodeEditor } from "../components/CodeEditor";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { JsonViewer } from "../components/JsonViewer";
import { CallFailure, CommandFailure, type Invoke } from "../ipc";
import { type Base64Payload, type BodyReference, decodeBase64, type ExchangeDetail } from "../traffic/exchange";
import {
  type Change,
  changes,
  CONSOLE_CAPACITY,
  DEFAULT_SAMPLE,
  headersFromText,
  headersToText,
  type Sample,
  sampleFromExchange,
  sampleFromJson,
  sampleToJson,
  type ScriptLogEntry,
  type ScriptTestResult,
  type UserScript,
} from "./scriptModel";

// A failure that belongs to the panel (the script's own, or a refused sample), else the banner's.
function panelText(error: unknown): string | null {
  if (error instanceof CommandFailure) return error.code === "script" || error.code === "invalid_argument" ? error.message : null;
  if (error instanceof CallFailure) return error.text;
  return null;
}

interface SampleForm {
  method: string;
  url: string;
  requestHeaders: string;
  requestBody: string;
  status: string;
  responseHeaders: string;
  responseBody: string;
}

function toForm(sample: Sample): SampleForm {
  return {
    method: sample.request.method,
    url: sample.request.url,
    requestHeaders: headersToText(sample.request.headers),
    requestBody: sample.request.body ?? "",
    status: String(sample.response.statusCode),
    responseHeaders: headersToText(sample.response.headers),
    responseBody: sample.response.body ?? "",
  };
}

function fromForm(form: SampleForm): { sample: Sample } | { error: string } {
  const request = headersFromText(form.requestHeaders);
  if ("error" in request) return { error: `request headers: ${request.error}` };
  const response = headersFromText(form.responseHeaders);
  if ("error" in response) return { error: `response headers: ${response.error}` };
  const status = form.status.trim();
  if (!/^\d+$/.test(status) || Number(status) > 65535) return { error: "the response status is a whole number from 0 to 65535" };
  return {
    sample: {
      request: { method: form.method, url: form.url, headers: request.headers, body: form.requestBody === "" ? null : form.requestBody },
      response: { statusCode: Number(status), headers: response.headers, body: form.responseBody === "" ? null : form.responseBody },
    },
  };
}

async function bodyText(invoke: Invoke, body: BodyReference | null | undefined): Promise<{ text: string | null; note: string | null }> {
  if (!body) return { text: null, note: null };
  try {
    const payload = await invoke<Base64Payload>("read_exchange_body", { bodyId: body.id });
    return { text: new TextDecoder("utf-8", { fatal: true }).decode(decodeBase64(payload.dataBase64)), note: null };
  } catch (error) {
    return { text: null, note: error instanceof TypeError ? `The ${body.kind} body is not text, so it is left out.` : `The ${body.kind} body could not be read: ${failureText(error)}.` };
  }
}

function Area({ label, name, value, onInput, rows = 3 }: { label: string; name: string; value: string; onInput: (v: string) => void; rows?: number }) {
  return (
    <label class="scripts-area">
      <span>{label}</span>
      <textarea name={name} rows={rows} spellcheck={false} value={value} onInput={(e) => onInput((e.currentTarget as HTMLTextAreaElement).value)} />
    </label>
  );
}

function Line({ label, name, value, onInput }: { label: string; name: string; value: string; onInput: (v: string) => void }) {
  return (
    <label class="scripts-line">
      <span>{label}</span>
      <input name={name} value={value} spellcheck={false} onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)} />
    </label>
  );
}

type Outcome =
  | { state: "idle" }
  | { state: "running" }
  | { state: "done"; sample: Sample; result: ScriptTestResult }
  | { state: "failed"; text: string };

function Changes({ list }: { list: Change[] }) {
  if (list.length === 0) return <p class="scripts-quiet">The script changed nothing in the request or the response.</p>;
  return (
    <table class="scripts-changes">
      <thead>
        <tr>
          <th>Part</th>
          <th>Sample</th>
          <th>After the run</th>
        </tr>
      </thead>
      <tbody>
        {list.map((c) => (
          <tr key={c.part} data-part={c.part}>
            <td>{c.part}</td>
            <td class={c.before === null ? "scripts-absent" : "scripts-before mono"}>{c.before ?? "(none)"}</td>
            <td class={c.after === null ? "scripts-absent" : "scripts-after mono"}>{c.after ?? "(none)"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function TestRunPanel({ script }: { script: () => UserScript | { error: string } }) {
  const { ipc, traffic } = useServices();
  const [form, setForm] = useState<SampleForm>(toForm(DEFAULT_SAMPLE));
  const [asJson, setAsJson] = useState<string | null>(null);
  const [shared, setShared] = useState("{}");
  const [source, setSource] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome>({ state: "idle" });
  // Counts the outcomes, so that a result is never taken for the one before it.
  const [runs, setRuns] = useState(0);
  const settle = (next: Outcome) => {
    setOutcome(next);
    setRuns((n) => n + 1);
  };
  const set = (fields: Partial<SampleForm>) => setForm((f) => ({ ...f, ...fields }));

  // The shared value starts as the state the scripts share now.
  const useCurrentShared = () =>
    void ipc.invoke("get_script_shared_state").then(
      (value) => setShared(JSON.stringify(value, null, 2)),
      (error: unknown) => showFailure(error),
    );
  useEffect(useCurrentShared, []);

  const selected = traffic.selected.value;
  const fillFromExchange = async () => {
    if (!selected) return;
    try {
      const exchange = await ipc.invoke<ExchangeDetail>("get_exchange", { exchangeId: selected.id });
      const [request, response] = await Promise.all([bodyText(ipc.invoke, exchange.request.body), bodyText(ipc.invoke, exchange.response?.body)]);
      const sample = sampleFromExchange(exchange, request.text, response.text);
      setForm(toForm(sample));
      if (asJson !== null) setAsJson(sampleToJson(sample));
      setSource(
        [`Filled from ${sample.request.method} ${sample.request.url}.`, exchange.response ? null : "It has no response, so the sample's response is kept.", request.note, response.note]
          .filter(Boolean)
          .join(" "),
      );
    } catch (error) {
      showFailure(error);
    }
  };

  const current = (): { sample: Sample } | { error: string } => (asJson !== null ? sampleFromJson(asJson) : fromForm(form));

  const toggleJson = () => {
    if (asJson === null) {
      const built = fromForm(form);
      if ("error" in built) return settle({ state: "failed", text: built.error });
      setAsJson(sampleToJson(built.sample));
    } else {
      const built = sampleFromJson(asJson);
      if ("error" in built) return settle({ state: "failed", text: built.error });
      setForm(toForm(built.sample));
      setAsJson(null);
    }
  };

  const run = async () => {
    const built = current();
    if ("error" in built) return settle({ state: "failed", text: built.error });
    const record = script();
    if ("error" in record) return settle({ state: "failed", text: record.error });
    let sharedValue: unknown;
    try {
      sharedValue = JSON.parse(shared);
    } catch (error) {
      return settle({ state: "failed", text: `the shared value is not JSON: ${error instanceof Error ? error.message : String(error)}` });
    }
    setOutcome({ state: "running" });
    try {
      const result = await ipc.invoke<ScriptTestResult>("test_script", {
        script: record,
        request: built.sample.request,
        response: built.sample.response,
        shared: sharedValue,
      });
      settle({ state: "done", sample: built.sample, result });
    } catch (error) {
      const text = panelText(error);
      if (text === null) {
        showFailure(error);
        settle({ state: "idle" });
      } else {
        settle({ state: "failed", text });
      }
    }
  };

  return (
    <div class="scripts-test">
      <div class="scripts-test-bar">
        <button type="button" name="test-from-exchange" disabled={!selected} onClick={() => void fillFromExchange()} title={selected ? undefined : "Select an exchange in Traffic first"}>
          Fill from the selected exchange
        </button>
        <button type="button" name="test-as-json" aria-pressed={asJson !== null} onClick={toggleJson}>
          {asJson === null ? "Edit as JSON" : "Edit as form"}
        </button>
        <span class="spacer" />
        <button type="button" name="run-test" class="primary" disabled={outcome.state === "running"} onClick={() => void run()}>
          Run test
        </button>
      </div>
      <p class="scripts-quiet">
        {source ??
          "The test runs the editor's code, saved or not, on this sample; stored scripts, the console and the shared state stay as they are. An empty body means none."}
      </p>
      {asJson === null ? (
        <div class="scripts-sample">
          <fieldset>
            <legend>Request</legend>
            <div class="scripts-inline">
              <Line label="Method" name="sample-method" value={form.method} onInput={(method) => set({ method })} />
              <Line label="URL" name="sample-url" value={form.url} onInput={(url) => set({ url })} />
            </div>
            <Area label="Headers (Name: value a line)" name="sample-request-headers" value={form.requestHeaders} onInput={(requestHeaders) => set({ requestHeaders })} />
            <Area label="Body" name="sample-request-body" value={form.requestBody} onInput={(requestBody) => set({ requestBody })} />
          </fieldset>
          <fieldset>
            <legend>Response</legend>
            <Line label="Status" name="sample-status" value={form.status} onInput={(status) => set({ status })} />
            <Area label="Headers (Name: value a line)" name="sample-response-headers" value={form.responseHeaders} onInput={(responseHeaders) => set({ responseHeaders })} />
            <Area label="Body" name="sample-response-body" value={form.responseBody} onInput={(responseBody) => set({ responseBody })} />
          </fieldset>
        </div>
      ) : (
        <CodeEditor name="sample-json" label="Sample request and response as JSON" language="json" value={asJson} onChange={setAsJson} />
      )}
      <div class="scripts-shared-input">
        <div class="scripts-inline">
          <span>Shared value for the run (JSON)</span>
          <button type="button" name="test-current-shared" onClick={useCurrentShared}>
            Use the current shared state
          </button>
        </div>
        <CodeEditor name="sample-shared" label="Shared value as JSON" language="json" value={shared} onChange={setShared} minHeight={48} />
      </div>
      <section class="scripts-outcome" data-state={outcome.state} data-runs={runs} aria-live="polite" aria-label="Test result">
        {outcome.state === "idle" && <p class="scripts-quiet">Run the test to see the request and response after the script, its printed lines and the time it took.</p>}
        {outcome.state === "running" && <p class="scripts-quiet">Running the script…</p>}
        {outcome.state === "failed" && (
          <p class="scripts-test-error" role="alert">
            {outcome.text}
          </p>
        )}
        {outcome.state === "done" && (
          <>
            <p class="scripts-duration" data-ms={outcome.result.durationMs}>
              Ran in {outcome.result.durationMs} ms.
            </p>
            <h3>Changes</h3>
            <Changes list={changes(outcome.sample, outcome.result)} />
            <h3>Printed lines</h3>
            {outcome.result.logs.length === 0 ? (
              <p class="scripts-quiet">The script printed nothing.</p>
            ) : (
              <ol class="scripts-logs mono">
                {outcome.result.logs.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ol>
            )}
            <h3>Shared value after the run</h3>
            <JsonViewer text={JSON.stringify(outcome.result.shared)} label="Shared value after the run" />
          </>
        )}
      </section>
    </div>
  );
}

function time(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toLocaleTimeString(undefined, { hour12: false });
}

export function ConsolePanel() {
  const { ipc, poller } = useServices();
  const [entries, setEntries] = useState<ScriptLogEntry[] | null>(null);
  useEffect(
    () =>
      poller.add<ScriptLogEntry[]>({
        command: "list_script_console",
        args: { limit: CONSOLE_CAPACITY },
        visibleMs: 1000,
        hiddenMs: 5000,
        apply: setEntries,
      }),
    [],
  );
  const clear = async () => {
    try {
      await ipc.invoke("clear_script_console");
      setEntries([]);
    } catch (error) {
      showFailure(error);
    }
  };
  return (
    <div class="scripts-console" data-count={entries?.length ?? 0}>
      <div class="scripts-test-bar">
        <span class="scripts-quiet">
          {entries !== null && entries.length >= CONSOLE_CAPACITY
            ? `The console is full: it keeps the newest ${CONSOLE_CAPACITY} entries and drops the oldest as new ones arrive.`
            : `Lines scripts print on live traffic, and their failures, newest last; read once a second, up to ${CONSOLE_CAPACITY} kept.`}
        </span>
        <span class="spacer" />
        <button type="button" name="clear-console" disabled={!entries?.length} onClick={() => void clear()}>
          Clear
        </button>
      </div>
      {entries === null ? (
        <p class="scripts-quiet">Reading the console…</p>
      ) : entries.length === 0 ? (
        <EmptyState next="Nothing printed yet: enable a script and send traffic through the proxy, and its console.log lines and failures appear here." />
      ) : (
        <ol class="scripts-console-list mono">
          {entries.map((e) => (
            <li key={e.id} class={`scripts-entry level-${e.level}`} data-level={e.level}>
              <span class="scripts-entry-time">{time(e.timestamp)}</span>
              <span class="scripts-entry-phase">{e.phase}</span>
              <span class="scripts-entry-script">{e.scriptName}</span>
              <span class="scripts-entry-message">{e.message}</span>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

export function SharedStatePanel() {
  const { ipc } = useServices();
  const [value, setValue] = useState<{ text: string } | { error: string } | null>(null);
  const [asking, setAsking] = useState(false);
  const load = () =>
    void ipc.invoke("get_script_shared_state").then(
      (v) => setValue({ text: JSON.stringify(v) }),
      (error: unknown) => setValue({ error: failureText(error) }),
    );
  useEffect(load, []);
  const reset = async () => {
    setAsking(false);
    try {
      const v = await ipc.invoke("reset_script_shared_state");
      setValue({ text: JSON.stringify(v) });
    } catch (error) {
      showFailure(error);
      load();
    }
  };
  return (
    <div class="scripts-shared" data-state={value === null ? "loading" : "error" in value ? "failed" : "shown"}>
      <div class="scripts-test-bar">
        <span class="scripts-quiet">The value every script sees as shared; scripts running on traffic change it, a test run never does.</span>
        <span class="spacer" />
        <button type="button" name="refresh-shared" onClick={load}>
          Refresh
        </button>
        <button type="button" name="reset-shared" class="danger" onClick={() => setAsking(true)}>
          Reset
        </button>
      </div>
      {value === null && <p class="scripts-quiet">Reading the shared state…</p>}
      {value && "error" in value && <p class="scripts-test-error">The shared state could not be read: {value.error}</p>}
      {value && "text" in value && (
        <div class="scripts-shared-value" data-json={value.text}>
          <JsonViewer text={value.text} label="Shared state" />
        </div>
      )}
      {asking && (
        <ConfirmDialog
          title="Reset the shared state"
          message="Every script then sees an empty object {}; what they stored is lost."
          action="Reset shared state"
          onCancel={() => setAsking(false)}
          onConfirm={() => void reset()}
        />
      )}
    </div>
  );
}
