// The composer: the collection tree and the ways in (new, cURL paste, HAR and workspace files) on
// the left, the open requests as tabs on the right with the editor above the answer. Everything
// received (responses, pasted or replayed requests, file contents) is shown as text only.

import "./composer.css";

import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { navigate, route } from "../app/route";
import { useServices } from "../app/services";
import { acceptDrops } from "../app/files";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Form } from "../components/Form";
import { KeyValueTable } from "../components/KeyValueTable";
import { Tabs } from "../components/Tabs";
import { ShownBody } from "../traffic/detailPanels";
import { decodeBase64, VIEWER_TITLES, type ViewerKind, viewersFor } from "../traffic/exchange";
import { formatBytes } from "../traffic/format";
import type { ComposerController, ImportState, TabResult } from "./controller";
import { EnvironmentsPanel } from "./EnvironmentsPanel";
import {
  type AuthKind,
  authKind,
  COMMON_BODY_TYPES,
  COMMON_METHODS,
  type ComposerAuth,
  type ComposerRequest,
  type ComposerResponse,
  type ComposerTab,
  type NameValue,
  placeholderSegments,
  unknownNames,
  withAuthKind,
} from "./model";
import { CollectionsTree } from "./CollectionsTree";

function useKeys(controller: ComposerController): ReadonlySet<string> {
  const env = controller.environments.value?.find((e) => e.environment.id === controller.environmentId.value);
  return useMemo(() => new Set(env?.variables.map((v) => v.key) ?? []), [env]);
}

// The URL as the core will read its placeholders: known names, unknown ones, broken ones.
function Placeholders({ text, keys }: { text: string; keys: ReadonlySet<string> }) {
  const segments = placeholderSegments(text, keys);
  if (!segments.some((s) => s.kind !== "text")) return null;
  return (
    <p class="composer-url-marks mono" aria-label="Placeholders in the URL">
      {segments.map((s, i) =>
        s.kind === "text" ? (
          <span key={i}>{s.text}</span>
        ) : (
          <mark
            key={i}
            class={`composer-var composer-var-${s.kind}`}
            data-var={s.kind}
            title={
              s.kind === "known"
                ? `${s.name} comes from the chosen environment`
                : s.kind === "unknown"
                  ? `${s.name} is not in the chosen environment`
                  : "An empty or unclosed placeholder cannot be sent"
            }
          >
            {s.text}
          </mark>
        ),
      )}
    </p>
  );
}

