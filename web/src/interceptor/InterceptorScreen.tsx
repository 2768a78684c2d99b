import "./interceptor.css";

import { useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { useServices } from "../app/services";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Choice, Field, Form } from "../components/Form";
import { Countdown } from "../components/RelativeTime";
import { RuleList } from "../components/RuleList";
import { Notice } from "../components/Notice";
import { CommandFailure } from "../ipc";
import { decision, holdDeadline, type InterceptorAction, type InterceptorRule, type PendingRequest } from "./model";

const ACTIONS = [
  { value: "allow", label: "Allow" },
  { value: "block", label: "Block" },
] as const;

function HeldRow({ request, onDecide }: { request: PendingRequest; onDecide: (allow: boolean, remember: boolean) => Promise<void> }) {
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const decide = async (allow: boolean) => {
    setBusy(true);
    await onDecide(allow, remember);
    setBusy(false);
  };
  return (
    <tr data-held={request.id}>
      <td class="mono">{request.method}</td>
      <td class="mono interceptor-url" title={request.url}>
        {request.url}
      </td>
      <td>{request.client ?? "unknown"}</td>
      <td class="interceptor-agent" title={request.userAgent ?? ""}>
        {request.userAgent ?? "none"}
      </td>
      <td>
        <Countdown until={holdDeadline(request)} />
      </td>
      <td class="interceptor-decide">
        <label class="interceptor-remember">
          <input
            type="checkbox"
            name="remember"
            checked={remember}
            onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)}
          />
          remember for {request.host}
        </label>
        <button type="button" name="allow" class="primary" disabled={busy} onClick={() => void decide(true)}>
          Allow
        </button>
        <button type="button" name="block" class="danger" disabled={busy} onClick={() => void decide(false)}>
          Block
        </button>
      </td>
    </tr>
  );
}

interface Draft {
  rule: InterceptorRule | null;
  name: string;
  action: InterceptorAction;
  hostPattern: string;
  pathPrefix: string;
  method: string;
}

const blank: Draft = { rule: null, name: "", action: "allow", hostPattern: "", pathPrefix: "", method: "" };

function draftOf(rule: InterceptorRule): Draft {
  return {
    rule,
    name: rule.name,
    action: rule.action,
    hostPattern: rule.hostPattern,
    pathPrefix: rule.pathPrefix ?? "",
    method: rule.method ?? "",
  };
}

