// Usage: `<Form onSubmit={() => invoke(…)} submitLabel="Save"><Field label name value onInput
// validate /></Form>`; the caller owns the values, so a failed send keeps every edit. `codes` names
// further command codes whose message belongs at the form (shown above its fields), and
// `Choice`, `CheckField` and `LinesField` are the other kinds of field.

import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useId, useRef, useState } from "preact/hooks";

import { formFailure } from "../app/failures";

type Check = () => string | null;

interface FormScope {
  submitted: boolean;
  register(name: string, check: Check): () => void;
}

const Scope = createContext<FormScope | null>(null);

export function Form({
  onSubmit,
  submitLabel,
  label,
  name,
  class: className = "",
  codes,
  actions,
  children,
}: {
  onSubmit: () => Promise<unknown>;
  submitLabel: string;
  label?: string;
  name?: string;
  class?: string;
  codes?: readonly string[];
  // More buttons beside the submit button.
  actions?: ComponentChildren;
  children: ComponentChildren;
}) {
  const checks = useRef(new Map<string, Check>());
  const form = useRef<HTMLFormElement>(null);
  const [submitted, setSubmitted] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();

  const scope: FormScope = {
    submitted,
    register(field, check) {
      checks.current.set(field, check);
      return () => checks.current.delete(field);
    },
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    setSubmitted(true);
    const invalid = [...checks.current].find(([, check]) => check() !== null);
    if (invalid) {
      form.current?.querySelector<HTMLElement>(`[name="${CSS.escape(invalid[0])}"]`)?.focus();
      return;
    }
    setBusy(true);
    try {
      await onSubmit();
      setError(null);
      setSubmitted(false);
    } catch (failure) {
      setError(formFailure(failure, codes));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Scope.Provider value={scope}>
      <form
        ref={form}
        class={`form ${className}`}
        name={name}
        aria-label={label}
        aria-describedby={error ? errorId : undefined}
        aria-busy={busy}
        noValidate
        onSubmit={(e) => void submit(e)}
      >
        {codes && error !== null && (
          <p id={errorId} class="form-error" role="alert">
            {error}
          </p>
        )}
        {children}
        {!codes && error !== null && (
          <p id={errorId} class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="form-actions">
          {actions}
          <button type="submit" class="primary" disabled={busy}>
            {submitLabel}
          </button>
        </div>
      </form>
    </Scope.Provider>
  );
}

export function Field({
  label,
  name,
  value,
  onInput,
  validate,
  placeholder,
  hint,
  disabled,
  type = "text",
  autocomplete,
}: {
  label: string;
  name: string;
  value: string;
  onInput: (value: string) => void;
  // The field's own rule: a message while the value is unusable, else null.
  validate?: (value: string) => string | null;
  placeholder?: string;
  hint?: string;
  disabled?: boolean;
  type?: "text" | "password";
  autocomplete?: string;
}) {
  const scope = useContext(Scope);
  const id = useId();
  const [touched, setTouched] = useState(false);
  const check = () => validate?.(value) ?? null;
  // Registered on every render so that the form checks the value shown now.
  const unregister = scope?.register(name, check);
  useEffect(() => () => unregister?.(), [name]);
  const message = touched || scope?.submitted ? check() : null;
  const described = [hint ? `${id}-hint` : "", message ? `${id}-error` : ""].filter(Boolean).join(" ");
  return (
    <div class={`field${message ? " invalid" : ""}`}>
      <label for={id}>{label}</label>
      <input
        id={id}
        name={name}
        // Preact's typings split inputs by type; both kinds here take the same attributes.
        type={type as "text"}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autocomplete={autocomplete}
        aria-invalid={message ? "true" : undefined}
        aria-describedby={described || undefined}
        onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
        onBlur={() => setTouched(true)}
      />
      {hint && (
        <p id={`${id}-hint`} class="field-hint">
          {hint}
        </p>
      )}
      {message && (
        <p id={`${id}-error`} class="field-error">
          {message}
        </p>
      )}
    </div>
  );
}

function Hint({ id, hint }: { id: string; hint?: string | undefined }) {
  if (!hint) return null;
  return (
    <p id={id} class="field-hint">
      {hint}
    </p>
  );
}

// A choice among fixed values, laid out as a field: `<Choice label name value options onChange />`.
export function Choice<T extends string>({
  label,
  name,
  value,
  options,
  onChange,
  hint,
  disabled,
}: {
  label: string;
  name: string;
  value: T;
  options: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
  hint?: string;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select
        id={id}
        name={name}
        value={value}
        disabled={disabled}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value as T)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <Hint id={`${id}-hint`} hint={hint} />
    </div>
  );
}

export function CheckField({
  label,
  name,
  checked,
  onChange,
  hint,
  disabled,
}: {
  label: string;
  name: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  hint?: string;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="field check-field">
      <label for={id}>
        <input
          id={id}
          name={name}
          type="checkbox"
          checked={checked}
          disabled={disabled}
          aria-describedby={hint ? `${id}-hint` : undefined}
          onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
        />
        {label}
      </label>
      <Hint id={`${id}-hint`} hint={hint} />
    </div>
  );
}

// A list edited one entry per line.
export function LinesField({
  label,
  name,
  value,
  onInput,
  hint,
  disabled,
}: {
  label: string;
  name: string;
  value: string;
  onInput: (value: string) => void;
  hint?: string;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <textarea
        id={id}
        name={name}
        class="mono"
        rows={3}
        spellcheck={false}
        value={value}
        disabled={disabled}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onInput={(e) => onInput((e.currentTarget as HTMLTextAreaElement).value)}
      />
      <Hint id={`${id}-hint`} hint={hint} />
    </div>
  );
}
