// Usage: `<Form onSubmit={() => invoke(…)} submitLabel="Save"><Field label name value onInput
// validate /></Form>`; the caller owns the values, so a failed send keeps every edit.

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
  children,
}: {
  onSubmit: () => Promise<unknown>;
  submitLabel: string;
  label?: string;
  name?: string;
  class?: string;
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
      setError(formFailure(failure));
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
        {children}
        {error !== null && (
          <p id={errorId} class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="form-actions">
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
}: {
  label: string;
  name: string;
  value: string;
  onInput: (value: string) => void;
  // The field's own rule: a message while the value is unusable, else null.
  validate?: (value: string) => string | null;
  placeholder?: string;
  hint?: string;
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
        type="text"
        value={value}
        placeholder={placeholder}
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

// A choice among fixed values, laid out as a field: `<Choice label name value options onChange />`.
export function Choice<T extends string>({
  label,
  name,
  value,
  options,
  onChange,
}: {
  label: string;
  name: string;
  value: T;
  options: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
}) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} name={name} value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value as T)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}
