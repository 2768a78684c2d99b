import { describe, expect, it } from "vitest";

import type { ExchangeFilter, ExchangePage, ExchangeSummary } from "./model";
import { RowWindow } from "./rowWindow";
import { FakeStore, summary, timed } from "./testStore";

function windowOn(store: FakeStore, pageSize = 10, maxPages = 4): RowWindow {
  return new RowWindow({ fetch: store.fetch, pageSize, maxPages });
}

// Every loaded row of the window is the store's row at that index.
function expectAligned(view: RowWindow, store: FakeStore, from = 0, to = view.total ?? 0): void {
  const expected = store.query(view.filter, 0, store.rows.length).rows;
  for (let i = from; i < to; i++) {
    const row = view.rowAt(i);
    if (row) expect(row.id, `row ${i}`).toBe(expected[i]!.id);
  }
}

describe("row window paging", () => {
  it("holds no more than its bound while scrolled from top to bottom", async () => {
    const store = new FakeStore(timed(2_000));
    const view = windowOn(store);
    await store.answerAll();
    expect(view.total).toBe(2_000);
    let most = 0;
    for (let first = 0; first < 2_000; first += 7) {
      view.need(first, first + 12);
      expect(view.requestsInFlight).toBeLessThanOrEqual(2);
      await store.answerAll();
      most = Math.max(most, view.heldRows);
      for (let i = first; i <= Math.min(first + 12, 1_999); i++) expect(view.rowAt(i)).toBeDefined();
    }
    expect(most).toBeLessThanOrEqual(view.maxRows);
    expectAligned(view, store);
    expect(view.rowAt(1_999)!.id).toBe(store.rows[1_999]!.id);
  });

  it("asks for the shown pages and one more, at most two at a time, only the latest wish", async () => {
    const store = new FakeStore(timed(500));
    const view = windowOn(store);
    await store.answerAll();
    view.need(100, 135);
    expect(store.pending.map((p) => p.offset)).toEqual([100, 110]);
    view.need(300, 305);
    await store.answer();
    await store.answer();
    // The first wish's remaining pages were dropped for the second.
    expect(store.pending.map((p) => p.offset)).toEqual([300, 310]);
    await store.answerAll();
    expect(store.pending).toEqual([]);
    view.need(300, 305);
    expect(store.pending).toEqual([]);
  });

  it("drops the answers of an older query", async () => {
    const store = new FakeStore([...timed(30, 0, { host: "a.test" }), ...timed(30, 100, { host: "b.test" })]);
    const view = windowOn(store);
    view.setFilter({ domain: "a.test" });
    // The question of the first query (no filter) is still pending; its answer comes later.
    const stale = store.pending.shift()!;
    await store.answerAll();
    stale.resolve(store.query({}, 0, 10));
    await Promise.resolve();
    expect(view.total).toBe(30);
    for (let i = 0; i < 10; i++) expect(view.rowAt(i)!.host).toBe("a.test");
  });
});

