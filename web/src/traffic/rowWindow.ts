// The traffic list's rows as the page holds them: the query, its total and a bounded cache of
// loaded runs of rows, kept right while rows arrive live and are deleted. It draws nothing and
// owns no timer of its own; the view tells it what is shown and when.

import {
  compareRows,
  compileFilter,
  type ExchangeFacets,
  type ExchangeFilter,
  type ExchangePage,
  type ExchangeSummary,
  laterSummary,
  type RowMatcher,
} from "./model";

export type PageFetcher = (filter: ExchangeFilter, offset: number, limit: number) => Promise<ExchangePage>;

export interface RowWindowOptions {
  fetch: PageFetcher;
  filter?: ExchangeFilter;
  // Told when rows, the total or the facets changed, and when a request failed.
  onChange?: () => void;
  onError?: (error: unknown) => void;
  pageSize?: number;
  maxPages?: number;
  maxInFlight?: number;
  now?: () => number;
}

// A run of consecutive rows of the list, starting at list index `start`.
interface Segment {
  start: number;
  rows: ExchangeSummary[];
  used: number;
  // Loaded before a reload: still shown, fetched again when needed.
  stale: boolean;
}

interface Request {
  generation: number;
  page: number;
  offset: number;
  // Length of the shift log when sent: the inserts and removals made since move its offset.
  logAt: number;
}

// A live insert or removal at list index `at`; `exact` is false for an insert into rows not
// loaded, whose place is somewhere from `at` to `end`.
interface Shift {
  at: number;
  end: number;
  delta: 1 | -1;
  exact: boolean;
}

export interface InsertResult {
  // The list index the row went to, or (not loaded there) the first index it may occupy.
  index: number;
}

export class RowWindow {
  readonly pageSize: number;
  readonly maxRows: number;
  private readonly maxInFlight: number;
  private readonly fetcher: PageFetcher;
  private readonly onChange: () => void;
  private readonly onError: (error: unknown) => void;
  private readonly now: () => number;

  private filterValue: ExchangeFilter = {};
  private matcher: RowMatcher = compileFilter({});
  private generation = 0;
  private totalValue: number | null = null;
  private facetsValue: ExchangeFacets | null = null;
  private segments: Segment[] = [];
  private ids = new Map<string, Segment>();
  private inFlight: Request[] = [];
  private wanted: number[] = [];
  private log: Shift[] = [];
  // Live rows that came before the first page answered, the latest of each exchange.
  private early = new Map<string, ExchangeSummary>();
  // Live rows that came while pages were on their way: an answer read before such a row's save
  // must not put its older state back.
  private liveWhileAsked = new Map<string, ExchangeSummary>();
  // Pending rows counted by a live insert, loaded or not (a loaded run may go for the bound before
  // the final event comes): that event must not count them again.
  private countedPending = new Set<string>();
  private clock = 0;
  // Whether held rows may be off their place: a page the store computed while live rows were on
  // their way to the page may count them, and their arrival moves that page once more.
  private unsure = false;

  constructor(options: RowWindowOptions) {
    this.fetcher = options.fetch;
    this.onChange = options.onChange ?? (() => {});
    this.onError = options.onError ?? (() => {});
    this.pageSize = options.pageSize ?? 200;
    this.maxRows = this.pageSize * (options.maxPages ?? 24);
    this.maxInFlight = options.maxInFlight ?? 2;
    this.now = options.now ?? (() => ++this.clock);
    this.setFilter(options.filter ?? {});
  }

  get filter(): ExchangeFilter {
    return this.filterValue;
  }

  // The number of rows the query selects; null until its first page answered.
  get total(): number | null {
    return this.totalValue;
  }

  get facets(): ExchangeFacets | null {
    return this.facetsValue;
  }

  get heldRows(): number {
    let held = 0;
    for (const segment of this.segments) held += segment.rows.length;
    return held;
  }

