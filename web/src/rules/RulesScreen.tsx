import "./rules.css";

import { useEffect, useRef, useState } from "preact/hooks";

import { failureText, showFailure } from "../app/failures";
import { useServices } from "../app/services";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { type Base64Payload, decodeBase64, type ExchangeDetail } from "../traffic/exchange";
import type { Invoke } from "../ipc";
import { RuleEditor } from "./RuleEditor";
import { draftFromExchange, draftFromRule, emptyDraft, listOrder, type ProxyRule, type RuleDraft, summarize, swappedPriorities } from "./ruleForm";
import { ruleSeed } from "./seed";

type Listed = { state: "loading" } | { state: "failed"; text: string } | { state: "ready"; rules: ProxyRule[] };

interface Editing {
  // A new editor for each opening, so a refusal shown for one draft is not shown for the next.
  key: number;
  draft: RuleDraft;
  note: string | null;
}

// The captured response body as text for a mock, or why it was left out.
async function seedBody(invoke: Invoke, exchange: ExchangeDetail): Promise<{ body: string | null; note: string | null }> {
  const body = exchange.response?.body;
  if (!body) return { body: null, note: null };
  try {
    const payload = await invoke<Base64Payload>("read_exchange_body", { bodyId: body.id });
    const text = new TextDecoder("utf-8", { fatal: true }).decode(decodeBase64(payload.dataBase64));
    return { body: text, note: body.truncated ? "The captured body was cut at the capture limit, so the mock's body is the captured part." : null };
  } catch (error) {
    return error instanceof TypeError
      ? { body: null, note: "The captured body is not text, so the mock starts with an empty body." }
      : { body: null, note: `The captured body could not be read (${failureText(error)}), so the mock starts with an empty body.` };
  }
}

let opened = 0;

