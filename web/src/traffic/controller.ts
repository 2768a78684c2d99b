// The traffic screen's state between the core and the list view: the query, the row window,
// the live events and the refresh of facets and total while rows arrive.

import { signal } from "@preact/signals";

import type { AppStore } from "../app/store";
import type { Ipc } from "../ipc";
import { type ExchangeFilter, type ExchangePage, type ExchangeSummary, filterArguments, laterSummary } from "./model";
import { RowWindow } from "./rowWindow";

// What the list view offers the controller: the rows it shows, and a redraw.
export interface ListViewport {
  visibleRange(): [number, number];
  atTop(): boolean;
  // Rows were inserted above the shown ones: keep the shown rows where they are.
  shiftBy(rows: number): void;
  invalidate(): void;
}

function isSummary(value: unknown): value is ExchangeSummary {
  if (value === null || typeof value !== "object") return false;
  const row = value as Partial<ExchangeSummary>;
  return typeof row.id === "string" && typeof row.startedAt === "string" && typeof row.sequence === "number";
}

export class TrafficController {
  readonly filter = signal<ExchangeFilter>({});
  // Bumped when the total or the facets change, for the parts drawn by Preact.
  readonly version = signal(0);
  readonly newRows = signal(0);
  readonly selected = signal<ExchangeSummary | null>(null);
  readonly window: RowWindow;
  private view: ListViewport | null = null;
  private stops: Array<() => Promise<void>> = [];
  private starting: Promise<void> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | undefined;
  private refreshing = false;
  private liveCount = 0;
  private lastRefreshSent = 0;
  private lastRefreshTook = 0;
  private versionQueued = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly store: AppStore,
    private readonly report: (error: unknown) => void,
  ) {
    this.window = new RowWindow({
      fetch: (filter, offset, limit) => this.fetchPage(filter, offset, limit),
      onChange: () => this.changed(),
      onError: (error) => report(error),
    });
  }

  private fetchPage(filter: ExchangeFilter, offset: number, limit: number): Promise<ExchangePage> {
    return this.ipc.invoke<ExchangePage>("list_exchanges", { query: { ...filterArguments(filter), limit, offset } });
  }

  attach(view: ListViewport | null): void {
    this.view = view;
  }

  // Listens to the traffic events and to the store's resets; `stop` ends both.
  start(): Promise<void> {
    this.starting ??= this.listenAll();
    return this.starting;
  }

  async stop(): Promise<void> {
    await this.starting;
    this.starting = null;
    const stops = this.stops.splice(0);
    clearTimeout(this.refreshTimer);
    this.refreshTimer = undefined;
    await Promise.all(stops.map((stop) => stop()));
  }

  private async listenAll(): Promise<void> {
    const reload = () => this.reload();
    const listen = this.ipc.listen;
    const unsubscribe = this.store.onTrafficReset(() => {
      // Clearing or an import changed the store under the events: nothing shown still holds.
      this.selected.value = null;
      this.newRows.value = 0;
      this.reload();
    });
    this.stops.push(async () => unsubscribe());
    this.stops.push(
      await listen(
        "traffic://exchange",
        (payload) => {
          if (isSummary(payload)) this.live(payload);
        },
        reload,
      ),
    );
    this.stops.push(
      await listen("traffic://exchange-deleted", (payload) => {
        const id = (payload as { exchangeId?: unknown } | null)?.exchangeId;
        if (typeof id !== "string") return;
        if (this.selected.value?.id === id) this.selected.value = null;
        if (!this.window.remove(id)) this.reload();
      }),
    );
    this.stops.push(await listen("traffic://cleanup", reload));
  }

  setFilter(change: Partial<ExchangeFilter>): void {
    const next = { ...this.filter.value, ...change };
    this.filter.value = next;
    this.newRows.value = 0;
    this.window.setFilter(next);
    this.view?.invalidate();
    this.changed();
  }

  // Loads the shown rows and the total again.
  reload(): void {
    const [first, last] = this.view?.visibleRange() ?? [0, 0];
    this.window.reload(first, last);
  }

  private live(row: ExchangeSummary): void {
    this.liveCount++;
    this.follow(row);
    const placed = this.window.insert(row);
    if (placed && this.view && !this.view.atTop()) {
      this.newRows.value++;
      const [first] = this.view.visibleRange();
      if (placed.index <= first) this.view.shiftBy(1);
    }
    this.scheduleRefresh();
  }

  // Facets and the total of the live list: a one-row query at most once a second (or four
  // times the last one's duration), one at a time, and one more after the last live row.
  private scheduleRefresh(): void {
    if (this.refreshing || this.refreshTimer !== undefined) return;
    const wait = Math.max(1000, 4 * this.lastRefreshTook);
    const due = Math.max(0, this.lastRefreshSent + wait - performance.now());
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = undefined;
      void this.refresh();
    }, due);
  }

  private async refresh(): Promise<void> {
    this.refreshing = true;
    const generation = this.window.currentGeneration;
    const liveAtSend = this.liveCount;
    this.lastRefreshSent = performance.now();
    try {
      const page = await this.fetchPage(this.window.filter, 0, 1);
      this.lastRefreshTook = performance.now() - this.lastRefreshSent;
      if (liveAtSend === this.liveCount) {
        if (!this.window.settle(page, generation)) this.reload();
      } else {
        this.window.updateFacets(page, generation);
      }
    } catch (error) {
      this.report(error);
    } finally {
      this.refreshing = false;
    }
    if (liveAtSend !== this.liveCount) this.scheduleRefresh();
    this.view?.invalidate();
  }

  // Whether the list is still catching up: a refresh due or running, pages on their way, or rows
  // that may be off their place until the next refresh reloads them.
  busy(): boolean {
    return this.refreshTimer !== undefined || this.refreshing || this.window.requestsInFlight > 0 || this.window.isUnsure;
  }

  // Called by the view once it scrolled back to the top.
  reachedTop(): void {
    if (this.newRows.value !== 0) this.newRows.value = 0;
  }

  // The open detail shows the selected exchange as it is now: its newer state from an event,
  // or from a page that loaded it again.
  private follow(row: ExchangeSummary | undefined): void {
    const selected = this.selected.value;
    if (!row || selected?.id !== row.id) return;
    const next = laterSummary(selected, row);
    if (next !== selected) this.selected.value = next;
  }

  private changed(): void {
    this.view?.invalidate();
    if (this.versionQueued) return;
    this.versionQueued = true;
    requestAnimationFrame(() => {
      this.versionQueued = false;
      const selected = this.selected.value;
      if (selected) this.follow(this.window.find(selected.id));
      this.version.value++;
    });
  }
}
