import "./scripts.css";

import { useEffect, useRef, useState } from "preact/hooks";

import { failureText, showFailure } from "../app/failures";
import { useServices } from "../app/services";
import { CodeEditor } from "../components/CodeEditor";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Field, Form } from "../components/Form";
import { Tabs } from "../components/Tabs";
import { CallFailure } from "../ipc";
import { ConsolePanel, SharedStatePanel, TestRunPanel } from "./panels";
import { limitNotes, PHASE_TITLES, type ScriptPhase, STARTER_CODE, type UserScript } from "./scriptModel";

interface Draft {
  id: string | null;
  createdAt: string | null;
  name: string;
  description: string;
  enabled: boolean;
  priority: string;
  phase: ScriptPhase;
  code: string;
}

function newDraft(): Draft {
  return { id: null, createdAt: null, name: "", description: "", enabled: true, priority: "0", phase: "request", code: STARTER_CODE };
}

function draftOf(script: UserScript): Draft {
  return { ...script, description: script.description ?? "", priority: String(script.priority) };
}

function checkPriority(text: string): string | null {
  const t = text.trim();
  return /^\d+$/.test(t) && Number(t) <= 4294967295 ? null : "the priority is a whole number from 0 to 4294967295";
}

// The record the editor holds now; an unsaved script gets an id for the test run only.
function recordOf(draft: Draft): UserScript | { error: string } {
  const check = checkPriority(draft.priority);
  if (check) return { error: check };
  const now = new Date().toISOString();
  return {
    id: draft.id ?? crypto.randomUUID(),
    name: draft.name,
    description: draft.description === "" ? null : draft.description,
    enabled: draft.enabled,
    priority: Number(draft.priority.trim()),
    phase: draft.phase,
    code: draft.code,
    createdAt: draft.createdAt ?? now,
    updatedAt: now,
  };
}

type Listed = { state: "loading" } | { state: "failed"; text: string } | { state: "ready"; scripts: UserScript[] };

const tab = { value: "test" };