describe("row window live rows", () => {
  it("puts each matching row at its place in the list order and counts it", async () => {
    const store = new FakeStore(timed(25, 1_000));
    const view = windowOn(store);
    await store.answerAll();
    view.need(0, 25);
    await store.answerAll();
    const late = [
      summary({ startedAt: "2026-01-01T00:00:09.000Z" }),
      // Started before most of the list, saved only now.
      summary({ startedAt: "2026-01-01T00:00:01.010Z" }),
      summary({ startedAt: "2026-01-01T00:00:01.004Z", host: "other.test" }),
    ];
    for (const row of late) {
      store.add(row);
      expect(view.insert(row)).not.toBeNull();
    }
    expect(view.total).toBe(28);
    expectAligned(view, store);
    expect(view.rowAt(0)!.id).toBe(late[0]!.id);
    // Already listed: not counted twice.
    expect(view.insert(late[1]!)).toBeNull();
    expect(view.total).toBe(28);
  });

  it("leaves out rows the query does not select", async () => {
    const store = new FakeStore(timed(5, 0, { host: "a.test" }));
    const view = windowOn(store);
    view.setFilter({ domain: "a.test", status: "failed" });
    await store.answerAll();
    expect(view.insert(summary({ host: "a.test" }))).toBeNull();
    expect(view.insert(summary({ host: "a.test", state: "pending", startedAt: "2026-01-02T00:00:00.000Z" }))).toEqual({ index: 0 });
    expect(view.total).toBe(1);
  });

  it("moves the rows below an insert by one, so a shown row keeps its identity", async () => {
    const store = new FakeStore(timed(300, 0));
    const view = windowOn(store);
    await store.answerAll();
    view.need(150, 160);
    await store.answerAll();
    const shown = view.rowAt(155)!;
    let above = 0;
    for (const row of timed(40, 10_000)) {
      store.add(row);
      const placed = view.insert(row)!;
      if (placed.index <= 155 + above) above++;
    }
    expect(above).toBe(40);
    expect(view.indexOf(shown.id)).toBe(195);
    expect(view.rowAt(195)!.id).toBe(shown.id);
    expectAligned(view, store);
  });

  it("moves a page still on its way by the inserts made above it", async () => {
    const store = new FakeStore(timed(100, 0));
    const view = windowOn(store);
    await store.answerAll();
    view.need(50, 55);
    const question = store.pending.splice(0);
    // The store answers as it was when asked; two rows arrive before the answer does.
    const answers = question.map((q) => store.query(q.filter, q.offset, q.limit));
    const fresh = timed(2, 50_000);
    for (const row of fresh) {
      store.add(row);
      view.insert(row);
    }
    question.forEach((q, i) => q.resolve(answers[i]!));
    await Promise.resolve();
    await Promise.resolve();
    expect(view.total).toBe(102);
    expectAligned(view, store);
    expect(view.rowAt(52)).toBeDefined();
  });

  it("keeps rows that arrive before the first page and never lists one twice", async () => {
    const store = new FakeStore(timed(5, 0));
    const view = windowOn(store);
    const early = timed(2, 9_000);
    store.add(...early);
    // Events for rows the first answer already holds.
    for (const row of early) expect(view.insert(row)).toBeNull();
    const later = summary({ startedAt: "2026-01-03T00:00:00.000Z" });
    view.insert(later);
    await store.answerAll();
    store.add(later);
    expect(view.total).toBe(8);
    expectAligned(view, store);
  });

  it("takes a deleted row out at once when loaded, and says when it was not", async () => {
    const rows: ExchangeSummary[] = timed(40, 0);
    const store = new FakeStore(rows);
    const view = windowOn(store);
    await store.answerAll();
    view.need(0, 15);
    await store.answerAll();
    const gone = view.rowAt(3)!;
    store.rows = store.rows.filter((r) => r.id !== gone.id);
    expect(view.remove(gone.id)).toBe(true);
    expect(view.total).toBe(39);
    expectAligned(view, store);
    expect(view.remove(store.rows[35]!.id)).toBe(false);
  });

  it("asks for a reload when a page may count a live row twice, though the totals agree", async () => {
    const store = new FakeStore(timed(40, 0));
    const view = windowOn(store);
    await store.answerAll();
    view.need(12, 15);
    // The store computes the page after a new row was saved; the row's event reaches the window
    // while the answer is on its way, so the answer is moved by it a second time.
    const late = summary({ startedAt: "2026-01-02T00:00:00.000Z" });
    store.add(late);
    const [question] = store.pending.splice(0, 1);
    const answer = store.query(question!.filter, question!.offset, question!.limit);
    view.insert(late);
    question!.resolve(answer);
    await Promise.resolve();
    await store.answerAll();
    expect(view.total).toBe(41);
    expect(view.settle(store.query({}, 0, 1), view.currentGeneration)).toBe(false);
    view.reload(12, 15);
    await store.answerAll();
    expectAligned(view, store);
    expect(view.settle(store.query({}, 0, 1), view.currentGeneration)).toBe(true);
  });

  it("reloads the shown rows and the total, showing the old rows meanwhile", async () => {
    const store = new FakeStore(timed(50, 0));
    const view = windowOn(store);
    await store.answerAll();
    view.need(20, 25);
    await store.answerAll();
    // Rows the page never heard of.
    store.add(...timed(5, 90_000));
    view.reload(20, 25);
    expect(view.rowAt(20)).toBeDefined();
    await store.answerAll();
    expect(view.total).toBe(55);
    expectAligned(view, store);
  });
});

// The pending row of a new exchange and the final row its last save writes.
function exchange(startMs: number, fields: Partial<ExchangeSummary> = {}): [ExchangeSummary, ExchangeSummary] {
  const [pending] = timed(1, startMs, { state: "pending", statusCode: null, durationMs: null, downloadBytes: 0, ...fields });
  return [pending!, { ...pending!, state: "completed", statusCode: 200, durationMs: 12, downloadBytes: 11 }];
}

// The store saves `row` over its earlier state.
function save(store: FakeStore, row: ExchangeSummary): void {
  store.rows = store.rows.filter((r) => r.id !== row.id);
  store.add(row);
}

