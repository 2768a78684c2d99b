// A store in memory for the row window's cases: the list's selection and order, and answers
// that come only when a case lets them.

import { compareRows, compileFilter, type ExchangeFacets, type ExchangeFilter, type ExchangePage, type ExchangeSummary } from "./model";

let made = 0;

export function summary(fields: Partial<ExchangeSummary> = {}): ExchangeSummary {
  made++;
  return {
    id: `00000000-0000-7000-8000-${String(made).padStart(12, "0")}`,
    sessionId: "0190a000-0000-7000-8000-00000000000a",
    sequence: made,
    method: "GET",
    scheme: "https",
    host: "api.test",
    port: 443,
    path: "/items",
    queryString: "",
    protocol: "http/1.1",
    statusCode: 200,
    durationMs: 3,
    uploadBytes: 0,
    downloadBytes: 10,
    contentType: "application/json",
    requestContentType: null,
    responseContentType: "application/json",
    contentKind: "json",
    state: "completed",
    error: null,
    isWebsocket: false,
    startedAt: `2026-01-01T00:00:00.000Z`,
    clientApp: null,
    userAgent: null,
    ...fields,
  };
}

// Rows started one millisecond apart from `base` on, in the order given.
export function timed(count: number, baseMs = 0, fields: Partial<ExchangeSummary> = {}): ExchangeSummary[] {
  const rows: ExchangeSummary[] = [];
  for (let i = 0; i < count; i++) rows.push(summary({ ...fields, startedAt: new Date(Date.UTC(2026, 0, 1) + baseMs + i).toISOString() }));
  return rows;
}

const noFacets: ExchangeFacets = { total: 0, transports: {}, contents: {}, statuses: {}, apps: [], domains: [] };

interface Pending {
  filter: ExchangeFilter;
  offset: number;
  limit: number;
  resolve: (page: ExchangePage) => void;
  reject: (error: unknown) => void;
}

export class FakeStore {
  rows: ExchangeSummary[] = [];
  pending: Pending[] = [];

  constructor(rows: ExchangeSummary[] = []) {
    this.add(...rows);
  }

  add(...rows: ExchangeSummary[]): void {
    this.rows.push(...rows);
    this.rows.sort(compareRows);
  }

  query(filter: ExchangeFilter, offset: number, limit: number): ExchangePage {
    const matches = this.rows.filter(compileFilter(filter));
    const rows = matches.slice(offset, offset + limit);
    return { rows, total: matches.length, offset, limit, hasMore: offset + rows.length < matches.length, facets: { ...noFacets, total: this.rows.length } };
  }

  fetch = (filter: ExchangeFilter, offset: number, limit: number): Promise<ExchangePage> =>
    new Promise((resolve, reject) => this.pending.push({ filter, offset, limit, resolve, reject }));

  // Answers the oldest question (or the one at `index`) with the store as it is now.
  async answer(index = 0): Promise<void> {
    const [p] = this.pending.splice(index, 1);
    if (!p) throw new Error("no question pending");
    p.resolve(this.query(p.filter, p.offset, p.limit));
    await Promise.resolve();
    await Promise.resolve();
  }

  async answerAll(): Promise<void> {
    while (this.pending.length > 0) await this.answer();
  }
}
