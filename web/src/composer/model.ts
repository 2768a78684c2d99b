// The composer's records as the core sends them, and the pure rules the screen needs: placeholder
// marking, the tabs kept in local storage without secrets, the collection tree, renumbering after
// a drag, the environment save input and the file-size limit of imports.

export interface NameValue {
  name: string;
  value: string;
}

// Absent auth (null) and auth of type "none" are different records; the editor keeps them apart.
export type ComposerAuth =
  | { type: "none" }
  | { type: "basic"; username: string; password: string }
  | { type: "bearer"; token: string }
  | { type: "apiKey"; header: string; value: string };

export type AuthKind = "absent" | ComposerAuth["type"];

export interface ComposerRequest {
  method: string;
  url: string;
  headers: NameValue[];
  query: NameValue[];
  body: string | null;
  bodyType: string | null;
  auth: ComposerAuth | null;
}

export interface Collection {
  id: string;
  name: string;
  description: string | null;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

export interface SavedRequest {
  id: string;
  collectionId: string | null;
  name: string;
  request: ComposerRequest;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

export interface EnvironmentVariableView {
  id: string;
  environmentId: string;
  key: string;
  value: string | null;
  isSecret: boolean;
  hasValue: boolean;
  createdAt: string;
}

export interface EnvironmentWithVariables {
  environment: { id: string; name: string; createdAt: string; updatedAt: string };
  variables: EnvironmentVariableView[];
}

export interface ComposerResponse {
  status: number;
  statusText: string;
  httpVersion: string;
  headers: NameValue[];
  contentType: string | null;
  bodyBase64: string;
  bodyText: string | null;
  bodyBytes: number;
  truncated: boolean;
  durationMs: number;
  finalUrl: string;
}

export interface WorkspaceImportCounts {
  collections: number;
  requests: number;
  environments: number;
}

export const COMMON_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;
export const COMMON_BODY_TYPES = [
  "application/json",
  "application/x-www-form-urlencoded",
  "text/plain; charset=utf-8",
  "application/xml",
  "application/graphql",
] as const;

export function emptyRequest(): ComposerRequest {
  return { method: "GET", url: "", headers: [], query: [], body: null, bodyType: null, auth: null };
}

export function authKind(auth: ComposerAuth | null): AuthKind {
  return auth === null ? "absent" : auth.type;
}

// The auth of another kind, keeping what the two share (a user name typed before a switch).
export function withAuthKind(auth: ComposerAuth | null, kind: AuthKind): ComposerAuth | null {
  switch (kind) {
    case "absent":
      return null;
    case "none":
      return { type: "none" };
    case "basic":
      return { type: "basic", username: auth?.type === "basic" ? auth.username : "", password: auth?.type === "basic" ? auth.password : "" };
    case "bearer":
      return { type: "bearer", token: auth?.type === "bearer" ? auth.token : "" };
    case "apiKey":
      return { type: "apiKey", header: auth?.type === "apiKey" ? auth.header : "X-Api-Key", value: auth?.type === "apiKey" ? auth.value : "" };
  }
}

// The auth without its secret part: what may be written to local storage.
export function blankSecret(auth: ComposerAuth | null): ComposerAuth | null {
  if (auth === null) return null;
  switch (auth.type) {
    case "basic":
      return { ...auth, password: "" };
    case "bearer":
      return { ...auth, token: "" };
    case "apiKey":
      return { ...auth, value: "" };
    default:
      return auth;
  }
}

export type Segment = { text: string; kind: "text" } | { text: string; kind: "known" | "unknown" | "broken"; name: string };

const WHITE_SPACE = /^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/gu;

// Splits a text at its placeholders as the core reads them: a placeholder runs from "{{" to the
// first "}}" after it, its name trimmed; `keys` are the chosen environment's. An unclosed or empty
// one is "broken", since sending it fails whatever the environment.
export function placeholderSegments(text: string, keys: ReadonlySet<string>): Segment[] {
  const out: Segment[] = [];
  let rest = text;
  for (;;) {
    const open = rest.indexOf("{{");
    if (open < 0) {
      if (rest) out.push({ text: rest, kind: "text" });
      return out;
    }
    if (open > 0) out.push({ text: rest.slice(0, open), kind: "text" });
    const close = rest.indexOf("}}", open + 2);
    if (close < 0) {
      out.push({ text: rest.slice(open), kind: "broken", name: "" });
      return out;
    }
    const name = rest.slice(open + 2, close).replace(WHITE_SPACE, "");
    const kind = name === "" ? "broken" : keys.has(name) ? "known" : "unknown";
    out.push({ text: rest.slice(open, close + 2), kind, name });
    rest = rest.slice(close + 2);
  }
}

// The names of a request's placeholders that the environment lacks, in the order they appear.
export function unknownNames(request: ComposerRequest, keys: ReadonlySet<string>): string[] {
  const auth = request.auth;
  const texts = [
    request.url,
    ...request.query.flatMap((q) => [q.name, q.value]),
    ...request.headers.flatMap((h) => [h.name, h.value]),
    request.body ?? "",
    request.bodyType ?? "",
    ...(auth?.type === "basic" ? [auth.username, auth.password] : auth?.type === "bearer" ? [auth.token] : auth?.type === "apiKey" ? [auth.header, auth.value] : []),
  ];
  const names: string[] = [];
  for (const text of texts) {
    for (const s of placeholderSegments(text, keys)) {
      if (s.kind === "unknown" && !names.includes(s.name)) names.push(s.name);
    }
  }
  return names;
}

// One open request of the composer.
export interface ComposerTab {
  id: string;
  title: string;
  // The saved request it was opened from or last saved as, so that Save writes over it.
  savedId: string | null;
  request: ComposerRequest;
}

export interface StoredTabs {
  tabs: ComposerTab[];
  active: string | null;
}

function isNameValueList(value: unknown): value is NameValue[] {
  return Array.isArray(value) && value.every((v) => v !== null && typeof v === "object" && typeof v.name === "string" && typeof v.value === "string");
}

function readAuth(value: unknown): ComposerAuth | null | undefined {
  if (value === null) return null;
  if (typeof value !== "object") return undefined;
  const a = value as Record<string, unknown>;
  const text = (k: string) => (typeof a[k] === "string" ? (a[k] as string) : "");
  switch (a.type) {
    case "none":
      return { type: "none" };
    case "basic":
      return { type: "basic", username: text("username"), password: "" };
    case "bearer":
      return { type: "bearer", token: "" };
    case "apiKey":
      return { type: "apiKey", header: text("header"), value: "" };
    default:
      return undefined;
  }
}

function readRequest(value: unknown): ComposerRequest | null {
  if (value === null || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (typeof r.method !== "string" || typeof r.url !== "string") return null;
  if (!isNameValueList(r.headers) || !isNameValueList(r.query)) return null;
  const optional = (v: unknown) => (typeof v === "string" ? v : null);
  const auth = readAuth(r.auth);
  if (auth === undefined) return null;
  return { method: r.method, url: r.url, headers: r.headers, query: r.query, body: optional(r.body), bodyType: optional(r.bodyType), auth };
}

// What goes to local storage: the tabs with every credential secret blanked.
export function tabsForStorage(state: StoredTabs): StoredTabs {
  return {
    active: state.active,
    tabs: state.tabs.map((t) => ({ ...t, request: { ...t.request, auth: blankSecret(t.request.auth) } })),
  };
}

// Reads what `tabsForStorage` kept; a tab that does not read is left out, and the secrets stay
// blank even if something else wrote them there.
export function tabsFromStorage(value: unknown): StoredTabs | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.tabs)) return null;
  const tabs: ComposerTab[] = [];
  for (const item of v.tabs as unknown[]) {
    if (item === null || typeof item !== "object") continue;
    const t = item as Record<string, unknown>;
    const request = readRequest(t.request);
    if (typeof t.id !== "string" || typeof t.title !== "string" || !request) continue;
    tabs.push({ id: t.id, title: t.title, savedId: typeof t.savedId === "string" ? t.savedId : null, request });
  }
  const active = typeof v.active === "string" && tabs.some((t) => t.id === v.active) ? v.active : (tabs[0]?.id ?? null);
  return { tabs, active };
}