  // Whether held rows may be off their place until the next settle reloads them.
  get isUnsure(): boolean {
    return this.unsure;
  }

  get requestsInFlight(): number {
    return this.inFlight.length;
  }

  // Every held row with its list index, in list order.
  held(): Array<[number, ExchangeSummary]> {
    const out: Array<[number, ExchangeSummary]> = [];
    for (const segment of this.segments) segment.rows.forEach((row, i) => out.push([segment.start + i, row]));
    return out;
  }

  matches(row: ExchangeSummary): boolean {
    return this.matcher(row);
  }

  // A new query: everything held belongs to the old one, and its answers still on their way
  // are dropped when they come.
  setFilter(filter: ExchangeFilter): void {
    this.filterValue = { ...filter };
    this.matcher = compileFilter(filter);
    this.generation++;
    this.totalValue = null;
    this.segments = [];
    this.ids.clear();
    this.inFlight = [];
    this.wanted = [];
    this.log = [];
    this.early.clear();
    this.liveWhileAsked.clear();
    this.countedPending.clear();
    this.unsure = false;
    this.need(0, 0);
  }

  // Loads the total and the shown rows again, keeping what is shown until the answers come: for
  // when the page can no longer tell what changed (events it missed, a cleanup run).
  reload(first: number, last: number): void {
    this.generation++;
    this.inFlight = [];
    this.log = [];
    this.early.clear();
    this.liveWhileAsked.clear();
    // A reload's total counts the pending rows already announced (an event follows its save), so
    // their final events must still not count them again.
    this.unsure = false;
    // Only the shown pages stay, to be drawn until their fresh rows replace them.
    const keepFrom = Math.floor(first / this.pageSize) * this.pageSize;
    const keepTo = (Math.floor(last / this.pageSize) + 2) * this.pageSize;
    const kept: Segment[] = [];
    for (const segment of this.segments) {
      const from = Math.max(keepFrom, segment.start);
      const to = Math.min(keepTo, segment.start + segment.rows.length);
      if (from < to) {
        kept.push({ start: from, rows: segment.rows.slice(from - segment.start, to - segment.start), used: segment.used, stale: true });
      }
    }
    this.segments = kept;
    this.reindex();
    this.need(first, last, true);
  }

  rowAt(index: number): ExchangeSummary | undefined {
    const segment = this.segmentAt(index);
    if (!segment) return undefined;
    segment.used = this.now();
    return segment.rows[index - segment.start];
  }

  // A loaded row by its exchange id.
  find(id: string): ExchangeSummary | undefined {
    return this.ids.get(id)?.rows.find((r) => r.id === id);
  }

  // The list index of a loaded row.
  indexOf(id: string): number | undefined {
    const segment = this.ids.get(id);
    if (!segment) return undefined;
    const at = segment.rows.findIndex((r) => r.id === id);
    return at < 0 ? undefined : segment.start + at;
  }

  // The rows from `first` to `last` are shown: fetches the pages they lie in that are not
  // loaded, plus the next one, and forgets earlier wishes.
  need(first: number, last: number, force = false): void {
    const firstPage = Math.max(0, Math.floor(first / this.pageSize));
    let lastPage = Math.max(firstPage, Math.floor(Math.max(first, last) / this.pageSize)) + 1;
    if (this.totalValue !== null) lastPage = Math.min(lastPage, Math.max(0, Math.ceil(this.totalValue / this.pageSize) - 1));
    // Until the total is known, only the first page asked for: the next may not exist.
    if (this.totalValue === null) lastPage = firstPage;
    const pages: number[] = [];
    for (let page = firstPage; page <= lastPage; page++) {
      const from = page * this.pageSize;
      const to = this.totalValue === null ? from + 1 : Math.min(from + this.pageSize, this.totalValue);
      for (let i = from; i < to; i++) {
        const segment = this.segmentAt(i);
        if (segment) segment.used = this.now();
      }
      if (!force && this.loaded(from, to)) continue;
      if (this.inFlight.some((r) => r.page === page && r.generation === this.generation)) continue;
      pages.push(page);
    }
    this.wanted = pages;
    this.pump();
  }

