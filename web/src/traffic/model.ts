// The traffic list's records as the core writes them, and the list's own rules: which rows a
// query selects and in which order, applied in the page to rows that arrive live.

export interface ExchangeSummary {
  id: string;
  sessionId: string;
  sequence: number;
  method: string;
  scheme: string;
  host: string;
  port: number;
  path: string;
  queryString: string;
  protocol: string;
  statusCode: number | null;
  durationMs: number | null;
  uploadBytes: number;
  downloadBytes: number;
  contentType: string | null;
  requestContentType: string | null;
  responseContentType: string | null;
  contentKind: string;
  state: string;
  error: string | null;
  isWebsocket: boolean;
  startedAt: string;
  clientApp: string | null;
  userAgent: string | null;
}

export interface FacetCount {
  value: string;
  count: number;
}

export interface ExchangeFacets {
  total: number;
  transports: Record<string, number>;
  contents: Record<string, number>;
  statuses: Record<string, number>;
  apps: FacetCount[];
  domains: FacetCount[];
}

export interface ExchangePage {
  rows: ExchangeSummary[];
  total: number;
  offset: number;
  limit: number;
  hasMore: boolean;
  facets: ExchangeFacets;
}

// The filters of a list query; paging is the row window's.
export interface ExchangeFilter {
  sessionId?: string | null;
  search?: string | null;
  transport?: string | null;
  content?: string | null;
  status?: string | null;
  app?: string | null;
  domain?: string | null;
}

export interface Session {
  id: string;
  name: string;
  startedAt: string;
  endedAt: string | null;
  exchangeCount: number;
  notes: string | null;
}

export interface SavedFilterSet {
  search: string;
  transport: string;
  content: string;
  status: string;
  app: string | null;
  domain: string | null;
}

export interface SavedFilter {
  id: string;
  name: string;
  filter: SavedFilterSet;
  createdAt: string;
}

export interface SearchSuggestion {
  kind: "host" | "client";
  value: string;
  count: number;
}

export const TRANSPORTS = ["http", "https", "websocket"] as const;
export const CONTENTS = ["json", "form", "xml", "js", "css", "graphql", "document", "media", "other"] as const;
export const STATUSES = ["success", "redirect", "client-error", "server-error", "failed"] as const;

// The Unicode White_Space characters, the set the store trims (not quite JavaScript's own trim:
// U+0085 is one of them, U+FEFF is not).
const WHITE_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";

export function trimWhiteSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.includes(text[start]!)) start++;
  while (end > start && WHITE_SPACE.includes(text[end - 1]!)) end--;
  return text.slice(start, end);
}

// A filter value as the store reads it: trimmed, and "" or "all" mean no condition.
export function activeValue(value: string | null | undefined): string | null {
  if (value === null || value === undefined) return null;
  const trimmed = trimWhiteSpace(value);
  return trimmed === "" || trimmed === "all" ? null : trimmed;
}

// Folds A-Z only, as the store does: other letters must be typed as recorded.
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]+/g, (s) => s.toLowerCase());
}

// The text a search looks into: the searched fields joined by single spaces, ASCII-folded.
export function searchText(row: ExchangeSummary): string {
  return asciiLower(
    [
      row.method,
      row.host,
      row.path,
      row.queryString,
      row.clientApp ?? "",
      row.contentType ?? "",
      row.requestContentType ?? "",
      row.responseContentType ?? "",
      row.statusCode === null ? "" : String(row.statusCode),
    ].join(" "),
  );
}

function isWebsocket(row: ExchangeSummary): boolean {
  return row.isWebsocket || row.protocol === "websocket";
}

function statusMatches(row: ExchangeSummary, status: string): boolean {
  const code = row.statusCode;
  switch (status) {
    case "success":
      return code !== null && code >= 100 && code < 300;
    case "redirect":
      return code !== null && code >= 300 && code < 400;
    case "client-error":
      return code !== null && code >= 400 && code < 500;
    case "server-error":
      return code !== null && code >= 500;
    case "failed":
      return row.state !== "completed";
    default:
      return false;
  }
}

// A filter compiled once for the stream of live rows.
export type RowMatcher = (row: ExchangeSummary) => boolean;

// Whether a row belongs to the list the filter selects, by the store's own rules. A value the
// store would refuse selects nothing (the store answers an error for it).
export function compileFilter(filter: ExchangeFilter): RowMatcher {
  const session = filter.sessionId ?? null;
  const search = activeValue(filter.search);
  const needle = search === null ? null : asciiLower(search);
  const transport = activeValue(filter.transport);
  const content = activeValue(filter.content);
  const status = activeValue(filter.status);
  const app = activeValue(filter.app);
  const domain = activeValue(filter.domain);
  return (row) => {
    if (session !== null && row.sessionId !== session) return false;
    if (transport !== null) {
      if (transport === "websocket") {
        if (!isWebsocket(row)) return false;
      } else if (transport === "http" || transport === "https") {
        if (row.scheme !== transport || isWebsocket(row)) return false;
      } else return false;
    }
    if (content !== null && row.contentKind !== content) return false;
    if (status !== null && !statusMatches(row, status)) return false;
    if (app !== null && (row.clientApp ?? "Other") !== app) return false;
    if (domain !== null && row.host !== domain) return false;
    if (needle !== null && !searchText(row).includes(needle)) return false;
    return true;
  };
}

const startTimes = new WeakMap<ExchangeSummary, number>();

// The start as a number: the JSON form leaves out a zero fraction ("…:05Z" beside "…:05.001Z"),
// so its text does not sort as the stored times do.
function startTime(row: ExchangeSummary): number {
  let time = startTimes.get(row);
  if (time === undefined) {
    time = Date.parse(row.startedAt);
    startTimes.set(row, time);
  }
  return time;
}

// List order: newest start first, then the higher sequence. Negative when `a` comes first.
export function compareRows(a: ExchangeSummary, b: ExchangeSummary): number {
  const ta = startTime(a);
  const tb = startTime(b);
  if (ta !== tb) return ta > tb ? -1 : 1;
  return b.sequence - a.sequence;
}

// The query the store gets for a filter: only the conditions that are set.
export function filterArguments(filter: ExchangeFilter): ExchangeFilter {
  const out: ExchangeFilter = {};
  for (const [key, value] of Object.entries(filter) as [keyof ExchangeFilter, string | null | undefined][]) {
    if (value !== null && value !== undefined && value !== "") out[key] = value;
  }
  return out;
}

// Of two summaries of one exchange, the one to show: the incoming one, unless it is pending and
// the held one is not (an exchange leaves "pending" once and never goes back, so that pending
// row was read before the exchange ended).
export function laterSummary(held: ExchangeSummary, incoming: ExchangeSummary): ExchangeSummary {
  return incoming.state === "pending" && held.state !== "pending" ? held : incoming;
}
