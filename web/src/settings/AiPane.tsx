// The AI provider. The API key is write-only: it is sent only when the user typed a new one, and
// the field is emptied as soon as the save answered, so the page holds no key afterwards.

import { useEffect, useState } from "preact/hooks";

import { useServices } from "../app/services";
import { CheckField, Choice, Field, Form } from "../components/Form";
import { answerText } from "./action";

export interface AiProvider {
  kind: string;
  displayName: string;
  baseUrl: string;
  model: string;
  credentialId: string | null;
  localOnly: boolean;
}

export interface AiSettingsView {
  provider: AiProvider;
  externalConsent: boolean;
  analyzeBodies: boolean;
  hasApiKey: boolean;
  requiresApiKey: boolean;
}

const KINDS = [
  { value: "ollama", label: "Ollama (local)" },
  { value: "openAiCompatible", label: "OpenAI-compatible" },
  { value: "openRouter", label: "OpenRouter" },
  { value: "gemini", label: "Gemini" },
  { value: "anthropic", label: "Anthropic" },
];

interface Draft {
  kind: string;
  displayName: string;
  baseUrl: string;
  model: string;
  localOnly: boolean;
  externalConsent: boolean;
  analyzeBodies: boolean;
}

function draftOf(view: AiSettingsView): Draft {
  const { kind, displayName, baseUrl, model, localOnly } = view.provider;
  return { kind, displayName, baseUrl, model, localOnly, externalConsent: view.externalConsent, analyzeBodies: view.analyzeBodies };
}

// The save's argument: `apiKey` only when one was typed, so the stored key stays otherwise.
export function saveInput(draft: Draft, typedKey: string, forget = false): Record<string, unknown> {
  const { externalConsent, analyzeBodies, ...provider } = draft;
  const input: Record<string, unknown> = { provider, externalConsent, analyzeBodies };
  if (forget) input.apiKey = "";
  else if (typedKey.trim() !== "") input.apiKey = typedKey;
  return input;
}

function keyState(view: AiSettingsView): string {
  if (view.hasApiKey) return "An API key is stored in the desktop keyring.";
  if (view.requiresApiKey) return "This provider needs an API key, and none is stored.";
  return "This provider needs no API key.";
}

export function AiPane() {
  const { ipc } = useServices();
  const [view, setView] = useState<AiSettingsView | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [key, setKey] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    let live = true;
    ipc.invoke<AiSettingsView>("get_ai_settings").then(
      (v) => {
        if (!live) return;
        setView(v);
        setDraft(draftOf(v));
      },
      (e) => live && setProblem(answerText(e)),
    );
    return () => {
      live = false;
    };
  }, [ipc]);

  const save = async (forget = false) => {
    if (!draft) return;
    setSaved(false);
    const input = saveInput(draft, key, forget);
    try {
      const answer = await ipc.invoke<AiSettingsView>("save_ai_settings", { input });
      setView(answer);
      setDraft(draftOf(answer));
      setSaved(true);
    } finally {
      // Kept or not, the key leaves the page once the save answered.
      setKey("");
    }
  };

  if (!view || !draft) {
    return (
      <div class="settings-pane" data-pane="ai">
        <h2>AI provider</h2>
        <p class="settings-note">{problem ?? "The AI provider's settings are being read."}</p>
      </div>
    );
  }
  const set = <K extends keyof Draft>(k: K) => (v: Draft[K]) => setDraft({ ...draft, [k]: v });
  return (
    <div class="settings-pane" data-pane="ai">
      <h2>AI provider</h2>
      <p class="settings-note" data-field="key-state" data-has-key={view.hasApiKey ? "true" : "false"}>
        {keyState(view)}
      </p>
      <Form
        onSubmit={() => save()}
        submitLabel="Save"
        label="AI provider settings"
        name="settings-ai"
        codes={["ai_key"]}
        class="settings-form"
        actions={
          <>
            {saved && (
              <span class="settings-saved" role="status">
                Saved.
              </span>
            )}
            {view.hasApiKey && (
              <button type="button" name="forget-api-key" onClick={() => void save(true).catch((e) => setProblem(answerText(e)))}>
                Forget the stored key
              </button>
            )}
          </>
        }
      >
        <Choice label="Provider" name="kind" value={draft.kind} options={KINDS} onChange={set("kind")} />
        <Field label="Display name" name="displayName" value={draft.displayName} onInput={set("displayName")} />
        <Field label="Base URL" name="baseUrl" value={draft.baseUrl} onInput={set("baseUrl")} />
        <Field label="Model" name="model" value={draft.model} onInput={set("model")} />
        <CheckField
          label="Runs on this machine"
          name="localOnly"
          checked={draft.localOnly}
          onChange={set("localOnly")}
          hint="A local provider's base URL must name a loopback host."
        />
        <Field
          label="API key"
          name="apiKey"
          type="password"
          autocomplete="off"
          value={key}
          onInput={setKey}
          placeholder={view.hasApiKey ? "Stored; type a new one to replace it" : "None stored"}
          hint="Kept in the desktop keyring, never shown again. Leave it empty to keep the stored key."
        />
        <CheckField
          label="Allow sending exchanges to a provider that is not local"
          name="externalConsent"
          checked={draft.externalConsent}
          onChange={set("externalConsent")}
        />
        <CheckField
          label="Include request and response bodies"
          name="analyzeBodies"
          checked={draft.analyzeBodies}
          onChange={set("analyzeBodies")}
        />
      </Form>
      {problem !== null && (
        <p class="settings-problem" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}