  // A row saved just now. Goes to its place when it matches the query; the answer says where,
  // or null when it does not belong or is already listed (a held row takes the newer state in
  // place, and leaves the list when that no longer matches).
  insert(row: ExchangeSummary): InsertResult | null {
    if (this.inFlight.length > 0) this.remember(this.liveWhileAsked, row);
    if (this.totalValue === null) {
      this.remember(this.early, row);
      return null;
    }
    const segment = this.ids.get(row.id);
    if (segment) {
      if (row.state !== "pending") this.countedPending.delete(row.id);
      this.update(segment, row);
      return null;
    }
    if (this.countedPending.has(row.id)) {
      // Already counted, at a place no longer loaded, which a fetch reads from the store.
      if (row.state !== "pending") this.countedPending.delete(row.id);
      // It may have left the query: the next settle finds the total off and reloads.
      if (!this.matcher(row)) this.unsure = true;
      return null;
    }
    if (!this.matcher(row)) return null;
    // The store may have counted this row in a page already answered (its event was still on its
    // way): the rows past it may now be one place off until the next reload.
    if (this.segments.some((segment) => segment.start > 0)) this.unsure = true;
    const result = this.place(row);
    if (row.state === "pending") this.countedPending.add(row.id);
    this.totalValue++;
    this.onChange();
    this.trim();
    return result;
  }

  // A deleted exchange: true when it was loaded and is gone from the list; false when it was
  // not loaded, and the list should be reloaded, since the total may have changed.
  remove(id: string): boolean {
    const segment = this.ids.get(id);
    if (!segment) return false;
    const at = segment.rows.findIndex((r) => r.id === id);
    segment.rows.splice(at, 1);
    this.ids.delete(id);
    const index = segment.start + at;
    for (const later of this.segments) if (later.start > index) later.start--;
    if (segment.rows.length === 0) this.segments = this.segments.filter((s) => s !== segment);
    this.log.push({ at: index, end: index, delta: -1, exact: true });
    if (this.totalValue !== null && this.totalValue > 0) this.totalValue--;
    this.onChange();
    return true;
  }

  // The facets and total of a one-row query sent after the last live row: the authority on the
  // total. A total that differs from the one counted here means rows were missed or counted
  // twice; the caller then reloads.
  settle(page: ExchangePage, generation: number): boolean {
    if (generation !== this.generation) return true;
    this.facetsValue = page.facets;
    this.onChange();
    return this.totalValue === page.total && !this.unsure;
  }

  // Facets alone, from a one-row query while rows still arrive.
  updateFacets(page: ExchangePage, generation: number): void {
    if (generation !== this.generation) return;
    this.facetsValue = page.facets;
    this.onChange();
  }

  get currentGeneration(): number {
    return this.generation;
  }

  private remember(rows: Map<string, ExchangeSummary>, row: ExchangeSummary): void {
    const known = rows.get(row.id);
    rows.set(row.id, known ? laterSummary(known, row) : row);
  }

  // A held row's newer state, where it stands: the list order does not change with it.
  private update(segment: Segment, row: ExchangeSummary): void {
    const at = segment.rows.findIndex((r) => r.id === row.id);
    const next = laterSummary(segment.rows[at]!, row);
    if (next === segment.rows[at]) return;
    if (!this.matcher(next)) {
      this.remove(row.id);
      return;
    }
    segment.rows[at] = next;
    this.onChange();
  }

