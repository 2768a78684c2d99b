// The rule editor: every condition and action kind with its own fields, as typed. A save the core
// refuses shows its message at the form and keeps every edit; nothing is half-saved.

import { useState } from "preact/hooks";

import { Field, Form } from "../components/Form";
import { CallFailure } from "../ipc";
import {
  ACTION_TITLES,
  type ActionDraft,
  type ActionType,
  actionDraft,
  actionField,
  checkMilliseconds,
  checkPort,
  checkPriority,
  checkStatus,
  CONDITION_TITLES,
  type ConditionDraft,
  type ConditionType,
  conditionDraft,
  conditionField,
  type ProxyRule,
  type RuleDraft,
  type RuleHeader,
  ruleFromDraft,
} from "./ruleForm";

const NAME_LIMIT = 160;

function replaced<T>(list: readonly T[], index: number, item: T): T[] {
  return list.map((old, i) => (i === index ? item : old));
}

function without<T>(list: readonly T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

function Select<T extends string>({
  label,
  name,
  value,
  titles,
  onChange,
}: {
  label: string;
  name: string;
  value: T;
  titles: Record<T, string>;
  onChange: (value: T) => void;
}) {
  return (
    <label class="rules-select">
      <span class="visually-hidden">{label}</span>
      <select name={name} value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value as T)}>
        {(Object.keys(titles) as T[]).map((key) => (
          <option key={key} value={key}>
            {titles[key]}
          </option>
        ))}
      </select>
    </label>
  );
}

function Check({ label, name, checked, onChange }: { label: string; name: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="rules-check">
      <input type="checkbox" name={name} checked={checked} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      {label}
    </label>
  );
}

