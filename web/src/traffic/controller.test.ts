import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppStore } from "../app/store";
import { ScriptedIpc, settle } from "../app/testIpc";
import { TrafficController } from "./controller";
import type { ExchangeFilter } from "./model";
import { FakeStore, summary, timed } from "./testStore";

// The traffic controller on scripted calls: `list_exchanges` answered by an in-memory store.
function setUp(rows = timed(3)) {
  const ipc = new ScriptedIpc();
  const db = new FakeStore(rows);
  ipc.answer("list_exchanges", (args: object | undefined) => {
    const { query } = args as { query: ExchangeFilter & { offset: number; limit: number } };
    const { offset, limit, ...filter } = query;
    return db.query(filter, offset, limit);
  });
  const reported: unknown[] = [];
  const store = new AppStore(ipc, (e) => reported.push(e));
  const controller = new TrafficController({ invoke: store.invoke, listen: ipc.listen }, store, (e) => reported.push(e));
  return { ipc, db, store, controller, reported };
}

async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

const EVENTS = ["traffic://exchange", "traffic://exchange-deleted", "traffic://cleanup"];

describe("traffic controller", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    vi.stubGlobal("requestAnimationFrame", (fn: () => void) => setTimeout(fn, 16));
    vi.stubGlobal("cancelAnimationFrame", (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("places live rows and refreshes the total once a second, and once more after the last", async () => {
    const { ipc, db, controller } = setUp();
    await controller.start();
    await settle();
    expect(controller.window.total).toBe(3);
    const pagesAtStart = ipc.count("list_exchanges");
    // One row every 100 ms for two and a half seconds, each saved before it is announced.
    for (let i = 0; i < 25; i++) {
      const [row] = timed(1, 1000 + i);
      db.add(row!);
      ipc.emit("traffic://exchange", row);
      await advance(100);
    }
    expect(controller.window.total).toBe(28);
    expect(controller.window.rowAt(0)?.id).toBe(db.rows[0]!.id);
    const oneRow = () => ipc.calls.slice(pagesAtStart).filter((c) => (c.args as { query: { limit: number } }).query.limit === 1).length;
    expect(oneRow()).toBe(2);
    await advance(2000);
    expect(oneRow()).toBe(3);
    expect(controller.busy()).toBe(false);
    // Not an exchange summary: ignored.
    ipc.emit("traffic://exchange", { id: 1 });
    await advance(2000);
    expect(controller.window.total).toBe(28);
  });

  it("reloads after the shell's gap notice and a cleanup, and drops a deleted row", async () => {
    const { ipc, db, controller } = setUp();
    await controller.start();
    await settle();
    for (const [what, send] of [
      ["gap", () => ipc.gap(5)],
      ["cleanup", () => ipc.emit("traffic://cleanup", { removed: 1 })],
    ] as const) {
      db.add(...timed(2, 5000 + db.rows.length));
      send();
      await advance(100);
      expect(controller.window.total, what).toBe(db.rows.length);
    }
    const first = db.rows[0]!;
    controller.selected.value = first;
    db.rows.shift();
    ipc.emit("traffic://exchange-deleted", { exchangeId: first.id });
    expect(controller.selected.value).toBeNull();
    expect(controller.window.total).toBe(db.rows.length);
    expect(controller.window.indexOf(first.id)).toBeUndefined();
  });

  it("empties the list after a clearing, whichever screen asked for it", async () => {
    const { ipc, db, store, controller } = setUp();
    ipc.answer("clear_traffic", null).answer("list_sessions", []).answer("get_storage_stats", null);
    await controller.start();
    await settle();
    controller.selected.value = db.rows[0]!;
    db.rows = [];
    // Another screen's call, through the app store.
    await store.invoke("clear_traffic");
    await advance(100);
    expect(controller.selected.value).toBeNull();
    expect(controller.window.total).toBe(0);
    expect(ipc.count("list_sessions")).toBe(1);
    expect(ipc.count("get_storage_stats")).toBe(1);
  });

  it("keeps the selected exchange as it is now: from its events, and from a page that loaded it again", async () => {
    const { ipc, db, controller } = setUp();
    await controller.start();
    await settle();
    const [pending] = timed(1, 9000, { state: "pending", statusCode: null, durationMs: null });
    db.add(pending!);
    ipc.emit("traffic://exchange", pending);
    await advance(20);
    controller.selected.value = controller.window.rowAt(0)!;
    const final = { ...pending!, state: "completed", statusCode: 200, durationMs: 7 };
    db.rows = db.rows.map((r) => (r.id === final.id ? final : r));
    ipc.emit("traffic://exchange", final);
    expect(controller.selected.value).toBe(final);
    expect(controller.window.rowAt(0)).toBe(final);
    // A pending row read before the end does not take it back.
    ipc.emit("traffic://exchange", pending);
    expect(controller.selected.value).toBe(final);
    // A later state the page heard of only through a reload.
    const later = { ...final, downloadBytes: 99 };
    db.rows = db.rows.map((r) => (r.id === later.id ? later : r));
    ipc.gap(1);
    await advance(100);
    expect(controller.selected.value).toEqual(later);
  });

  it("stops listening on stop", async () => {
    const { ipc, db, store, controller } = setUp();
    ipc.answer("clear_traffic", null).answer("list_sessions", []).answer("get_storage_stats", null);
    await controller.start();
    await controller.start();
    expect(EVENTS.map((e) => ipc.listening(e))).toEqual([1, 1, 1]);
    await settle();
    await controller.stop();
    expect(EVENTS.map((e) => ipc.listening(e))).toEqual([0, 0, 0]);
    const pages = ipc.count("list_exchanges");
    db.rows = [];
    await store.invoke("clear_traffic");
    ipc.emit("traffic://exchange", summary());
    await advance(3000);
    expect(ipc.count("list_exchanges")).toBe(pages);
    // And listens again on a new start.
    await controller.start();
    expect(EVENTS.map((e) => ipc.listening(e))).toEqual([1, 1, 1]);
  });
});