describe("row window final states", () => {
  it("gives a held row its exchange's final state in place, and no earlier one after it", async () => {
    const store = new FakeStore(timed(30, 0));
    const view = windowOn(store);
    await store.answerAll();
    const [pending, final] = exchange(50_000);
    save(store, pending);
    expect(view.insert(pending)).toEqual({ index: 0 });
    save(store, final);
    expect(view.insert(final)).toBeNull();
    expect(view.rowAt(0)).toBe(final);
    // A pending row read before the end, arriving late, does not undo it.
    expect(view.insert(pending)).toBeNull();
    expect(view.rowAt(0)).toBe(final);
    expect(view.total).toBe(31);
    expect(view.settle(store.query({}, 0, 1), view.currentGeneration)).toBe(true);
    expectAligned(view, store);
  });

  it("holds the first row of an empty list, so its final state shows without a fetch", async () => {
    const store = new FakeStore();
    const view = windowOn(store);
    await store.answerAll();
    const [pending, final] = exchange(0);
    save(store, pending);
    view.insert(pending);
    save(store, final);
    view.insert(final);
    expect(store.pending).toEqual([]);
    expect(view.total).toBe(1);
    expect(view.rowAt(0)).toBe(final);
  });

  it("keeps the final state that came while a page read before it was on its way", async () => {
    for (const first of [true, false]) {
      const store = new FakeStore(timed(30, 0));
      const view = windowOn(store);
      if (!first) await store.answerAll();
      const [pending, final] = exchange(50_000);
      save(store, pending);
      if (!first) view.insert(pending);
      view.reload(0, 10);
      // The store answers as it was before the final save; the final event comes first.
      const asked = store.pending.splice(0);
      const answers = asked.map((q) => store.query(q.filter, q.offset, q.limit));
      save(store, final);
      if (first) view.insert(pending);
      view.insert(final);
      asked.forEach((q, i) => q.resolve(answers[i]!));
      await Promise.resolve();
      await store.answerAll();
      expect(view.rowAt(0), `first page: ${first}`).toBe(final);
      expect(view.total).toBe(31);
      expectAligned(view, store);
    }
  });

  it("takes a row out when its final state leaves the query, and lets one in that enters it", async () => {
    const store = new FakeStore(timed(5, 0, { state: "failed", statusCode: null }));
    const view = windowOn(store);
    view.setFilter({ status: "failed" });
    await store.answerAll();
    const [pending, final] = exchange(50_000);
    expect(view.insert(pending)).toEqual({ index: 0 });
    expect(view.total).toBe(6);
    save(store, final);
    expect(view.insert(final)).toBeNull();
    expect(view.total).toBe(5);
    expect(view.indexOf(final.id)).toBeUndefined();
    expect(view.settle(store.query({ status: "failed" }, 0, 1), view.currentGeneration)).toBe(true);

    view.setFilter({ status: "success" });
    await store.answerAll();
    const [later, done] = exchange(60_000);
    expect(view.insert(later)).toBeNull();
    expect(view.insert(done)).toEqual({ index: 0 });
    expect(view.total).toBe(1 + 1);
  });

  it("counts a row placed among rows not loaded once, through its final event too", async () => {
    const store = new FakeStore(timed(300, 0));
    const view = windowOn(store, 10, 2);
    await store.answerAll();
    view.need(150, 155);
    await store.answerAll();
    view.need(200, 205);
    await store.answerAll();
    // The top runs went for the bound: a new row's place is among rows not loaded.
    expect(view.rowAt(0)).toBeUndefined();
    const shown = view.rowAt(200)!;
    const [pending, final] = exchange(50_000);
    save(store, pending);
    view.insert(pending);
    save(store, final);
    view.insert(final);
    expect(view.total).toBe(301);
    expect(view.indexOf(shown.id)).toBe(201);
    view.need(0, 5);
    await store.answerAll();
    expect(view.rowAt(0)).toEqual(final);
    expectAligned(view, store);
  });
  it("counts a pending row once when its run went before its final event, for the bound or a reload", async () => {
    for (const away of ["bound", "reload"]) {
      const store = new FakeStore(timed(300, 0));
      const view = windowOn(store, 10, 2);
      await store.answerAll();
      const [pending, final] = exchange(50_000);
      save(store, pending);
      expect(view.insert(pending)).toEqual({ index: 0 });
      if (away === "bound") {
        view.need(150, 155);
        await store.answerAll();
      }
      view.need(200, 205);
      await store.answerAll();
      if (away === "reload") {
        view.reload(200, 205);
        await store.answerAll();
      }
      expect(view.rowAt(0), away).toBeUndefined();
      save(store, final);
      expect(view.insert(final), away).toBeNull();
      expect(view.total, away).toBe(301);
      view.need(0, 5);
      await store.answerAll();
      expect(view.rowAt(0), away).toEqual(final);
      expectAligned(view, store);
    }
  });
});

