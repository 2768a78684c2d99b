// The environments: a list to pick from and the editor of the picked one. A secret's value is
// write-only: the editor shows whether one is stored, a typed value replaces it on save, and the
// draft is rebuilt from the save's answer, so the page holds no secret once the save answered.

import { useState } from "preact/hooks";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Form } from "../components/Form";
import type { ComposerController } from "./controller";
import { draftOf, type EnvironmentDraft, type VariableDraft } from "./model";

function VariableRow({ variable, index, onChange, onRemove }: { variable: VariableDraft; index: number; onChange: (v: VariableDraft) => void; onRemove: () => void }) {
  const stored = variable.isSecret && variable.hasValue !== null ? (variable.hasValue ? "set" : "not set") : null;
  return (
    <tr data-key={variable.key} data-secret={variable.isSecret} data-has-value={variable.hasValue ?? ""}>
      <td>
        <input name="variable-key" class="mono" aria-label={`Key ${index + 1}`} value={variable.key} onInput={(e) => onChange({ ...variable, key: e.currentTarget.value })} />
      </td>
      <td>
        {variable.isSecret ? (
          <input
            name="variable-value"
            type="password"
            autoComplete="off"
            aria-label={`Secret value ${index + 1}`}
            placeholder={stored === "set" ? "set; type to replace" : "not set; type a value"}
            value={variable.value}
            onInput={(e) => onChange({ ...variable, value: e.currentTarget.value })}
          />
        ) : (
          <input name="variable-value" class="mono" aria-label={`Value ${index + 1}`} value={variable.value} onInput={(e) => onChange({ ...variable, value: e.currentTarget.value })} />
        )}
      </td>
      <td>
        <label class="composer-inline">
          <input
            type="checkbox"
            name="variable-secret"
            checked={variable.isSecret}
            // Turning a secret plain starts from an empty value: its stored value is never read back.
            onChange={(e) => onChange({ ...variable, isSecret: e.currentTarget.checked, value: "" })}
          />
          <span>Secret</span>
        </label>
      </td>
      <td class="composer-secret-state" data-state={stored ?? ""}>
        {stored}
      </td>
      <td>
        <button type="button" name="variable-remove" aria-label={`Remove ${variable.key || `variable ${index + 1}`}`} onClick={onRemove}>
          ×
        </button>
      </td>
    </tr>
  );
}

function Editor({ controller, initial, onSaved }: { controller: ComposerController; initial: EnvironmentDraft; onSaved: (id: string) => void }) {
  const [draft, setDraft] = useState(initial);
  const set = (i: number, v: VariableDraft) => setDraft({ ...draft, variables: draft.variables.map((x, n) => (n === i ? v : x)) });
  return (
    <Form
      class="composer-environment-editor"
      label={draft.id ? `Environment ${initial.name}` : "New environment"}
      name="environment"
      submitLabel={draft.id ? "Save environment" : "Create environment"}
      onSubmit={async () => {
        const saved = await controller.saveEnvironment(draft);
        // The answer replaces the draft: typed secrets are dropped with it.
        setDraft(draftOf(saved));
        onSaved(saved.environment.id);
      }}
    >
      <label class="composer-inline">
        <span>Name</span>
        <input name="environment-name" value={draft.name} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} />
      </label>
      {draft.variables.length === 0 ? (
        <p class="composer-muted">No variables: add one, then use it in a request as {"{{key}}"}.</p>
      ) : (
        <table class="composer-variables" aria-label="Variables">
          <thead>
            <tr>
              <th>Key</th>
              <th>Value</th>
              <th />
              <th>Stored</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {draft.variables.map((v, i) => (
              <VariableRow key={v.id ?? `new-${i}`} variable={v} index={i} onChange={(next) => set(i, next)} onRemove={() => setDraft({ ...draft, variables: draft.variables.filter((_, n) => n !== i) })} />
            ))}
          </tbody>
        </table>
      )}
      <p class="composer-muted">Keys have 1 to 128 characters, no white space and no braces. Secret values go to the desktop keyring and are never shown again.</p>
      <button type="button" name="variable-add" onClick={() => setDraft({ ...draft, variables: [...draft.variables, { id: null, key: "", value: "", isSecret: false, hasValue: null }] })}>
        Add variable
      </button>
    </Form>
  );
}

export function EnvironmentsPanel({ controller }: { controller: ComposerController }) {
  const environments = controller.environments.value;
  const [picked, setPicked] = useState<string | "new" | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  if (environments === null) return <p class="composer-muted">Reading the environments…</p>;
  const current = picked === "new" ? null : (environments.find((e) => e.environment.id === picked) ?? environments[0] ?? null);
  const shown = picked === "new" ? "new" : (current?.environment.id ?? null);
  const target = environments.find((e) => e.environment.id === deleting);
  return (
    <div class="composer-environments" data-environments={environments.length}>
      <div class="composer-environment-list" role="listbox" aria-label="Environments">
        {environments.map((e) => (
          <button
            key={e.environment.id}
            type="button"
            role="option"
            name="pick-environment"
            data-environment-id={e.environment.id}
            aria-selected={shown === e.environment.id}
            onClick={() => setPicked(e.environment.id)}
          >
            {e.environment.name}
            <span class="composer-muted"> {e.variables.length}</span>
          </button>
        ))}
        <button type="button" name="new-environment" aria-selected={shown === "new"} onClick={() => setPicked("new")}>
          New environment
        </button>
      </div>
      <div class="composer-environment-pane">
        {shown === "new" ? (
          <Editor key="new" controller={controller} initial={{ id: null, name: "", variables: [] }} onSaved={(id) => setPicked(id)} />
        ) : current ? (
          <>
            <Editor key={`${current.environment.id}:${current.environment.updatedAt}`} controller={controller} initial={draftOf(current)} onSaved={(id) => setPicked(id)} />
            <button type="button" name="delete-environment" class="danger" onClick={() => setDeleting(current.environment.id)}>
              Delete environment
            </button>
          </>
        ) : (
          <EmptyState title="No environments" next="Create one to fill {{placeholders}} in requests from its variables." />
        )}
      </div>
      {target && (
        <ConfirmDialog
          title="Delete this environment?"
          message={`${target.environment.name} and its ${target.variables.length} variables are deleted, secrets included.`}
          action="Delete environment"
          onConfirm={() => {
            setDeleting(null);
            setPicked(null);
            void controller.deleteEnvironment(target.environment.id);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