// A tab's title: the saved name, else the method and the URL's path.
export function titleFor(request: ComposerRequest): string {
  const url = request.url.trim();
  if (url === "") return `${request.method || "GET"} (new)`;
  const path = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, "") || "/";
  return `${request.method.trim() || "GET"} ${path}`;
}

export interface TreeCollection {
  collection: Collection;
  requests: SavedRequest[];
}

export interface Tree {
  // Requests of no collection come first, at the top level.
  loose: SavedRequest[];
  collections: TreeCollection[];
}

function bySortOrder<T extends { sortOrder: number; name: string; id: string }>(a: T, b: T): number {
  return a.sortOrder - b.sortOrder || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

export function buildTree(collections: readonly Collection[], requests: readonly SavedRequest[]): Tree {
  const known = new Set(collections.map((c) => c.id));
  const sorted = [...requests].sort(bySortOrder);
  return {
    loose: sorted.filter((r) => r.collectionId === null || !known.has(r.collectionId)),
    collections: [...collections].sort(bySortOrder).map((collection) => ({
      collection,
      requests: sorted.filter((r) => r.collectionId === collection.id),
    })),
  };
}

// `items` with the one of id `moved` put at `index` (counted in the list without it), numbered
// 0, 1, 2… in the new order; gives only the items whose number changed, ready to be saved.
export function reorder<T extends { id: string; sortOrder: number }>(items: readonly T[], moved: T, index: number): T[] {
  const rest = items.filter((i) => i.id !== moved.id);
  const at = Math.max(0, Math.min(index, rest.length));
  const next = [...rest.slice(0, at), moved, ...rest.slice(at)];
  return next.flatMap((item, n) => (item.sortOrder === n && item.id !== moved.id ? [] : [{ ...item, sortOrder: n }]));
}

// One variable as the environment editor holds it. `value` of a secret is only what the user typed
// since the last save: it is sent once and never read back.
export interface VariableDraft {
  id: string | null;
  key: string;
  value: string;
  isSecret: boolean;
  // The stored state of a secret ("set" or "not set"); null for a new variable.
  hasValue: boolean | null;
}

export interface EnvironmentDraft {
  id: string | null;
  name: string;
  variables: VariableDraft[];
}

export function draftOf(env: EnvironmentWithVariables): EnvironmentDraft {
  return {
    id: env.environment.id,
    name: env.environment.name,
    variables: env.variables.map((v) => ({
      id: v.id,
      key: v.key,
      value: v.isSecret ? "" : (v.value ?? ""),
      isSecret: v.isSecret,
      hasValue: v.isSecret ? v.hasValue : null,
    })),
  };
}

// The `environment` argument of `save_composer_environment`. A secret left empty is sent as null,
// which keeps its stored value.
export function environmentInput(draft: EnvironmentDraft): object {
  return {
    id: draft.id,
    name: draft.name,
    variables: draft.variables.map((v) => ({
      id: v.id,
      key: v.key,
      value: v.isSecret && v.value === "" ? null : v.value,
      isSecret: v.isSecret,
    })),
  };
}

// The page reads an import file whole into memory; past this it refuses before reading.
export const IMPORT_LIMIT_BYTES = 256 * 1024 * 1024;

export function importRefusal(file: { name: string; size: number }): string | null {
  if (file.size <= IMPORT_LIMIT_BYTES) return null;
  const mib = (file.size / (1024 * 1024)).toFixed(1);
  return `${file.name} is ${mib} MiB; this window reads files of at most 256 MiB, so it was not opened.`;
}

// A name for a saved file made from a label the user gave (a session name): no path separators or
// characters file systems refuse.
export function fileNameFor(label: string, extension: string): string {
  const base = label.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "-").replace(/\s+/g, " ").trim().slice(0, 120);
  return `${base || "export"}.${extension}`;
}