  private place(row: ExchangeSummary): InsertResult {
    const segments = this.segments;
    if (segments.length === 0 && this.totalValue === 0) {
      // The first row of an empty list is the whole list.
      const segment: Segment = { start: 0, rows: [], used: this.now(), stale: false };
      segments.push(segment);
      return this.insertAt(row, segment, 0, 0);
    }
    let previousEnd = 0;
    for (let i = 0; i < segments.length; i++) {
      const segment = segments[i]!;
      const rows = segment.rows;
      if (compareRows(row, rows[0]!) < 0) {
        if (segment.start === previousEnd) return this.insertAt(row, segment, 0, i);
        // Somewhere among the rows not loaded before this run.
        return this.insertGap(previousEnd, segment.start, i);
      }
      if (compareRows(row, rows[rows.length - 1]!) < 0) {
        let low = 0;
        let high = rows.length - 1;
        while (high - low > 1) {
          const mid = (low + high) >> 1;
          if (compareRows(row, rows[mid]!) < 0) high = mid;
          else low = mid;
        }
        return this.insertAt(row, segment, high, i);
      }
      previousEnd = segment.start + rows.length;
    }
    const last = segments[segments.length - 1];
    if (last && previousEnd === this.totalValue) return this.insertAt(row, last, last.rows.length, segments.length - 1);
    return this.insertGap(previousEnd, this.totalValue ?? previousEnd, segments.length);
  }

  private insertAt(row: ExchangeSummary, segment: Segment, at: number, position: number): InsertResult {
    segment.rows.splice(at, 0, row);
    this.ids.set(row.id, segment);
    for (let i = position + 1; i < this.segments.length; i++) this.segments[i]!.start++;
    const index = segment.start + at;
    this.log.push({ at: index, end: index, delta: 1, exact: true });
    return { index };
  }

  private insertGap(from: number, to: number, position: number): InsertResult {
    for (let i = position; i < this.segments.length; i++) this.segments[i]!.start++;
    this.log.push({ at: from, end: to, delta: 1, exact: false });
    return { index: from };
  }

  private segmentAt(index: number): Segment | undefined {
    let low = 0;
    let high = this.segments.length - 1;
    while (low <= high) {
      const mid = (low + high) >> 1;
      const segment = this.segments[mid]!;
      if (index < segment.start) high = mid - 1;
      else if (index >= segment.start + segment.rows.length) low = mid + 1;
      else return segment;
    }
    return undefined;
  }

  private loaded(from: number, to: number): boolean {
    let i = from;
    while (i < to) {
      const segment = this.segmentAt(i);
      if (!segment || segment.stale) return false;
      i = segment.start + segment.rows.length;
    }
    return true;
  }

  private pump(): void {
    while (this.inFlight.length < this.maxInFlight && this.wanted.length > 0) {
      const page = this.wanted.shift()!;
      const request: Request = {
        generation: this.generation,
        page,
        offset: page * this.pageSize,
        logAt: this.log.length,
      };
      this.inFlight.push(request);
      this.fetcher(this.filterValue, request.offset, this.pageSize).then(
        (answer) => this.answered(request, answer),
        (error) => this.failed(request, error),
      );
    }
  }

  private failed(request: Request, error: unknown): void {
    const at = this.inFlight.indexOf(request);
    if (at < 0) return;
    this.inFlight.splice(at, 1);
    if (this.inFlight.length === 0) {
      this.liveWhileAsked.clear();
      this.dropStale();
    }
    this.onError(error);
    this.pump();
  }