export function ScriptsScreen() {
  const { ipc } = useServices();
  const [listed, setListed] = useState<Listed>({ state: "loading" });
  const [draft, setDraft] = useState<Draft>(newDraft);
  // A new form for each script opened, so a refusal shown for one is not shown for the next.
  const [opened, setOpened] = useState(0);
  const [deleting, setDeleting] = useState<UserScript | null>(null);
  const [selectedTab, setSelectedTab] = useState(tab.value);
  const [said, setSaid] = useState<string | null>(null);
  const screen = useRef<HTMLElement>(null);

  // Ctrl+S saves the script and Ctrl+Enter runs the test, from anywhere on the screen; taken on
  // the way down, so the code editor does not also act on them.
  const onKeyDown = (event: KeyboardEvent) => {
    if (!event.ctrlKey || event.altKey || event.shiftKey) return;
    const root = screen.current;
    if (event.key === "s") {
      event.preventDefault();
      event.stopPropagation();
      root?.querySelector<HTMLFormElement>("form[name=script]")?.requestSubmit();
    } else if (event.key === "Enter") {
      const run = root?.querySelector<HTMLButtonElement>("button[name=run-test]");
      if (run && !run.disabled) {
        event.preventDefault();
        event.stopPropagation();
        run.click();
      }
    }
  };

  const load = async () => {
    try {
      setListed({ state: "ready", scripts: await ipc.invoke<UserScript[]>("list_scripts") });
    } catch (error) {
      setListed({ state: "failed", text: failureText(error) });
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const open = (next: Draft) => {
    setDraft(next);
    setOpened((n) => n + 1);
    setSaid(null);
  };
  const update = (fields: Partial<Draft>) => setDraft((d) => ({ ...d, ...fields }));

  const save = async () => {
    const record = recordOf(draft);
    if ("error" in record) throw new CallFailure(record.error);
    const saved = await ipc.invoke<UserScript>("save_script", { script: record });
    setDraft(draftOf(saved));
    setSaid(`Saved “${saved.name}”${saved.enabled ? "; it runs on the next exchange" : "; it is off"}.`);
    await load();
  };

  const toggle = async (script: UserScript) => {
    try {
      const stored = await ipc.invoke<UserScript>("set_script_enabled", { scriptId: script.id, enabled: !script.enabled });
      if (draft.id === stored.id) update({ enabled: stored.enabled });
    } catch (error) {
      showFailure(error);
    }
    await load();
  };

  const remove = async (script: UserScript) => {
    setDeleting(null);
    try {
      await ipc.invoke("delete_script", { scriptId: script.id });
      if (draft.id === script.id) open(newDraft());
    } catch (error) {
      showFailure(error);
    }
    await load();
  };

  const scripts = listed.state === "ready" ? listed.scripts : [];
  const notes = limitNotes(draft.name, draft.code);

  return (
    <section ref={screen} class="screen scripts-screen" data-screen="scripts" aria-labelledby="screen-scripts" onKeyDownCapture={onKeyDown}>
      <header class="scripts-head">
        <h1 id="screen-scripts">Scripts</h1>
        <span class="scripts-quiet">
          Enabled scripts run on every exchange, lowest priority first, then by name; each run is stopped at 100,000 loop
          iterations or 64 nested calls. Ctrl+S saves, Ctrl+Enter runs the test.
        </span>
        <span class="spacer" />
        <button type="button" name="add-script" class="primary" onClick={() => open(newDraft())}>
          New script
        </button>
      </header>
      <div class="scripts-body">
        <aside class="scripts-list-pane" aria-label="Scripts">
          {listed.state === "loading" && <p class="scripts-quiet">Reading the scripts…</p>}
          {listed.state === "failed" && (
            <div>
              <p>The scripts could not be read: {listed.text}</p>
              <button type="button" name="retry-scripts" onClick={() => void load()}>
                Try again
              </button>
            </div>
          )}
          {listed.state === "ready" && scripts.length === 0 && <EmptyState title="No scripts" next="Write one in the editor and save it; it runs once it is enabled." />}
          {scripts.length > 0 && (
            <ul class="scripts-list">
              {scripts.map((s) => (
                <li
                  key={s.id}
                  class={`scripts-row${s.id === draft.id ? " open" : ""}${s.enabled ? "" : " off"}`}
                  data-id={s.id}
                  data-name={s.name}
                  data-enabled={String(s.enabled)}
                >
                  <input type="checkbox" role="switch" name="script-switch" aria-label={`Enabled: ${s.name}`} checked={s.enabled} onChange={() => void toggle(s)} />
                  <button type="button" class="scripts-open" name="open-script" onClick={() => open(draftOf(s))}>
                    <span class="scripts-name">{s.name}</span>
                    <span class="scripts-meta mono">
                      {PHASE_TITLES[s.phase].toLowerCase()} · {s.priority}
                    </span>
                  </button>
                  <button type="button" name="delete-script" class="danger" aria-label={`Delete ${s.name}`} onClick={() => setDeleting(s)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
        </aside>
        <div class="scripts-work">
          <section class="scripts-editor" aria-label={draft.id ? "Edit script" : "New script"} data-id={draft.id ?? ""}>
            <Form key={opened} name="script" label="Script" submitLabel="Save script" onSubmit={save}>
              <div class="scripts-inline">
                <Field label="Name" name="script-name" value={draft.name} onInput={(name) => update({ name })} hint={notes.name ?? undefined} />
                <Field label="Priority" name="script-priority" value={draft.priority} validate={checkPriority} onInput={(priority) => update({ priority })} />
                <label class="scripts-line">
                  <span>Runs on</span>
                  <select name="script-phase" value={draft.phase} onChange={(e) => update({ phase: (e.currentTarget as HTMLSelectElement).value as ScriptPhase })}>
                    {(Object.keys(PHASE_TITLES) as ScriptPhase[]).map((p) => (
                      <option key={p} value={p}>
                        {PHASE_TITLES[p]}
                      </option>
                    ))}
                  </select>
                </label>
                <label class="scripts-check">
                  <input type="checkbox" name="script-enabled" checked={draft.enabled} onChange={(e) => update({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
                  Enabled
                </label>
              </div>
              <Field label="Description" name="script-description" value={draft.description} onInput={(description) => update({ description })} />
              <CodeEditor key={opened} name="script-code" label="Script code" language="javascript" value={draft.code} onChange={(code) => update({ code })} minHeight={220} />
              {notes.code && <p class="scripts-limit">{notes.code}</p>}
              {said && (
                <p class="scripts-said" role="status">
                  {said}
                </p>
              )}
            </Form>
          </section>
          <Tabs
            label="Script tools"
            selected={selectedTab}
            onSelect={(id) => {
              tab.value = id;
              setSelectedTab(id);
            }}
            tabs={[
              { id: "test", title: "Test run", panel: () => <TestRunPanel script={() => recordOf(draft)} /> },
              { id: "console", title: "Console", panel: () => <ConsolePanel /> },
              { id: "shared", title: "Shared state", panel: () => <SharedStatePanel /> },
            ]}
          />
        </div>
      </div>
      {deleting && (
        <ConfirmDialog
          title="Delete script"
          message={`“${deleting.name}” is removed and stops running on traffic. This cannot be undone.`}
          action="Delete script"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </section>
  );
}
