import "./settings.css";

import { signal } from "@preact/signals";
import { useRef, useState } from "preact/hooks";

import { useServices } from "../app/services";
import type { AppSettings } from "../app/store";
import { AiPane } from "./AiPane";
import { useActions } from "./action";
import { CertificatesPane } from "./CertificatesPane";
import { DevicesPane } from "./DevicesPane";
import { SECTIONS, type SectionSpec } from "./record";
import { SectionForm } from "./SectionForm";
import { StoragePane } from "./StoragePane";
import { SystemProxyPane } from "./SystemProxyPane";

const PANES = [
  ...SECTIONS.map((s) => ({ id: s.key as string, title: s.title })),
  { id: "storage", title: "Storage" },
  { id: "certificates", title: "Certificates" },
  { id: "system-proxy", title: "System proxy" },
  { id: "devices", title: "Capture devices" },
  { id: "ai", title: "AI provider" },
] as const;

// The pane shown, kept while the user visits other screens.
export const settingsPane = signal<string>("general");
// Counts resets: a reset shows the answered defaults, edits in progress included.
const resets = signal(0);

function ResetDefaults() {
  const { store } = useServices();
  const actions = useActions();
  const [done, setDone] = useState(false);
  return (
    <div class="settings-reset">
      <button
        type="button"
        name="reset-settings"
        disabled={actions.busy}
        onClick={() =>
          actions.ask({
            title: "Reset every setting?",
            message: "Every section of the settings goes back to its default, and capture uses them when it next starts.",
            action: "Reset to defaults",
            run: async () => {
              setDone(false);
              await store.invoke<AppSettings>("reset_settings");
              resets.value += 1;
              setDone(true);
            },
          })
        }
      >
        Reset to defaults
      </button>
      {done && (
        <span class="settings-saved" role="status" data-field="reset-done">
          The defaults are in force.
        </span>
      )}
      {actions.view}
    </div>
  );
}

// When a section's restart-bound values take effect, in one sentence (none without such values).
export function restartNote(spec: SectionSpec, running: boolean): string {
  const bound = spec.fields.filter((f) => f.restart).map((f) => f.label.replace(/ \(.*\)$/, "").toLowerCase());
  if (bound.length === 0) return "";
  const all = bound.length === spec.fields.length;
  if (running) return all ? "Capture is running: these settings change only while it is stopped." : `Capture is running: ${listed(bound)} change only while it is stopped.`;
  return all ? "These settings apply when capture next starts." : `${capitalised(listed(bound))} apply when capture next starts; the rest as soon as they are saved.`;
}

function listed(items: string[]): string {
  return items.length < 2 ? items.join("") : `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function RecordPane({ id }: { id: string }) {
  const { store } = useServices();
  const settings = store.settings.value;
  const spec = SECTIONS.find((s) => s.key === id)!;
  const running = store.proxy.value?.state === "running";
  if (!settings) {
    return (
      <p class="settings-note">
        {store.loaded.value ? "The settings could not be read from the core." : "The settings are being read."}
      </p>
    );
  }
  return (
    <div class="settings-pane" data-pane={id}>
      <h2>{spec.title}</h2>
      {restartNote(spec, running) && (
        <p class="settings-note" data-field="restart-note">
          {restartNote(spec, running)}
        </p>
      )}
      <SectionForm spec={spec} settings={settings} />
    </div>
  );
}

export function SettingsScreen() {
  const current = PANES.find((p) => p.id === settingsPane.value) ?? PANES[0];
  const nav = useRef<HTMLDivElement>(null);
  const choose = (id: string, focus = false) => {
    settingsPane.value = id;
    if (focus) nav.current?.querySelector<HTMLElement>(`[data-pane-id="${id}"]`)?.focus();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const at = PANES.findIndex((p) => p.id === current.id);
    let next = -1;
    if (event.key === "ArrowDown") next = (at + 1) % PANES.length;
    else if (event.key === "ArrowUp") next = (at - 1 + PANES.length) % PANES.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = PANES.length - 1;
    if (next < 0) return;
    event.preventDefault();
    choose(PANES[next]!.id, true);
  };
  let pane;
  switch (current.id) {
    case "storage":
      pane = <StoragePane />;
      break;
    case "certificates":
      pane = <CertificatesPane />;
      break;
    case "system-proxy":
      pane = <SystemProxyPane />;
      break;
    case "devices":
      pane = <DevicesPane />;
      break;
    case "ai":
      pane = <AiPane />;
      break;
    default:
      pane = <RecordPane key={`${current.id}-${resets.value}`} id={current.id} />;
  }
  return (
    <section class="screen settings" data-screen="settings" aria-labelledby="screen-settings">
      <div class="settings-head">
        <h1 id="screen-settings">Settings</h1>
        <ResetDefaults />
      </div>
      <div class="settings-body">
        <div class="settings-nav" role="tablist" aria-orientation="vertical" aria-label="Settings sections" ref={nav} onKeyDown={onKeyDown}>
          {PANES.map((p) => (
            <button
              key={p.id}
              type="button"
              role="tab"
              class={p.id === current.id ? "settings-nav-item active" : "settings-nav-item"}
              data-pane-id={p.id}
              aria-selected={p.id === current.id}
              tabIndex={p.id === current.id ? 0 : -1}
              onClick={() => choose(p.id)}
            >
              {p.title}
            </button>
          ))}
        </div>
        <div class="settings-main" role="tabpanel" aria-label={current.title}>
          {pane}
        </div>
      </div>
    </section>
  );
}