  private answered(request: Request, page: ExchangePage): void {
    const at = this.inFlight.indexOf(request);
    if (at < 0 || request.generation !== this.generation) return;
    this.inFlight.splice(at, 1);
    // Where the page's rows are now, after the live changes made while it was on its way.
    let offset = request.offset;
    let consistent = true;
    for (let i = request.logAt; i < this.log.length; i++) {
      const shift = this.log[i]!;
      if (shift.delta < 0) {
        if (shift.at < offset) offset--;
        else if (shift.at < offset + page.rows.length) consistent = false;
      } else if (shift.exact ? shift.at <= offset : shift.end <= offset) {
        offset++;
      } else if (shift.at < offset + page.rows.length) {
        consistent = false;
      }
    }
    const first = this.totalValue === null;
    // The store's total is exact when nothing changed here since the question; otherwise the
    // count kept here goes on (live rows may already be in the store's figure).
    if (first || request.logAt === this.log.length) this.totalValue = page.total;
    else this.unsure = true;
    this.facetsValue = page.facets;
    // A row of the page that is also held elsewhere: one of the two is off its place.
    if (consistent && this.install(offset, page.rows)) this.unsure = true;
    if (this.inFlight.length === 0) this.log = [];
    else this.compactLog();
    if (this.inFlight.length === 0) {
      this.liveWhileAsked.clear();
      this.dropStale();
    }
    if (first) {
      const early = [...this.early.values()];
      this.early.clear();
      for (const row of early) this.insert(row);
    }
    this.trim();
    this.pump();
    this.onChange();
  }

  // Rows a reload kept on show that no answer replaced (the list got shorter, or an answer was
  // dropped or failed) would stay at places they no longer hold: they go, and are fetched again
  // if shown.
  private dropStale(): void {
    if (!this.segments.some((segment) => segment.stale)) return;
    this.segments = this.segments.filter((segment) => !segment.stale);
    this.reindex();
  }

  private compactLog(): void {
    const oldest = Math.min(...this.inFlight.map((r) => r.logAt));
    if (oldest <= 0) return;
    this.log = this.log.slice(oldest);
    for (const r of this.inFlight) r.logAt -= oldest;
  }

  // Answers whether a row of the new run is also held, fresh, at another place.
  private install(offset: number, rows: ExchangeSummary[]): boolean {
    if (rows.length === 0) return false;
    const end = offset + rows.length;
    // What overlaps the new rows goes: the new answer is the fresher one.
    const kept: Segment[] = [];
    for (const segment of this.segments) {
      const sEnd = segment.start + segment.rows.length;
      if (sEnd <= offset || segment.start >= end) {
        kept.push(segment);
        continue;
      }
      if (segment.start < offset) kept.push({ ...segment, rows: segment.rows.slice(0, offset - segment.start) });
      if (sEnd > end) kept.push({ ...segment, start: end, rows: segment.rows.slice(end - segment.start) });
    }
    // A live row that came while the page was on its way may be newer than the store's answer.
    const newest = rows.map((row) => {
      const live = this.liveWhileAsked.get(row.id);
      const next = live ? laterSummary(live, row) : row;
      if (next === row) return row;
      if (this.matcher(next)) return next;
      // It has left the query since the answer: the next settle reloads.
      this.unsure = true;
      return row;
    });
    const fresh: Segment = { start: offset, rows: newest, used: this.now(), stale: false };
    const elsewhere = new Set<string>();
    for (const segment of kept) if (!segment.stale) for (const row of segment.rows) elsewhere.add(row.id);
    const twice = rows.some((row) => elsewhere.has(row.id));
    kept.push(fresh);
    kept.sort((a, b) => a.start - b.start);
    this.segments = kept;
    this.reindex();
    return twice;
  }

  private reindex(): void {
    this.ids.clear();
    for (const segment of this.segments) for (const row of segment.rows) this.ids.set(row.id, segment);
  }

  // Keeps at most `maxRows` rows: the least recently shown runs go first, and a run that grew
  // past two pages by live inserts loses its tail.
  private trim(): void {
    let held = 0;
    for (const segment of this.segments) {
      if (segment.rows.length > 2 * this.pageSize) {
        for (const row of segment.rows.splice(2 * this.pageSize)) this.ids.delete(row.id);
      }
      held += segment.rows.length;
    }
    while (held > this.maxRows && this.segments.length > 1) {
      let oldest = this.segments[0]!;
      for (const segment of this.segments) if (segment.used < oldest.used) oldest = segment;
      held -= oldest.rows.length;
      for (const row of oldest.rows) this.ids.delete(row.id);
      this.segments = this.segments.filter((s) => s !== oldest);
    }
  }
}
