// Breakpoint records as the core sends them, and the pure steps of the editor: the edits a
// paused message opens with, and the decision that sends back only what the user changed (an
// absent part is kept by the pipeline as it was).

export type BreakpointPhase = "request" | "response";

export interface BreakpointRule {
  id: string;
  name: string;
  enabled: boolean;
  phase: BreakpointPhase;
  urlContains: string;
  method: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface PausedBreakpoint {
  id: string;
  phase: BreakpointPhase;
  method: string;
  url: string;
  statusCode: number | null;
  // One value per name, ordered by name.
  headers: Record<string, string>;
  // Absent when the held body is not text.
  body: string | null;
  createdAt: string;
}

export interface BreakpointDecision {
  abort: boolean;
  method?: string;
  url?: string;
  statusCode?: number;
  headers?: Record<string, string>;
  body?: string;
}

// The broker's pause time-out (`BreakpointBroker::kDefaultTimeout`, src/breakpoints): a message
// with no decision by then goes on unchanged. The paused record carries only its start.
export const PAUSE_TIMEOUT_MS = 120_000;

export function pauseDeadline(paused: PausedBreakpoint): number {
  return new Date(paused.createdAt).getTime() + PAUSE_TIMEOUT_MS;
}

export interface HeaderRow {
  name: string;
  value: string;
}

export interface Edits {
  method: string;
  url: string;
  status: string;
  headers: HeaderRow[];
  body: string;
}

// Byte order of the names, as the record keeps them.
function byName(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function editsOf(paused: PausedBreakpoint): Edits {
  return {
    method: paused.method,
    url: paused.url,
    status: paused.statusCode === null ? "" : String(paused.statusCode),
    headers: Object.keys(paused.headers)
      .sort(byName)
      .map((name) => ({ name, value: paused.headers[name]! })),
    body: paused.body ?? "",
  };
}

// The edited rows as the record's map: blank names are rows left empty, and a name given twice
// keeps its last value.
export function headerMap(rows: HeaderRow[]): Record<string, string> {
  const map: Record<string, string> = {};
  const names = new Map<string, string>();
  for (const row of rows) {
    const name = row.name.trim();
    if (name) names.set(name, row.value);
  }
  for (const name of [...names.keys()].sort(byName)) map[name] = names.get(name)!;
  return map;
}

function sameMap(a: Record<string, string>, b: Record<string, string>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && b[k] === a[k]);
}

// Why the status cannot be sent, or null.
export function statusProblem(text: string): string | null {
  const value = Number(text.trim());
  return /^\d+$/.test(text.trim()) && value >= 100 && value <= 999 ? null : "The status must be a number from 100 to 999.";
}

export function decisionOf(paused: PausedBreakpoint, edits: Edits): BreakpointDecision {
  const decision: BreakpointDecision = { abort: false };
  if (paused.phase === "request") {
    if (edits.method !== paused.method) decision.method = edits.method;
    if (edits.url !== paused.url) decision.url = edits.url;
  } else if (paused.statusCode !== null && edits.status.trim() !== String(paused.statusCode)) {
    decision.statusCode = Number(edits.status.trim());
  }
  // The pipeline replaces the whole header set with what it is sent, so a change sends them all.
  const headers = headerMap(edits.headers);
  if (!sameMap(headers, paused.headers)) decision.headers = headers;
  if (paused.body !== null && edits.body !== paused.body) decision.body = edits.body;
  return decision;
}
