// One section of the settings record as a form over the app store's copy: Save sends the whole
// record, and the answer becomes the copy every screen reads. A draft with edits survives a save
// elsewhere; an untouched one follows the copy.

import { useEffect, useRef, useState } from "preact/hooks";

import { useServices } from "../app/services";
import type { AppSettings } from "../app/store";
import { CheckField, Choice, Field, Form, LinesField } from "../components/Form";
import { type Draft, type FieldSpec, fieldProblem, RESTART_SENTENCE, sameDraft, type SectionSpec, toDraft, withSection } from "./record";

const THEMES = [
  { value: "dark", label: "Dark" },
  { value: "light", label: "Light" },
  { value: "system", label: "Follow the system" },
];

function languages(current: string): Array<{ value: string; label: string }> {
  // A stored language other than English is shown as it is, beside the one the interface has.
  const english = { value: "en", label: "English (en)" };
  return current === "en" ? [english] : [english, { value: current, label: current }];
}

function FieldFor({
  field,
  value,
  set,
  locked,
}: {
  field: FieldSpec;
  value: string | boolean;
  set: (value: string | boolean) => void;
  locked: boolean;
}) {
  const name = `${field.key}`;
  const hint = locked ? RESTART_SENTENCE : field.hint;
  switch (field.kind) {
    case "bool":
      return <CheckField label={field.label} name={name} checked={value === true} onChange={set} hint={hint} disabled={locked} />;
    case "lines":
      return <LinesField label={field.label} name={name} value={String(value)} onInput={set} hint={hint} disabled={locked} />;
    case "theme":
      return <Choice label={field.label} name={name} value={String(value)} options={THEMES} onChange={set} hint={hint} />;
    case "language":
      return (
        <Choice label={field.label} name={name} value={String(value)} options={languages(String(value))} onChange={set} hint={hint} />
      );
    default:
      return (
        <Field
          label={field.label}
          name={name}
          value={String(value)}
          onInput={set}
          hint={hint}
          disabled={locked}
          validate={(text) => fieldProblem(field.kind, text)}
        />
      );
  }
}

export function SectionForm({ spec, settings }: { spec: SectionSpec; settings: AppSettings }) {
  const { store } = useServices();
  const running = store.proxy.value?.state === "running";
  const [draft, setDraft] = useState<Draft>(() => toDraft(spec, settings[spec.key]));
  const [saved, setSaved] = useState(false);
  const base = useRef<Draft>(toDraft(spec, settings[spec.key]));

  useEffect(() => {
    const next = toDraft(spec, settings[spec.key]);
    setDraft((shown) => (sameDraft(shown, base.current) ? next : shown));
    base.current = next;
  }, [settings, spec]);

  const save = async () => {
    setSaved(false);
    // The copy the form edits is the store's; the answer replaces it.
    await store.invoke<AppSettings>("save_settings", { settings: withSection(settings, spec, draft) });
    setSaved(true);
  };

  return (
    <Form
      onSubmit={save}
      submitLabel="Save"
      label={`${spec.title} settings`}
      name={`settings-${spec.key}`}
      class="settings-form"
      codes={["configuration"]}
      actions={
        saved ? (
          <span class="settings-saved" role="status">
            Saved.
          </span>
        ) : undefined
      }
    >
      {spec.fields.map((field) => (
        <FieldFor
          key={field.key}
          field={field}
          value={draft[field.key] ?? ""}
          locked={running && field.restart === true}
          set={(value) => {
            setSaved(false);
            setDraft((d) => ({ ...d, [field.key]: value }));
          }}
        />
      ))}
    </Form>
  );
}