function Headers({ field, headers, onChange }: { field: string; headers: RuleHeader[]; onChange: (headers: RuleHeader[]) => void }) {
  return (
    <fieldset class="rules-headers">
      <legend>Headers, in order (a name may repeat)</legend>
      {headers.length === 0 && <p class="rules-hint">No headers besides the content type and length the proxy sets.</p>}
      {headers.map((h, j) => (
        <div class="rules-header-row" key={j}>
          <input
            name={`${field}-header-${j}-name`}
            aria-label={`Header ${j + 1} name`}
            placeholder="Name"
            value={h.name}
            onInput={(e) => onChange(replaced(headers, j, { ...h, name: (e.currentTarget as HTMLInputElement).value }))}
          />
          <input
            name={`${field}-header-${j}-value`}
            aria-label={`Header ${j + 1} value`}
            placeholder="Value"
            value={h.value}
            onInput={(e) => onChange(replaced(headers, j, { ...h, value: (e.currentTarget as HTMLInputElement).value }))}
          />
          <button type="button" name={`${field}-header-${j}-remove`} aria-label={`Remove header ${j + 1}`} onClick={() => onChange(without(headers, j))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" name={`${field}-add-header`} onClick={() => onChange([...headers, { name: "", value: "" }])}>
        Add header
      </button>
    </fieldset>
  );
}

function ContentType({ field, action, set }: { field: string; action: ActionDraft; set: (a: Partial<ActionDraft>) => void }) {
  return (
    <div class="rules-inline">
      <Check label="Content type" name={`${field}-has-content-type`} checked={action.hasContentType} onChange={(on) => set({ hasContentType: on })} />
      {action.hasContentType ? (
        <input
          name={`${field}-content-type`}
          aria-label="Content type"
          value={action.contentType}
          onInput={(e) => set({ contentType: (e.currentTarget as HTMLInputElement).value })}
        />
      ) : (
        <span class="rules-hint">
          {action.type === "mapLocal"
            ? "From a Content-Type header above, else from the file's extension."
            : "From a Content-Type header above, else text/plain; charset=utf-8."}
        </span>
      )}
    </div>
  );
}

function ActionFields({ index, action, set }: { index: number; action: ActionDraft; set: (a: Partial<ActionDraft>) => void }) {
  const f = (part: string) => actionField(index, part);
  const prefix = `action-${index}`;
  const text = (label: string, part: keyof ActionDraft & string, extra: { hint?: string; placeholder?: string; validate?: (v: string) => string | null } = {}) => (
    <Field label={label} name={f(part)} value={action[part] as string} onInput={(v) => set({ [part]: v })} {...extra} />
  );
  switch (action.type) {
    case "mapLocal":
      return (
        <>
          {text("File path", "path", {
            placeholder: "/home/me/mocks/items.json",
            hint: "Typed or pasted: an absolute path, or one starting with ~/. The file is read for each request, up to 50 MiB.",
          })}
          {text("Status", "status", { validate: checkStatus })}
          <Headers field={prefix} headers={action.headers} onChange={(headers) => set({ headers })} />
          <ContentType field={prefix} action={action} set={set} />
        </>
      );
    case "mockResponse":
      return (
        <>
          {text("Status", "status", { validate: checkStatus })}
          <Headers field={prefix} headers={action.headers} onChange={(headers) => set({ headers })} />
          <ContentType field={prefix} action={action} set={set} />
          <label class="rules-body-field">
            <span>Body (up to 50 MiB)</span>
            <textarea
              name={f("body")}
              rows={6}
              spellcheck={false}
              value={action.body}
              onInput={(e) => set({ body: (e.currentTarget as HTMLTextAreaElement).value })}
            />
          </label>
        </>
      );
    case "mapRemote":
      return (
        <div class="rules-inline">
          <label class="rules-select">
            <span>Scheme</span>
            <select name={f("scheme")} value={action.scheme} onChange={(e) => set({ scheme: (e.currentTarget as HTMLSelectElement).value })}>
              <option value="http">http</option>
              <option value="https">https</option>
            </select>
          </label>
          {text("Host", "host", { placeholder: "staging.example.test" })}
          {text("Port", "port", { validate: checkPort })}
        </div>
      );
    case "rewriteUrl":
      return text("New URL", "value", { placeholder: "https://other.test/path", hint: "The whole URL; the first URL change among the rules wins." });
    case "rewriteRequestHeader":
    case "rewriteResponseHeader":
      return (
        <div class="rules-inline">
          {text("Header name", "name")}
          <Check label="Remove it" name={f("remove")} checked={action.remove} onChange={(remove) => set({ remove })} />
          {!action.remove && text("Value", "value")}
        </div>
      );
    case "rewriteBody":
      return (
        <div class="rules-inline">
          {text("Find", "find")}
          {text("Replace with", "replace", { hint: "Text bodies only; may be empty." })}
        </div>
      );
    case "delay":
      return text("Milliseconds", "milliseconds", { validate: checkMilliseconds, hint: "Up to 60000; the delays of all matching rules add up, and a wait is at most 60 s." });
    case "block":
      return <p class="rules-hint">The proxy answers 403 and the request goes no further.</p>;
    case "breakpoint":
      return <p class="rules-hint">The request pauses in Breakpoints, whatever the breakpoint rules say.</p>;
  }
}

function ConditionRow({ index, condition, set, remove }: { index: number; condition: ConditionDraft; set: (c: ConditionDraft) => void; remove: () => void }) {
  const f = (part: string) => conditionField(index, part);
  return (
    <div class="rules-condition" data-index={index}>
      <Select<ConditionType>
        label={`Condition ${index + 1} kind`}
        name={f("type")}
        value={condition.type}
        titles={CONDITION_TITLES}
        onChange={(type) => set({ ...condition, type })}
      />
      {condition.type === "headerEquals" && (
        <Field label="Header" name={f("name")} value={condition.name} onInput={(name) => set({ ...condition, name })} />
      )}
      <Field
        label="Value"
        name={f("value")}
        value={condition.value}
        validate={condition.type === "statusEquals" ? checkStatus : undefined}
        onInput={(value) => set({ ...condition, value })}
      />
      <button type="button" name={f("delete")} aria-label={`Remove condition ${index + 1}`} onClick={remove}>
        ×
      </button>
    </div>
  );
}

export function RuleEditor({
  initial,
  note,
  onSave,
  onClose,
}: {
  initial: RuleDraft;
  // A sentence on where the draft came from, when it did not start empty.
  note: string | null;
  onSave: (rule: ProxyRule) => Promise<void>;
  onClose: () => void;
}) {
  const [draft, setDraft] = useState(initial);
  const update = (fields: Partial<RuleDraft>) => setDraft((d) => ({ ...d, ...fields }));
  const setAction = (i: number, fields: Partial<ActionDraft>) =>
    setDraft((d) => ({ ...d, actions: replaced(d.actions, i, { ...d.actions[i]!, ...fields }) }));
  const nameLength = [...draft.name].length;

  const submit = async () => {
    const built = ruleFromDraft(draft, new Date().toISOString(), () => crypto.randomUUID());
    // The fields' own checks ran first; this is their backstop.
    if ("error" in built) throw new CallFailure(built.error);
    await onSave(built.rule);
  };

  return (
    <section
      class="rules-editor"
      aria-label={draft.id ? "Edit rule" : "New rule"}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !(e.target instanceof HTMLSelectElement)) {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <header class="rules-editor-head">
        <h2>{draft.id ? "Edit rule" : "New rule"}</h2>
        <button type="button" name="close-editor" onClick={onClose}>
          Close
        </button>
      </header>
      {note && <p class="rules-editor-note">{note}</p>}
      <Form name="rule" label="Rule" submitLabel="Save rule" onSubmit={submit}>
        <div class="rules-inline">
          <Field
            label="Name"
            name="rule-name"
            value={draft.name}
            onInput={(name) => update({ name })}
            hint={nameLength > NAME_LIMIT - 20 ? `${nameLength} of ${NAME_LIMIT} characters.` : undefined}
          />
          <Field label="Priority (lower runs first)" name="rule-priority" value={draft.priority} validate={checkPriority} onInput={(priority) => update({ priority })} />
          <Check label="Enabled" name="rule-enabled" checked={draft.enabled} onChange={(enabled) => update({ enabled })} />
        </div>
        <Field label="Description" name="rule-description" value={draft.description} onInput={(description) => update({ description })} />
        <fieldset class="rules-group">
          <legend>When all of these hold</legend>
          {draft.conditions.length === 0 && <p class="rules-hint">A rule needs at least one condition.</p>}
          {draft.conditions.map((c, i) => (
            <ConditionRow
              key={i}
              index={i}
              condition={c}
              set={(next) => update({ conditions: replaced(draft.conditions, i, next) })}
              remove={() => update({ conditions: without(draft.conditions, i) })}
            />
          ))}
          <button type="button" name="add-condition" onClick={() => update({ conditions: [...draft.conditions, conditionDraft()] })}>
            Add condition
          </button>
        </fieldset>
        <fieldset class="rules-group">
          <legend>Do these, in order</legend>
          {draft.actions.length === 0 && <p class="rules-hint">A rule needs at least one action.</p>}
          {draft.actions.map((a, i) => (
            <div class="rules-action" key={i} data-index={i} data-type={a.type}>
              <div class="rules-action-head">
                <Select<ActionType>
                  label={`Action ${i + 1} kind`}
                  name={actionField(i, "type")}
                  value={a.type}
                  titles={ACTION_TITLES}
                  onChange={(type) => setAction(i, { type })}
                />
                <button type="button" name={actionField(i, "delete")} aria-label={`Remove action ${i + 1}`} onClick={() => update({ actions: without(draft.actions, i) })}>
                  ×
                </button>
              </div>
              <ActionFields index={i} action={a} set={(fields) => setAction(i, fields)} />
            </div>
          ))}
          <button type="button" name="add-action" onClick={() => update({ actions: [...draft.actions, actionDraft()] })}>
            Add action
          </button>
        </fieldset>
      </Form>
    </section>
  );
}