export function RulesScreen() {
  const { ipc } = useServices();
  const [listed, setListed] = useState<Listed>({ state: "loading" });
  const [editing, setEditing] = useState<Editing | null>(null);
  const [deleting, setDeleting] = useState<ProxyRule | null>(null);
  const [busy, setBusy] = useState(false);
  const [said, setSaid] = useState<string | null>(null);
  const list = useRef<HTMLOListElement>(null);

  const load = async () => {
    try {
      setListed({ state: "ready", rules: await ipc.invoke<ProxyRule[]>("list_rules") });
    } catch (error) {
      setListed({ state: "failed", text: failureText(error) });
    }
  };

  useEffect(() => {
    void load();
  }, []);

  // "New rule from this exchange" lands here.
  const seed = ruleSeed.value;
  useEffect(() => {
    if (!seed) return;
    ruleSeed.value = null;
    void seedBody(ipc.invoke, seed).then(({ body, note }) => {
      const request = seed.request;
      const response = seed.response
        ? { status: seed.response.status, headers: seed.response.headers, contentType: seed.response.contentType }
        : null;
      setEditing({
        key: ++opened,
        draft: draftFromExchange({ method: request.method, host: request.host, path: request.path, response, body }),
        note: [`Started from ${request.method} ${request.host}${request.path}: trim what should not match.`, response ? null : "The exchange has no response (yet), so the mock answers 200 with an empty body.", note]
          .filter(Boolean)
          .join(" "),
      });
    });
  }, [seed]);

  // Every change reloads the list, which is what the running capture applies.
  const run = async (what: () => Promise<unknown>, done: string) => {
    if (busy) return;
    setBusy(true);
    try {
      await what();
      setSaid(done);
    } catch (error) {
      showFailure(error);
    } finally {
      setBusy(false);
      await load();
    }
  };

  const save = async (rule: ProxyRule) => {
    // A refusal is the form's to show; the list is untouched.
    await ipc.invoke("save_rule", { rule });
    setEditing(null);
    setSaid(`Saved “${rule.name}”; it applies to the next request.`);
    await load();
  };

  const rules = listed.state === "ready" ? listOrder(listed.rules) : [];
  const enabledCount = rules.filter((r) => r.enabled).length;

  const move = (index: number, by: -1 | 1) => {
    const moving = rules[index];
    const other = rules[index + by];
    if (!moving || !other || !moving.enabled || !other.enabled) return;
    const [first, second] = by < 0 ? [moving, other] : [other, moving];
    const p = swappedPriorities(first, second);
    const now = new Date().toISOString();
    void run(async () => {
      await ipc.invoke("save_rule", { rule: { ...first, priority: p.moving, updatedAt: now } });
      await ipc.invoke("save_rule", { rule: { ...second, priority: p.other, updatedAt: now } });
    }, `Moved “${moving.name}” ${by < 0 ? "up" : "down"}.`).then(() => {
      list.current?.querySelector<HTMLElement>(`[data-id="${moving.id}"]`)?.focus();
    });
  };

  const duplicate = (rule: ProxyRule) => {
    const now = new Date().toISOString();
    const copy = { ...rule, id: crypto.randomUUID(), name: `${rule.name} copy`, enabled: false, createdAt: now, updatedAt: now };
    void run(() => ipc.invoke("save_rule", { rule: copy }), `Duplicated “${rule.name}”; the copy is off until you switch it on.`);
  };

  const onRowKey = (event: KeyboardEvent, index: number, rule: ProxyRule) => {
    if (event.target !== event.currentTarget) return;
    const rows = [...(list.current?.querySelectorAll<HTMLElement>(".rules-row") ?? [])];
    if (event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      move(index, event.key === "ArrowUp" ? -1 : 1);
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      rows[index + (event.key === "ArrowUp" ? -1 : 1)]?.focus();
    } else if (event.key === "Enter") {
      event.preventDefault();
      setEditing({ key: ++opened, draft: draftFromRule(rule), note: null });
    } else if (event.key === "Delete") {
      event.preventDefault();
      setDeleting(rule);
    } else if (event.key === " ") {
      event.preventDefault();
      void run(() => ipc.invoke("set_rule_enabled", { ruleId: rule.id, enabled: !rule.enabled }), `Switched “${rule.name}” ${rule.enabled ? "off" : "on"}.`);
    }
  };

  return (
    <section class="screen rules-screen" data-screen="rules" aria-labelledby="screen-rules">
      <header class="rules-head">
        <h1 id="screen-rules">Rules</h1>
        {listed.state === "ready" && (
          <span class="rules-count" data-count={rules.length}>
            {rules.length === 0 ? "" : `${enabledCount} of ${rules.length} on`}
          </span>
        )}
        <span class="spacer" />
        <button type="button" name="add-rule" class="primary" onClick={() => setEditing({ key: ++opened, draft: emptyDraft(), note: null })}>
          New rule
        </button>
      </header>
      <p class="rules-lead">
        Rules run top to bottom: lower priority first, then by name. A rule applies when all its conditions hold; a mock, a Map
        Local file or a block answers the request and ends the walk. Changes apply to the next request. Keys on a row: Enter
        edits, Space switches, Alt+↑/↓ moves, Delete deletes.
      </p>
      {said && (
        <p class="rules-said" role="status">
          {said}
        </p>
      )}
      <div class={editing ? "rules-body editing" : "rules-body"}>
        <div class="rules-list-pane">
          {listed.state === "loading" && <p class="rules-state">Reading the rules…</p>}
          {listed.state === "failed" && (
            <div class="rules-state">
              <p>The rules could not be read: {listed.text}</p>
              <button type="button" name="retry-rules" onClick={() => void load()}>
                Try again
              </button>
            </div>
          )}
          {listed.state === "ready" && rules.length === 0 && (
            <EmptyState title="No rules" next="Create one with New rule, or pick an exchange in Traffic and choose New rule from this exchange." />
          )}
          {rules.length > 0 && (
            <ol class="rules-list" ref={list} aria-label="Rules in execution order" data-busy={busy}>
              {rules.map((rule, index) => {
                const summary = summarize(rule);
                const order = rule.enabled ? index + 1 : null;
                return (
                  <li
                    key={rule.id}
                    class={rule.enabled ? "rules-row" : "rules-row off"}
                    data-id={rule.id}
                    data-name={rule.name}
                    data-enabled={String(rule.enabled)}
                    data-priority={rule.priority}
                    tabIndex={0}
                    aria-label={`${rule.name}: ${order !== null ? `place ${order} of ${enabledCount}` : "off"}`}
                    onKeyDown={(e) => onRowKey(e, index, rule)}
                  >
                    <span class="rules-order mono" title={rule.enabled ? "Place in the execution order" : "Switched off: takes no part"}>
                      {order ?? "–"}
                    </span>
                    <label class="rules-switch" title={rule.enabled ? "Switch off" : "Switch on"}>
                      <input
                        type="checkbox"
                        role="switch"
                        name="rule-switch"
                        aria-label={`Enabled: ${rule.name}`}
                        checked={rule.enabled}
                        disabled={busy}
                        onChange={() =>
                          void run(
                            () => ipc.invoke("set_rule_enabled", { ruleId: rule.id, enabled: !rule.enabled }),
                            `Switched “${rule.name}” ${rule.enabled ? "off" : "on"}.`,
                          )
                        }
                      />
                    </label>
                    <span class="rules-priority mono" title="Priority">
                      {rule.priority}
                    </span>
                    <div class="rules-main">
                      <span class="rules-name">{rule.name}</span>
                      <span class="rules-summary mono">
                        <span class="rules-when">{summary.conditions}</span>
                        <span class="rules-arrow"> → </span>
                        <span class="rules-then">{summary.actions}</span>
                      </span>
                      {summary.note && <span class="rules-note">{summary.note}</span>}
                    </div>
                    <div class="rules-row-actions">
                      <button type="button" name="move-up" aria-label={`Move up: ${rule.name}`} disabled={busy || !rule.enabled || index === 0} onClick={() => move(index, -1)}>
                        ↑
                      </button>
                      <button
                        type="button"
                        name="move-down"
                        aria-label={`Move down: ${rule.name}`}
                        disabled={busy || !rule.enabled || !rules[index + 1]?.enabled}
                        onClick={() => move(index, 1)}
                      >
                        ↓
                      </button>
                      <button type="button" name="edit-rule" onClick={() => setEditing({ key: ++opened, draft: draftFromRule(rule), note: null })}>
                        Edit
                      </button>
                      <button type="button" name="duplicate-rule" disabled={busy} onClick={() => duplicate(rule)}>
                        Duplicate
                      </button>
                      <button type="button" name="delete-rule" class="danger" disabled={busy} onClick={() => setDeleting(rule)}>
                        Delete
                      </button>
                    </div>
                  </li>
                );
              })}
            </ol>
          )}
        </div>
        {editing && <RuleEditor key={editing.key} initial={editing.draft} note={editing.note} onSave={save} onClose={() => setEditing(null)} />}
      </div>
      {deleting && (
        <ConfirmDialog
          title="Delete rule"
          message={`“${deleting.name}” is removed and stops applying to traffic. This cannot be undone.`}
          action="Delete rule"
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const rule = deleting;
            setDeleting(null);
            void run(() => ipc.invoke("delete_rule", { ruleId: rule.id }), `Deleted “${rule.name}”.`);
          }}
        />
      )}
    </section>
  );
}
