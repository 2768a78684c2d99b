// The settings record as the screen edits it: each section is a table of fields, a draft holds
// what the user typed (texts as typed, so a failed save keeps them), and a draft turns back into
// the section's values only when each field reads. Ranges are the core's to check: its message
// comes back from the save.

import type { AppSettings } from "../app/store";

export type SectionKey = "general" | "proxy" | "capture" | "tls" | "integrations" | "network";

export type FieldKind = "text" | "int" | "float" | "bool" | "lines" | "theme" | "language";

export interface FieldSpec {
  key: string;
  label: string;
  kind: FieldKind;
  // The running engine has taken this value: it changes only while capture is stopped.
  restart?: boolean;
  hint?: string;
}

export interface SectionSpec {
  key: SectionKey;
  title: string;
  fields: FieldSpec[];
}

export const RESTART_SENTENCE = "Stop capture before changing proxy listener, TLS, or body-capture policy settings.";

const NO_BEHAVIOUR = "Stored only: Tamberlow does nothing with this setting on Linux.";

export const SECTIONS: SectionSpec[] = [
  {
    key: "general",
    title: "General",
    fields: [
      { key: "theme", label: "Theme", kind: "theme", hint: "Applied as soon as it is saved." },
      { key: "language", label: "Language", kind: "language", hint: "English is the one language there is." },
      { key: "notifications", label: "Show notifications", kind: "bool" },
      { key: "minimizeToTray", label: "Minimise to the tray", kind: "bool", hint: NO_BEHAVIOUR },
      { key: "launchAtStartup", label: "Launch at start-up", kind: "bool", hint: NO_BEHAVIOUR },
    ],
  },
  {
    key: "proxy",
    title: "Proxy",
    fields: [
      { key: "listenHost", label: "Listen address", kind: "text", restart: true, hint: "A loopback address: 127.0.0.1 or ::1." },
      { key: "listenPort", label: "Listen port", kind: "int", restart: true },
      { key: "maxConnections", label: "Most connections at once", kind: "int", restart: true },
      { key: "idleTimeoutSecs", label: "Idle time-out (s)", kind: "int", restart: true },
      { key: "requestTimeoutSecs", label: "Request time-out (s)", kind: "int", restart: true },
      { key: "upstreamConnectTimeoutSecs", label: "Upstream connect time-out (s)", kind: "int", restart: true },
      { key: "bypassHosts", label: "Bypass hosts", kind: "lines", restart: true, hint: "One host or pattern per line." },
    ],
  },
  {
    key: "capture",
    title: "Capture",
    fields: [
      { key: "bodyLimitBytes", label: "Body capture limit (bytes)", kind: "int", restart: true },
      { key: "metadataOnly", label: "Record without bodies", kind: "bool", restart: true },
      { key: "retentionDays", label: "Keep traffic for (days)", kind: "int" },
      { key: "storageLimitBytes", label: "Storage limit for bodies and frames (bytes)", kind: "int" },
      { key: "eventQueueCapacity", label: "Event queue capacity", kind: "int" },
      { key: "excludedHosts", label: "Hosts not captured", kind: "lines", restart: true, hint: "One host or pattern per line." },
    ],
  },
  {
    key: "tls",
    title: "TLS",
    fields: [
      { key: "interceptHttps", label: "Decrypt HTTPS with the local CA", kind: "bool", restart: true },
      {
        key: "excludedHosts",
        label: "Hosts never decrypted",
        kind: "lines",
        restart: true,
        hint: "One host or pattern per line; their TLS passes through untouched.",
      },
    ],
  },
  {
    key: "integrations",
    title: "Integrations",
    fields: [
      { key: "autoStartCapture", label: "Start capture when the window opens", kind: "bool" },
      {
        key: "systemProxyConsent",
        label: "I agree that Tamberlow changes the system proxy",
        kind: "bool",
        hint:
          "Changing the system proxy points every program that follows the desktop's GNOME proxy settings at " +
          "Tamberlow while capture runs; the previous settings are put back when capture stops.",
      },
      {
        key: "autoEnableSystemProxy",
        label: "Point the system proxy here when capture starts",
        kind: "bool",
        hint: "Only with the agreement above.",
      },
      { key: "autoConfigureAndroidEmulators", label: "Set up Android emulators when capture starts", kind: "bool" },
      { key: "autoConfigureIosSimulators", label: "Set up iOS Simulators when capture starts", kind: "bool" },
    ],
  },
  {
    key: "network",
    title: "Network throttle",
    fields: [
      { key: "enabled", label: "Throttle traffic", kind: "bool", hint: "Applies to running capture at once." },
      { key: "bandwidthKbps", label: "Bandwidth (kbps)", kind: "int" },
      { key: "latencyMs", label: "Added latency (ms)", kind: "int" },
      { key: "packetLossPercent", label: "Packet loss (%)", kind: "float" },
    ],
  },
];

export type Draft = Record<string, string | boolean>;

type Section = Record<string, unknown>;

export function toDraft(spec: SectionSpec, section: Section): Draft {
  const draft: Draft = {};
  for (const field of spec.fields) {
    const value = section[field.key];
    if (field.kind === "bool") draft[field.key] = value === true;
    else if (field.kind === "lines") draft[field.key] = Array.isArray(value) ? value.join("\n") : "";
    else draft[field.key] = value === null || value === undefined ? "" : String(value);
  }
  return draft;
}

// Entries as typed, one a line; only lines with nothing at all on them are dropped.
export function readLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.replace(/\r$/, ""))
    .filter((line) => line !== "");
}

// The field's message while its text cannot become its value, else null.
export function fieldProblem(kind: FieldKind, text: string): string | null {
  if (kind === "int") {
    const trimmed = text.trim();
    return /^\d+$/.test(trimmed) && Number.isSafeInteger(Number(trimmed)) ? null : "Enter a whole number.";
  }
  if (kind === "float") {
    const trimmed = text.trim();
    return trimmed !== "" && Number.isFinite(Number(trimmed)) ? null : "Enter a number.";
  }
  return null;
}

// The section's values from a draft whose fields all read (see `fieldProblem`).
export function fromDraft(spec: SectionSpec, draft: Draft): Section {
  const section: Section = {};
  for (const field of spec.fields) {
    const value = draft[field.key];
    if (field.kind === "bool") section[field.key] = value === true;
    else if (field.kind === "lines") section[field.key] = readLines(String(value ?? ""));
    else if (field.kind === "int" || field.kind === "float") section[field.key] = Number(String(value).trim());
    else section[field.key] = String(value ?? "");
  }
  return section;
}

// The whole record to save: the current copy with one section as drafted.
export function withSection(current: AppSettings, spec: SectionSpec, draft: Draft): AppSettings {
  return { ...current, [spec.key]: { ...(current[spec.key] as Section), ...fromDraft(spec, draft) } };
}

export function sameDraft(a: Draft, b: Draft): boolean {
  return Object.keys(a).length === Object.keys(b).length && Object.keys(a).every((k) => a[k] === b[k]);
}
