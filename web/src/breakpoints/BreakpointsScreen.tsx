import "./breakpoints.css";

import { useEffect, useState } from "preact/hooks";

import { formFailureText, showFailure } from "../app/failures";
import { route } from "../app/route";
import { useServices } from "../app/services";
import { EmptyState } from "../components/EmptyState";
import { Choice, Field, Form } from "../components/Form";
import { Countdown } from "../components/RelativeTime";
import { RuleList } from "../components/RuleList";
import { Notice } from "../components/Notice";
import { CommandFailure } from "../ipc";
import {
  type BreakpointDecision,
  type BreakpointPhase,
  type BreakpointRule,
  decisionOf,
  type Edits,
  editsOf,
  type PausedBreakpoint,
  pauseDeadline,
  statusProblem,
} from "./model";

const PHASES = [
  { value: "request", label: "Request, before it goes upstream" },
  { value: "response", label: "Response, before it reaches the client" },
] as const;

function PausedList({
  paused,
  selected,
  onSelect,
}: {
  paused: PausedBreakpoint[];
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const move = (event: KeyboardEvent, index: number) => {
    const next = event.key === "ArrowDown" ? index + 1 : event.key === "ArrowUp" ? index - 1 : -1;
    if (next < 0 || next >= paused.length) return;
    event.preventDefault();
    onSelect(paused[next]!.id);
    (event.currentTarget as HTMLElement).parentElement?.children[next]?.querySelector<HTMLElement>("button")?.focus();
  };
  return (
    <table class="breakpoints-paused" aria-label="Paused messages">
      <thead>
        <tr>
          <th scope="col">Phase</th>
          <th scope="col">Method</th>
          <th scope="col">URL</th>
          <th scope="col">Status</th>
          <th scope="col">Time left</th>
        </tr>
      </thead>
      <tbody>
        {paused.map((p, index) => (
          <tr
            key={p.id}
            data-paused={p.id}
            aria-selected={p.id === selected}
            class={p.id === selected ? "selected" : undefined}
            onClick={() => onSelect(p.id)}
            onKeyDown={(e) => move(e, index)}
          >
            <td>
              <button type="button" class="breakpoints-pick" name="paused-open" onClick={() => onSelect(p.id)}>
                {p.phase}
              </button>
            </td>
            <td class="mono">{p.method}</td>
            <td class="mono breakpoints-url" title={p.url}>
              {p.url}
            </td>
            <td class="mono">{p.statusCode ?? ""}</td>
            <td>
              <Countdown until={pauseDeadline(p)} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Editor({
  paused,
  onDecide,
}: {
  paused: PausedBreakpoint;
  onDecide: (decision: BreakpointDecision) => Promise<string | null>;
}) {
  const [edits, setEdits] = useState<Edits>(() => editsOf(paused));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const response = paused.phase === "response";
  const set = (change: Partial<Edits>) => setEdits({ ...edits, ...change });
  const setHeader = (index: number, change: Partial<Edits["headers"][number]>) =>
    set({ headers: edits.headers.map((h, i) => (i === index ? { ...h, ...change } : h)) });
  const statusError = response && edits.status.trim() !== String(paused.statusCode) ? statusProblem(edits.status) : null;

  const decide = async (decision: BreakpointDecision) => {
    if (busy) return;
    setBusy(true);
    setError(await onDecide(decision));
    setBusy(false);
  };

  return (
    <section class="breakpoints-editor" data-editor={paused.id} aria-label="Paused message">
      <h3>
        {response ? "Response" : "Request"} paused <Countdown until={pauseDeadline(paused)} /> left
      </h3>
      <p class="breakpoints-explain">
        Resume sends only the parts you changed; without a decision it goes on unchanged when the time is up.
      </p>
      {response ? (
        <>
          <p class="mono breakpoints-line">
            {paused.method} {paused.url}
          </p>
          <label class="breakpoints-field">
            Status
            <input
              name="edit-status"
              class="mono"
              inputMode="numeric"
              value={edits.status}
              aria-invalid={statusError ? "true" : undefined}
              onInput={(e) => set({ status: (e.currentTarget as HTMLInputElement).value })}
            />
          </label>
          {statusError && <p class="field-error">{statusError}</p>}
        </>
      ) : (
        <div class="breakpoints-line-edit">
          <label class="breakpoints-field">
            Method
            <input
              name="edit-method"
              class="mono"
              value={edits.method}
              onInput={(e) => set({ method: (e.currentTarget as HTMLInputElement).value })}
            />
          </label>
          <label class="breakpoints-field breakpoints-grow">
            URL
            <input
              name="edit-url"
              class="mono"
              value={edits.url}
              onInput={(e) => set({ url: (e.currentTarget as HTMLInputElement).value })}
            />
          </label>
        </div>
      )}

      <fieldset class="breakpoints-headers">
        <legend>Headers</legend>
        {edits.headers.length === 0 && <p class="breakpoints-explain">No headers.</p>}
        {edits.headers.map((h, i) => (
          <div class="breakpoints-header" key={i}>
            <input
              name="header-name"
              class="mono"
              aria-label="Header name"
              value={h.name}
              onInput={(e) => setHeader(i, { name: (e.currentTarget as HTMLInputElement).value })}
            />
            <input
              name="header-value"
              class="mono"
              aria-label={`Value of ${h.name || "header"}`}
              value={h.value}
              onInput={(e) => setHeader(i, { value: (e.currentTarget as HTMLInputElement).value })}
            />
            <button
              type="button"
              name="header-remove"
              aria-label={`Remove ${h.name || "header"}`}
              onClick={() => set({ headers: edits.headers.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <button type="button" name="header-add" onClick={() => set({ headers: [...edits.headers, { name: "", value: "" }] })}>
          Add header
        </button>
      </fieldset>

      {paused.body === null ? (
        <p class="breakpoints-explain" data-body="absent">
          No text body was held (there is none, or it is not text), so there is nothing to edit; the body goes on as it is.
        </p>
      ) : (
        <label class="breakpoints-field">
          Body
          <textarea
            name="edit-body"
            class="mono breakpoints-body"
            rows={8}
            spellcheck={false}
            value={edits.body}
            onInput={(e) => set({ body: (e.currentTarget as HTMLTextAreaElement).value })}
          />
        </label>
      )}

      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <div class="breakpoints-actions">
        <button
          type="button"
          name="resume"
          class="primary"
          disabled={busy || statusError !== null}
          onClick={() => void decide(decisionOf(paused, edits))}
        >
          Resume
        </button>
        <button type="button" name="resume-unchanged" disabled={busy} onClick={() => void decide({ abort: false })}>
          Resume unchanged
        </button>
        <button type="button" name="abort" class="danger" disabled={busy} onClick={() => void decide({ abort: true })}>
          Abort
        </button>
      </div>
    </section>
  );
}

interface Draft {
  rule: BreakpointRule | null;
  name: string;
  phase: BreakpointPhase;
  urlContains: string;
  method: string;
}

const blank: Draft = { rule: null, name: "", phase: "request", urlContains: "", method: "" };

function draftOf(rule: BreakpointRule): Draft {
  return { rule, name: rule.name, phase: rule.phase, urlContains: rule.urlContains, method: rule.method ?? "" };
}

function RuleForm({ draft, onChange, onSave }: { draft: Draft; onChange: (d: Draft) => void; onSave: () => Promise<unknown> }) {
  return (
    <Form
      name="breakpoint-rule"
      label={draft.rule ? "Edit breakpoint rule" : "New breakpoint rule"}
      submitLabel={draft.rule ? "Save rule" : "Add rule"}
      class="breakpoints-form"
      onSubmit={onSave}
    >
      <h3>{draft.rule ? `Edit “${draft.rule.name}”` : "New rule"}</h3>
      <Field
        label="Name"
        name="name"
        value={draft.name}
        onInput={(name) => onChange({ ...draft, name })}
        validate={(v) => (v.trim() ? null : "Give the rule a name.")}
      />
      <Choice label="Pause" name="phase" value={draft.phase} options={PHASES} onChange={(phase) => onChange({ ...draft, phase })} />
      <Field
        label="URL contains"
        name="urlContains"
        value={draft.urlContains}
        placeholder="/api/orders"
        onInput={(urlContains) => onChange({ ...draft, urlContains })}
        validate={(v) => (v.trim() ? null : "Say which URLs pause: a text the URL contains.")}
      />
      <Field
        label="Method"
        name="method"
        value={draft.method}
        placeholder="any"
        hint="Leave empty to pause every method."
        onInput={(method) => onChange({ ...draft, method })}
      />
      {draft.rule && (
        <button type="button" name="rule-cancel" onClick={() => onChange(blank)}>
          Cancel edit
        </button>
      )}
    </Form>
  );
}

export function BreakpointsScreen() {
  const { store, waiting, shortcuts } = useServices();
  const invoke = store.invoke;
  const paused = waiting.paused.value;

  useEffect(() => {
    const shown = () => route.value === "breakpoints" && waiting.paused.value.length > 0;
    const press = (name: string) => () =>
      document.querySelector<HTMLButtonElement>(`[data-screen=breakpoints] [data-editor] button[name=${name}]`)?.click();
    return shortcuts.add([
      { keys: ["Ctrl+Enter"], title: "Resume the open paused message with its edits", enabled: shown, run: press("resume") },
      { keys: ["Ctrl+Shift+Enter"], title: "Resume the open paused message unchanged", enabled: shown, run: press("resume-unchanged") },
    ]);
  }, []);
  const [selected, setSelected] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [rules, setRules] = useState<BreakpointRule[] | null>(null);
  const [draft, setDraft] = useState<Draft>(blank);
  // A new form after each save, so that the emptied fields do not show as missed.
  const [forms, setForms] = useState(0);

  // The oldest paused message is open unless the user picked another that still waits.
  const current = paused.find((p) => p.id === selected) ?? paused[0] ?? null;

  const loadRules = async () => {
    try {
      setRules(await invoke<BreakpointRule[]>("list_breakpoint_rules"));
    } catch (error) {
      showFailure(error);
    }
  };
  useEffect(() => {
    void loadRules();
  }, []);

  // The decided message's buttons are gone with it: the keyboard goes on at the next one.
  const focusNext = () =>
    requestAnimationFrame(() => {
      if (document.activeElement && document.activeElement !== document.body) return;
      document.querySelector<HTMLElement>("[data-screen=breakpoints] [data-editor] button[name=resume]")?.focus();
    });

  const decide = async (target: PausedBreakpoint, decision: BreakpointDecision): Promise<string | null> => {
    try {
      await invoke("resolve_breakpoint", { breakpointId: target.id, decision });
      setNotice(null);
      waiting.drop("breakpoints", target.id);
      focusNext();
      return null;
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "breakpoint") {
        // Timed out, decided elsewhere or its client went away: it is gone, and the text says so.
        setNotice(error.message);
        waiting.drop("breakpoints", target.id);
        focusNext();
        return null;
      }
      const text = formFailureText(error);
      if (text === null) showFailure(error);
      return text;
    }
  };

  const save = async () => {
    const now = new Date().toISOString();
    const method = draft.method.trim();
    const rule: BreakpointRule = {
      id: draft.rule?.id ?? crypto.randomUUID(),
      name: draft.name,
      enabled: draft.rule?.enabled ?? true,
      phase: draft.phase,
      urlContains: draft.urlContains,
      method: method === "" ? null : method,
      createdAt: draft.rule?.createdAt ?? now,
      updatedAt: now,
    };
    await invoke("save_breakpoint_rule", { rule });
    setDraft(blank);
    setForms((n) => n + 1);
    await loadRules();
  };

  const act = async (command: string, args: object) => {
    try {
      await invoke(command, args);
    } catch (error) {
      showFailure(error);
    }
    await loadRules();
  };

  return (
    <section class="screen breakpoints" data-screen="breakpoints" aria-labelledby="screen-breakpoints">
      <h1 id="screen-breakpoints">Breakpoints</h1>
      <p class="breakpoints-explain">
        A request or response that matches an enabled rule stops here until you resume or abort it, for two minutes at most.
      </p>

      <h2>
        Paused <span class="breakpoints-count">{paused.length}</span>
      </h2>
      {notice && (
        <Notice text={notice} onDismiss={() => setNotice(null)} />
      )}
      {paused.length === 0 ? (
        <EmptyState next="Nothing is paused: a message that matches an enabled rule below appears here at once." />
      ) : (
        <div class="breakpoints-waiting">
          <PausedList paused={paused} selected={current?.id ?? null} onSelect={setSelected} />
          {current && <Editor key={current.id} paused={current} onDecide={(d) => decide(current, d)} />}
        </div>
      )}

      <h2>Rules</h2>
      <RuleList
        label="Breakpoint rules"
        rules={rules}
        empty="No breakpoint rules: add one below to pause the messages whose URL contains a text."
        columns={[
          { title: "Phase", cell: (r) => r.phase },
          { title: "URL contains", cell: (r) => <span class="mono">{r.urlContains}</span> },
          { title: "Method", cell: (r) => r.method ?? "any" },
        ]}
        onEnable={(r, enabled) => void act("set_breakpoint_enabled", { breakpointId: r.id, enabled })}
        onEdit={(r) => setDraft(draftOf(r))}
        onDelete={(r) => void act("delete_breakpoint_rule", { breakpointId: r.id })}
      />
      <RuleForm key={`${forms}:${draft.rule?.id ?? ""}`} draft={draft} onChange={setDraft} onSave={save} />
    </section>
  );
}