describe("row window under random live traffic", () => {
  // A tiny deterministic generator, so a failing seed can be run again.
  function random(seed: number): () => number {
    let state = seed >>> 0;
    return () => {
      state = (state * 1664525 + 1013904223) >>> 0;
      return state / 2 ** 32;
    };
  }

  interface Question {
    filter: ExchangeFilter;
    offset: number;
    limit: number;
    resolve: (page: ExchangePage) => void;
    // What the store read, when it has read it: the answer may come much later.
    read?: ExchangePage;
  }

  // Seconds on a loaded machine: far from the default time-out.
  it("holds, once traffic stops and the list settles, exactly the store's rows in their final state", { timeout: 60_000 }, async () => {
    const filters: ExchangeFilter[] = [{}, { domain: "b.test" }, { status: "failed" }, { status: "success" }];
    const flush = async () => {
      for (let i = 0; i < 4; i++) await Promise.resolve();
    };
    for (let seed = 1; seed <= 200; seed++) {
      const next = random(seed);
      const host = () => (next() < 0.5 ? "a.test" : "b.test");
      const filter = filters[seed % filters.length]!;
      const store = new FakeStore(timed(Math.floor(next() * 200), 0, { host: host() }));
      const questions: Question[] = [];
      const fetch = (f: ExchangeFilter, offset: number, limit: number) =>
        new Promise<ExchangePage>((resolve) => questions.push({ filter: f, offset, limit, resolve }));
      const view = new RowWindow({ fetch, pageSize: 20, maxPages: 4, filter });
      // Events in the order of the saves they announce; exchanges not ended yet.
      const events: ExchangeSummary[] = [];
      const open: ExchangeSummary[] = [];
      let clock = 100_000;
      let top = 0;
      const end = (row: ExchangeSummary) => {
        const ended = next() < 0.2 ? { ...row, state: "failed" } : { ...row, state: "completed", statusCode: 200, downloadBytes: 11 };
        save(store, ended);
        events.push(ended);
      };
      const shown = () => {
        top = Math.max(0, Math.min(top, (view.total ?? 0) - 10));
        return [top, top + 10] as const;
      };
      const answerAll = async () => {
        while (questions.length > 0) {
          const q = questions.shift()!;
          q.resolve(q.read ?? store.query(q.filter, q.offset, q.limit));
          await flush();
        }
      };
      for (let step = 0; step < 300; step++) {
        const action = next();
        if (action < 0.2) {
          // Saves can be announced out of their start order.
          clock += Math.floor(next() * 5) - 2;
          const [pending] = timed(1, clock, { state: "pending", statusCode: null, downloadBytes: 0, host: host() });
          store.add(pending!);
          events.push(pending!);
          open.push(pending!);
        } else if (action < 0.35 && open.length > 0) {
          end(open.splice(Math.floor(next() * open.length), 1)[0]!);
        } else if (action < 0.55 && events.length > 0) {
          view.insert(events.shift()!);
        } else if (action < 0.65) {
          const q = questions.find((q) => !q.read);
          if (q) q.read = store.query(q.filter, q.offset, q.limit);
        } else if (action < 0.8) {
          const at = questions.findIndex((q) => q.read);
          if (at >= 0) {
            const [q] = questions.splice(at, 1);
            q!.resolve(q!.read!);
            await flush();
          }
        } else if (action < 0.9) {
          if (next() < 0.3) top = Math.floor(next() * (view.total ?? 0));
          view.need(...shown());
        } else if (action < 0.93) {
          view.reload(...shown());
        }
      }
      for (const row of open) end(row);
      while (events.length > 0) {
        view.insert(events.shift()!);
        if (next() < 0.3) await answerAll();
      }
      await answerAll();
      // The controller's refresh after the last live row.
      if (!view.settle(store.query(filter, 0, 1), view.currentGeneration)) view.reload(...shown());
      await answerAll();
      view.need(...shown());
      await answerAll();
      expect(view.isUnsure, `seed ${seed}`).toBe(false);
      expect(view.total, `seed ${seed}`).toBe(store.query(filter, 0, 1).total);
      const rows = store.query(filter, 0, store.rows.length).rows;
      for (const [index, row] of view.held()) {
        expect(row, `seed ${seed}, row ${index}`).toBe(rows[index]);
      }
    }
  });
});