export function InterceptorScreen() {
  const { store, waiting } = useServices();
  const invoke = store.invoke;
  const state = waiting.interceptorState.value;
  const held = state?.pending ?? [];
  const [notice, setNotice] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [draft, setDraft] = useState<Draft>(blank);
  // A new form after each save, so that the emptied fields start afresh.
  const [forms, setForms] = useState(0);

  const call = async (command: string, args: object) => {
    try {
      await invoke(command, args);
    } catch (error) {
      showFailure(error);
    }
    waiting.refresh("interceptor");
  };

  const setEnabled = async (enabled: boolean) => {
    setAsking(false);
    await call("set_interceptor_enabled", { enabled });
  };

  // The decided row's buttons are gone with it: the keyboard goes on at the next held request.
  const focusNext = () =>
    requestAnimationFrame(() => {
      if (document.activeElement && document.activeElement !== document.body) return;
      document.querySelector<HTMLElement>("[data-screen=interceptor] [data-held] button[name=allow]")?.focus();
    });

  const resolve = async (request: PendingRequest, allow: boolean, remember: boolean) => {
    try {
      await invoke("resolve_interceptor", { interceptorId: request.id, decision: decision(allow, remember) });
      setNotice(null);
      waiting.drop("interceptor", request.id);
      focusNext();
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "interceptor") {
        // Timed out (and so blocked), released or its client went away.
        setNotice(error.message);
        waiting.drop("interceptor", request.id);
        focusNext();
      } else if (error instanceof CommandFailure && error.code === "invalid_argument") {
        // The remembered rule was refused (a host no pattern can name): the request still waits.
        setNotice(error.message);
      } else showFailure(error);
    }
  };

  const save = async () => {
    const now = new Date().toISOString();
    const rule: InterceptorRule = {
      id: draft.rule?.id ?? crypto.randomUUID(),
      name: draft.name,
      enabled: draft.rule?.enabled ?? true,
      action: draft.action,
      hostPattern: draft.hostPattern,
      pathPrefix: draft.pathPrefix === "" ? null : draft.pathPrefix,
      method: draft.method === "" ? null : draft.method,
      createdAt: draft.rule?.createdAt ?? now,
      updatedAt: now,
    };
    // The command trims, lower-cases and checks the rule, and answers why it refuses one.
    await invoke("save_interceptor_rule", { rule });
    setDraft(blank);
    setForms((n) => n + 1);
    waiting.refresh("interceptor");
  };

  const enabled = state?.enabled ?? false;
  return (
    <section class="screen interceptor" data-screen="interceptor" aria-labelledby="screen-interceptor">
      <h1 id="screen-interceptor">Interceptor</h1>
      <div class="interceptor-switch">
        <label>
          <input
            type="checkbox"
            role="switch"
            name="interceptor-enabled"
            checked={enabled}
            disabled={state === null}
            aria-checked={enabled}
            onChange={(e) => {
              const on = (e.currentTarget as HTMLInputElement).checked;
              if (!on && held.length > 0) {
                (e.currentTarget as HTMLInputElement).checked = true;
                setAsking(true);
              } else void setEnabled(on);
            }}
          />
          Hold requests that no rule decides
        </label>
        <p class="interceptor-explain" data-state={state === null ? "loading" : enabled ? "on" : "off"}>
          {state === null
            ? "Reading the interceptor's state…"
            : enabled
              ? "On: every request no enabled rule allows or blocks waits here for your decision, and is blocked after two minutes."
              : "Off: requests go on without being held; rules take effect once it is on."}
        </p>
      </div>

      <h2>
        Held <span class="interceptor-count">{held.length}</span>
      </h2>
      {notice && (
        <Notice text={notice} onDismiss={() => setNotice(null)} />
      )}
      {held.length === 0 ? (
        <EmptyState
          next={enabled ? "Nothing is held: a request that no rule decides appears here at once." : "Nothing is held while the interceptor is off."}
        />
      ) : (
        <table class="interceptor-held" aria-label="Held requests">
          <thead>
            <tr>
              <th scope="col">Method</th>
              <th scope="col">URL</th>
              <th scope="col">Client</th>
              <th scope="col">User agent</th>
              <th scope="col">Time left</th>
              <th scope="col">
                <span class="visually-hidden">Decision</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {held.map((r) => (
              <HeldRow key={r.id} request={r} onDecide={(allow, remember) => resolve(r, allow, remember)} />
            ))}
          </tbody>
        </table>
      )}

      <h2>Rules</h2>
      <RuleList
        label="Interceptor rules"
        rules={state?.rules ?? null}
        empty="No rules: every request waits for a decision while the interceptor is on."
        columns={[
          { title: "Action", cell: (r) => <span data-action={r.action}>{r.action}</span> },
          { title: "Host", cell: (r) => <span class="mono">{r.hostPattern}</span> },
          { title: "Path prefix", cell: (r) => <span class="mono">{r.pathPrefix ?? "any"}</span> },
          { title: "Method", cell: (r) => r.method ?? "any" },
        ]}
        onEnable={(r, on) => void call("set_interceptor_rule_enabled", { interceptorRuleId: r.id, enabled: on })}
        onEdit={(r) => setDraft(draftOf(r))}
        onDelete={(r) => void call("delete_interceptor_rule", { interceptorRuleId: r.id })}
      />
      <Form
        key={`${forms}:${draft.rule?.id ?? ""}`}
        name="interceptor-rule"
        label={draft.rule ? "Edit interceptor rule" : "New interceptor rule"}
        submitLabel={draft.rule ? "Save rule" : "Add rule"}
        class="interceptor-form"
        onSubmit={save}
      >
        <h3>{draft.rule ? `Edit “${draft.rule.name}”` : "New rule"}</h3>
        <Field label="Name" name="name" value={draft.name} onInput={(name) => setDraft({ ...draft, name })} />
        <Choice label="Action" name="action" value={draft.action} options={ACTIONS} onChange={(action) => setDraft({ ...draft, action })} />
        <Field
          label="Host"
          name="hostPattern"
          value={draft.hostPattern}
          placeholder="api.example.com, *.example.com or *"
          onInput={(hostPattern) => setDraft({ ...draft, hostPattern })}
        />
        <Field
          label="Path prefix"
          name="pathPrefix"
          value={draft.pathPrefix}
          placeholder="any"
          hint="Optional; starts with /."
          onInput={(pathPrefix) => setDraft({ ...draft, pathPrefix })}
        />
        <Field
          label="Method"
          name="method"
          value={draft.method}
          placeholder="any"
          onInput={(method) => setDraft({ ...draft, method })}
        />
        {draft.rule && (
          <button type="button" name="rule-cancel" onClick={() => setDraft(blank)}>
            Cancel edit
          </button>
        )}
      </Form>

      {asking && (
        <ConfirmDialog
          title="Turn the interceptor off"
          message={`${held.length === 1 ? "The held request goes" : `All ${held.length} held requests go`} on as if allowed.`}
          action="Turn off and allow"
          onConfirm={() => void setEnabled(false)}
          onCancel={() => setAsking(false)}
        />
      )}
    </section>
  );
}