function PairsEditor({
  pairs,
  onChange,
  label,
  kind,
}: {
  pairs: NameValue[];
  onChange: (pairs: NameValue[]) => void;
  label: string;
  kind: "query" | "header";
}) {
  const set = (i: number, part: Partial<NameValue>) => onChange(pairs.map((p, n) => (n === i ? { ...p, ...part } : p)));
  return (
    <div class="composer-pairs" data-pairs={kind}>
      {pairs.length === 0 && <p class="composer-muted">No {kind === "query" ? "query parameters" : "headers"}; add one below.</p>}
      {pairs.length > 0 && (
        <table class="composer-pairs-table" aria-label={label}>
          <tbody>
            {pairs.map((p, i) => (
              <tr key={i}>
                <td>
                  <input
                    name={`${kind}-name`}
                    class="mono"
                    aria-label={`${label} name ${i + 1}`}
                    placeholder="Name"
                    value={p.name}
                    onInput={(e) => set(i, { name: e.currentTarget.value })}
                  />
                </td>
                <td>
                  <input
                    name={`${kind}-value`}
                    class="mono"
                    aria-label={`${label} value ${i + 1}`}
                    placeholder="Value"
                    value={p.value}
                    onInput={(e) => set(i, { value: e.currentTarget.value })}
                  />
                </td>
                <td>
                  <button type="button" name={`${kind}-remove`} aria-label={`Remove ${label.toLowerCase()} ${i + 1}`} onClick={() => onChange(pairs.filter((_, n) => n !== i))}>
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <button type="button" name={`${kind}-add`} onClick={() => onChange([...pairs, { name: "", value: "" }])}>
        Add {kind === "query" ? "parameter" : "header"}
      </button>
    </div>
  );
}

const AUTH_TITLES: Record<AuthKind, string> = {
  absent: "Not set",
  none: "None",
  basic: "Basic",
  bearer: "Bearer token",
  apiKey: "API key header",
};

function AuthEditor({ auth, onChange }: { auth: ComposerAuth | null; onChange: (auth: ComposerAuth | null) => void }) {
  const kind = authKind(auth);
  return (
    <div class="composer-auth" data-auth={kind}>
      <label class="composer-inline">
        <span>Kind</span>
        <select name="auth-kind" value={kind} onChange={(e) => onChange(withAuthKind(auth, e.currentTarget.value as AuthKind))}>
          {(Object.keys(AUTH_TITLES) as AuthKind[]).map((k) => (
            <option key={k} value={k}>
              {AUTH_TITLES[k]}
            </option>
          ))}
        </select>
      </label>
      {kind === "absent" && <p class="composer-muted">The request carries no auth record; headers you add are sent as they are.</p>}
      {kind === "none" && <p class="composer-muted">The request says it has no credentials; nothing is added.</p>}
      {auth?.type === "basic" && (
        <>
          <label class="composer-inline">
            <span>User name</span>
            <input name="auth-username" value={auth.username} onInput={(e) => onChange({ ...auth, username: e.currentTarget.value })} />
          </label>
          <label class="composer-inline">
            <span>Password</span>
            <input name="auth-password" type="password" autoComplete="off" value={auth.password} onInput={(e) => onChange({ ...auth, password: e.currentTarget.value })} />
          </label>
        </>
      )}
      {auth?.type === "bearer" && (
        <label class="composer-inline">
          <span>Token</span>
          <input name="auth-token" type="password" autoComplete="off" value={auth.token} onInput={(e) => onChange({ ...auth, token: e.currentTarget.value })} />
        </label>
      )}
      {auth?.type === "apiKey" && (
        <>
          <label class="composer-inline">
            <span>Header</span>
            <input name="auth-header" class="mono" value={auth.header} onInput={(e) => onChange({ ...auth, header: e.currentTarget.value })} />
          </label>
          <label class="composer-inline">
            <span>Value</span>
            <input name="auth-value" type="password" autoComplete="off" value={auth.value} onInput={(e) => onChange({ ...auth, value: e.currentTarget.value })} />
          </label>
        </>
      )}
      {kind !== "absent" && kind !== "none" && <p class="composer-muted">Secret fields are not kept with the open tabs: after a restart, type them again or open the saved request.</p>}
    </div>
  );
}

function BodyEditor({ request, onChange }: { request: ComposerRequest; onChange: (r: ComposerRequest) => void }) {
  return (
    <div class="composer-body-editor">
      <label class="composer-inline">
        <span>Media type</span>
        <input
          name="body-type"
          class="mono"
          list="composer-body-types"
          placeholder="text/plain; charset=utf-8 when left empty"
          value={request.bodyType ?? ""}
          onInput={(e) => onChange({ ...request, bodyType: e.currentTarget.value === "" ? null : e.currentTarget.value })}
        />
      </label>
      <datalist id="composer-body-types">
        {COMMON_BODY_TYPES.map((t) => (
          <option key={t} value={t} />
        ))}
      </datalist>
      <textarea
        name="body"
        class="composer-body mono"
        aria-label="Request body"
        placeholder="No body"
        spellcheck={false}
        value={request.body ?? ""}
        onInput={(e) => onChange({ ...request, body: e.currentTarget.value === "" ? null : e.currentTarget.value })}
      />
    </div>
  );
}

function SaveAs({ controller, tab, onDone }: { controller: ComposerController; tab: ComposerTab; onDone: () => void }) {
  const [name, setName] = useState(tab.title);
  const [collectionId, setCollectionId] = useState("");
  return (
    <Form
      class="composer-save-as"
      label="Save the request"
      name="save-as"
      submitLabel="Save"
      onSubmit={async () => {
        await controller.saveTab(tab.id, { name, collectionId: collectionId || null });
        onDone();
      }}
    >
      <label class="composer-inline">
        <span>Name</span>
        <input name="save-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="composer-inline">
        <span>Collection</span>
        <select name="save-collection" value={collectionId} onChange={(e) => setCollectionId(e.currentTarget.value)}>
          <option value="">No collection</option>
          {(controller.collections.value ?? []).map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <button type="button" onClick={onDone}>
        Cancel
      </button>
    </Form>
  );
}

function RequestEditor({ controller, tab }: { controller: ComposerController; tab: ComposerTab }) {
  const keys = useKeys(controller);
  const request = tab.request;
  const change = (next: ComposerRequest) => controller.edit(tab.id, next);
  const [saving, setSaving] = useState(false);
  const unknown = unknownNames(request, keys);
  const sending = controller.results.value.get(tab.id)?.state === "sending";
  const save = () => {
    if (tab.savedId && controller.saved.value?.some((s) => s.id === tab.savedId)) void controller.saveTab(tab.id).catch(showFailure);
    else setSaving(true);
  };
  return (
    <div class="composer-editor" data-tab={tab.id}>
      <form
        class="composer-line"
        onSubmit={(e) => {
          e.preventDefault();
          void controller.send(tab.id);
        }}
      >
        <input
          name="method"
          class="composer-method mono"
          aria-label="Method"
          list="composer-methods"
          value={request.method}
          onInput={(e) => change({ ...request, method: e.currentTarget.value })}
        />
        <datalist id="composer-methods">
          {COMMON_METHODS.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
        <input
          name="url"
          class="composer-url mono"
          aria-label="URL"
          placeholder="https://{{host}}/path"
          spellcheck={false}
          value={request.url}
          onInput={(e) => change({ ...request, url: e.currentTarget.value })}
        />
        <button type="submit" name="send" class="primary" title="Send (Ctrl+Enter)">
          {sending ? "Send again" : "Send"}
        </button>
        <button type="button" name="save-request" title="Save (Ctrl+S)" onClick={save}>
          Save
        </button>
        <button type="button" name="save-request-as" onClick={() => setSaving(true)}>
          Save as…
        </button>
      </form>
      <Placeholders text={request.url} keys={keys} />
      {unknown.length > 0 && (
        <p class="composer-unknown" data-unknown={unknown.join(" ")}>
          Not in the chosen environment: {unknown.map((n) => `{{${n}}}`).join(", ")}. Sending fails until they are defined.
        </p>
      )}
      {saving && <SaveAs controller={controller} tab={tab} onDone={() => setSaving(false)} />}
      <Tabs
        label="Request parts"
        tabs={[
          {
            id: "query",
            title: `Query${request.query.length ? ` (${request.query.length})` : ""}`,
            panel: () => <PairsEditor kind="query" label="Query parameter" pairs={request.query} onChange={(query) => change({ ...request, query })} />,
          },
          {
            id: "headers",
            title: `Headers${request.headers.length ? ` (${request.headers.length})` : ""}`,
            panel: () => <PairsEditor kind="header" label="Header" pairs={request.headers} onChange={(headers) => change({ ...request, headers })} />,
          },
          { id: "body", title: request.body === null ? "Body" : "Body •", panel: () => <BodyEditor request={request} onChange={change} /> },
          { id: "auth", title: `Auth (${AUTH_TITLES[authKind(request.auth)]})`, panel: () => <AuthEditor auth={request.auth} onChange={(auth) => change({ ...request, auth })} /> },
        ]}
      />
    </div>
  );
}

function ResponseBody({ response }: { response: ComposerResponse }) {
  const bytes = useMemo(() => decodeBase64(response.bodyBase64), [response]);
  const viewers = viewersFor(response.contentType);
  const [picked, setPicked] = useState<ViewerKind | null>(null);
  const viewer = picked && viewers.includes(picked) ? picked : viewers[0]!;
  if (bytes.length === 0) return <p class="composer-muted">The response has no body.</p>;
  return (
    <div class="composer-response-body" data-viewer={viewer}>
      <div class="composer-row">
        <span class="mono composer-muted">{response.contentType ?? "no content type"}</span>
        <span class="composer-muted">{formatBytes(response.bodyBytes)}</span>
        <span class="spacer" />
        <div role="group" aria-label="Response body viewer" class="composer-row">
          {viewers.map((kind) => (
            <button key={kind} type="button" name={`viewer-${kind}`} aria-pressed={kind === viewer} onClick={() => setPicked(kind)}>
              {VIEWER_TITLES[kind]}
            </button>
          ))}
        </div>
      </div>
      {response.truncated && <p class="composer-muted">The body was cut at 10 MiB; what is shown is its start.</p>}
      <ShownBody viewer={viewer} bytes={bytes} contentType={response.contentType} label="Response body" />
    </div>
  );
}

function ResponseView({ result }: { result: TabResult | undefined }) {
  if (!result) {
    return (
      <section class="composer-response" data-state="idle" aria-label="Response">
        <EmptyState next="Nothing sent yet: press Send or Ctrl+Enter, and the answer appears here." />
      </section>
    );
  }
  if (result.state === "sending") {
    return (
      <section class="composer-response" data-state="sending" aria-label="Response">
        <p class="composer-muted">Sending; the answer appears here (the composer waits up to 30 s for it).</p>
      </section>
    );
  }
  if (result.state === "failed") {
    return (
      <section class="composer-response" data-state="failed" data-code={result.code} aria-label="Response">
        <p class="composer-failure" role="alert">
          <span class="composer-failure-code mono">{result.code}</span> <span class="composer-failure-message">{result.message}</span>
        </p>
        <p class="composer-muted">Nothing was received; fix the request or the environment and send it again.</p>
      </section>
    );
  }
  const r = result.response;
  return (
    <section class="composer-response" data-state="answered" data-status={r.status} aria-label="Response">
      <div class="composer-row composer-status-line">
        <span class={`composer-status mono composer-status-${Math.floor(r.status / 100)}xx`}>
          {r.status} {r.statusText}
        </span>
        <span class="composer-muted mono">{r.httpVersion}</span>
        <span class="composer-muted">{r.durationMs} ms</span>
        <span class="composer-muted">{formatBytes(r.bodyBytes)}</span>
        <span class="composer-muted mono composer-final-url">{r.finalUrl}</span>
      </div>
      <Tabs
        label="Response parts"
        tabs={[
          { id: "body", title: "Body", panel: () => <ResponseBody response={r} /> },
          {
            id: "headers",
            title: `Headers (${r.headers.length})`,
            panel: () => <KeyValueTable entries={r.headers.map((h) => [h.name, h.value] as const)} label="Response headers" empty="No headers" />,
          },
        ]}
      />
    </section>
  );
}

function CurlPaste({ controller, onDone }: { controller: ComposerController; onDone: () => void }) {
  const [text, setText] = useState("");
  return (
    <Form
      class="composer-curl"
      label="Paste a cURL command"
      name="curl"
      submitLabel="Open as request"
      onSubmit={async () => {
        await controller.pasteCurl(text);
        onDone();
      }}
    >
      <textarea
        name="curl-command"
        class="mono"
        aria-label="cURL command"
        placeholder="curl -X POST https://example.test/api -H 'Content-Type: application/json' -d '{}'"
        spellcheck={false}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
      <button type="button" onClick={onDone}>
        Cancel
      </button>
    </Form>
  );
}

// The outcome of a HAR or workspace import, in one sentence and the warnings.
export function ImportOutcome({
  state,
  kind,
  onShowSession,
  onDismiss,
}: {
  state: ImportState;
  kind: "har" | "workspace";
  onShowSession?: (id: string) => void;
  onDismiss?: () => void;
}) {
  if (state.state === "idle") return null;
  const cls = `composer-import composer-import-${kind}`;
  const dismiss = onDismiss && (
    <button type="button" name="dismiss-import" aria-label="Dismiss" onClick={onDismiss}>
      ×
    </button>
  );
  if (state.state === "busy") return <p class={cls} data-state="busy">Importing {state.file}…</p>;
  if (state.state === "refused" || state.state === "failed")
    return (
      <p class={cls} data-state={state.state} role="alert">
        {state.state === "failed" ? `${state.file} was not imported: ` : ""}
        {state.message} {dismiss}
      </p>
    );
  if (state.har) {
    const har = state.har;
    return (
      <div class={cls} data-state="done" data-imported={har.imported} data-session={har.session.id}>
        <p>
          {state.file}: {har.imported} {har.imported === 1 ? "exchange" : "exchanges"} imported into the session{" "}
          <span class="composer-session-name">{har.session.name}</span>.{" "}
          {onShowSession && (
            <button type="button" name="show-imported-session" onClick={() => onShowSession(har.session.id)}>
              Show the session
            </button>
          )}{" "}
          {dismiss}
        </p>
        {har.warnings.length > 0 ? (
          <ul class="composer-warnings" aria-label="Import warnings">
            {har.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        ) : (
          <p class="composer-muted">No warnings.</p>
        )}
      </div>
    );
  }
  const w = state.workspace!;
  return (
    <p class={cls} data-state="done" data-collections={w.collections} data-requests={w.requests} data-environments={w.environments}>
      {state.file}: {w.collections} collections, {w.requests} saved requests and {w.environments} environments added as new copies. Secrets
      came in empty: set them in the environments. {dismiss}
    </p>
  );
}

// A file input behind a button, for HAR and workspace files.
export function FileButton({ name, label, accept, onFile }: { name: string; label: string; accept: string; onFile: (file: File) => void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button type="button" name={name} onClick={() => input.current?.click()}>
        {label}
      </button>
      <input
        ref={input}
        type="file"
        name={`${name}-file`}
        accept={accept}
        hidden
        onChange={(e) => {
          const file = e.currentTarget.files?.[0];
          e.currentTarget.value = "";
          if (file) onFile(file);
        }}
      />
    </>
  );
}

export function ComposerScreen() {
  const { composer: controller, shortcuts, traffic } = useServices();
  const screen = useRef<HTMLElement>(null);
  const view = useSignal<"requests" | "environments">("requests");
  const pasting = useSignal(false);
  const [closing, setClosing] = useState<ComposerTab | null>(null);

  useEffect(() => {
    void controller.load();
    const shown = () => route.value === "composer";
    const stopKeys = shortcuts.add([
      { keys: ["Ctrl+Enter"], title: "Send the request", enabled: shown, run: () => controller.active.value && void controller.send(controller.active.value) },
      {
        keys: ["Ctrl+S"],
        title: "Save the request",
        enabled: shown,
        run: () => screen.current?.querySelector<HTMLButtonElement>("button[name=save-request]")?.click(),
      },
      { keys: ["Alt+N"], title: "New request tab", enabled: shown, run: () => controller.openTab() },
    ]);
    const stopDrops = acceptDrops(screen.current!, (files) => void controller.importHar(files[0]!));
    // An edit waiting to be written is written before the window goes.
    const flush = () => controller.flush();
    window.addEventListener("pagehide", flush);
    return () => {
      stopKeys();
      stopDrops();
      window.removeEventListener("pagehide", flush);
      controller.flush();
    };
  }, []);

  const tabs = controller.tabs.value;
  const active = controller.activeTab;
  const environments = controller.environments.value ?? [];
  // A saved tab closes at once (it can be opened again); an unsaved one asks first.
  const close = (t: ComposerTab) => (t.savedId ? controller.closeTab(t.id) : setClosing(t));
  const showSession = (id: string) => {
    traffic.setFilter({ sessionId: id });
    navigate("traffic");
  };

  return (
    <section ref={screen} class="screen composer" data-screen="composer" aria-labelledby="screen-composer" data-view={view.value}>
      <div class="composer-head">
        <h1 id="screen-composer">Composer</h1>
        <label class="composer-inline">
          <span>Environment</span>
          <select
            name="environment"
            value={controller.environmentId.value ?? ""}
            onChange={(e) => controller.chooseEnvironment(e.currentTarget.value || null)}
          >
            <option value="">No environment</option>
            {environments.map((e) => (
              <option key={e.environment.id} value={e.environment.id}>
                {e.environment.name}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          name="environments"
          aria-pressed={view.value === "environments"}
          onClick={() => (view.value = view.value === "environments" ? "requests" : "environments")}
        >
          {view.value === "environments" ? "Back to requests" : "Edit environments"}
        </button>
        <span class="spacer" />
        <FileButton name="import-har" label="Import HAR…" accept=".har,application/json" onFile={(f) => void controller.importHar(f)} />
        <button type="button" name="export-workspace" onClick={() => void controller.exportWorkspace()}>
          Export workspace
        </button>
        <FileButton name="import-workspace" label="Import workspace…" accept=".json,application/json" onFile={(f) => void controller.importWorkspace(f)} />
      </div>
      <ImportOutcome state={controller.harImport.value} kind="har" onShowSession={showSession} onDismiss={() => (controller.harImport.value = { state: "idle" })} />
      <ImportOutcome state={controller.workspaceImport.value} kind="workspace" onDismiss={() => (controller.workspaceImport.value = { state: "idle" })} />
      {controller.workspaceExport.value && <p class="composer-export-outcome">{controller.workspaceExport.value}</p>}
      {controller.listError.value && <p class="composer-failure">The saved requests and environments could not be read: {controller.listError.value}</p>}
      <div class="composer-body-split">
        <aside class="composer-side" aria-label="Saved requests">
          <div class="composer-row">
            <button type="button" name="new-request" title="New request (Alt+N)" onClick={() => controller.openTab()}>
              New request
            </button>
            <button type="button" name="paste-curl" aria-pressed={pasting.value} onClick={() => (pasting.value = !pasting.value)}>
              Paste cURL
            </button>
          </div>
          {pasting.value && <CurlPaste controller={controller} onDone={() => (pasting.value = false)} />}
          <CollectionsTree controller={controller} />
        </aside>
        <div class="composer-main">
          {view.value === "environments" ? (
            <EnvironmentsPanel controller={controller} />
          ) : (
            <>
              <div class="composer-tabs" role="group" aria-label="Open requests">
                {tabs.map((t) => (
                  <div key={t.id} class={t.id === active?.id ? "composer-tab selected" : "composer-tab"} data-tab-id={t.id} data-saved={t.savedId ?? ""}>
                    <button
                      type="button"
                      name="open-tab"
                      aria-current={t.id === active?.id ? "page" : undefined}
                      onClick={() => controller.select(t.id)}
                      onAuxClick={(e) => e.button === 1 && close(t)}
                    >
                      <span class="composer-tab-title">{t.title}</span>
                      {controller.results.value.get(t.id)?.state === "sending" && <span class="composer-tab-busy" aria-label="sending" />}
                    </button>
                    <button type="button" name="close-tab" aria-label={`Close ${t.title}`} onClick={() => close(t)}>
                      ×
                    </button>
                  </div>
                ))}
              </div>
              {active ? (
                <>
                  <RequestEditor key={active.id} controller={controller} tab={active} />
                  <ResponseView result={controller.results.value.get(active.id)} />
                </>
              ) : (
                <EmptyState title="No request open" next="Start a new request, paste a cURL command, or open a saved one from the list." />
              )}
            </>
          )}
        </div>
      </div>
      {closing && (
        <ConfirmDialog
          title="Close this request?"
          message={`${closing.title} is not saved and is lost when its tab closes.`}
          action="Close request"
          onConfirm={() => {
            controller.closeTab(closing.id);
            setClosing(null);
          }}
          onCancel={() => setClosing(null)}
        />
      )}
    </section>
  );
}
