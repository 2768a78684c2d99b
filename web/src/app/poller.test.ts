import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { CommandFailure, type Watcher } from "../ipc";
import { type Arrival, Poller, type Visibility, WaitingLists } from "./poller";
import { ScriptedIpc, settle } from "./testIpc";

class Window implements Visibility {
  shown = true;
  private handlers = new Set<() => void>();
  visible = () => this.shown;
  subscribe(onChange: () => void) {
    this.handlers.add(onChange);
    return () => this.handlers.delete(onChange);
  }
  set(shown: boolean) {
    this.shown = shown;
    for (const handler of this.handlers) handler();
  }
  get subscribers() {
    return this.handlers.size;
  }
}

// The shell's side of watched calls: what is watched, the visibility it was told, and the
// change notices a case sends.
class ShellWatches implements Watcher {
  readonly watched = new Map<string, { args: object; visibleMs: number; hiddenMs: number; changed: () => void }>();
  readonly shown: boolean[] = [];
  private gaps = new Set<() => void>();
  available = () => true;
  watch(name: string, args: object, visibleMs: number, hiddenMs: number, changed: () => void) {
    if (this.watched.has(name)) throw new Error(`${name} watched twice`);
    this.watched.set(name, { args, visibleMs, hiddenMs, changed });
    return () => this.watched.delete(name);
  }
  visible(shown: boolean) {
    this.shown.push(shown);
  }
  onGap(handler: () => void) {
    this.gaps.add(handler);
    return () => this.gaps.delete(handler);
  }
  change(...names: string[]) {
    for (const name of names) this.watched.get(name)?.changed();
  }
  gap() {
    for (const handler of this.gaps) handler();
  }
}

// Moves the fake clock and lets the answers it released run.
async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

describe("poller", () => {
  // The poller measures its waits with performance.now: that clock is faked too.
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
  afterEach(() => vi.useRealTimers());

  function setUp() {
    const ipc = new ScriptedIpc();
    const shown = new Window();
    const poller = new Poller(ipc.invoke, shown);
    const seen: unknown[] = [];
    poller.add({ command: "fast", visibleMs: 500, hiddenMs: 2000, apply: (v) => seen.push(v) });
    return { ipc, shown, poller, seen };
  }

  it("asks at once, then every interval while visible and slower while hidden", async () => {
    const { ipc, shown, poller, seen } = setUp();
    ipc.answer("fast", 1);
    await advance(10_000);
    expect(ipc.count("fast")).toBe(0);
    poller.start();
    await settle();
    expect(ipc.count("fast")).toBe(1);
    await advance(2000);
    expect(ipc.count("fast")).toBe(5);
    shown.set(false);
    await advance(2000);
    expect(ipc.count("fast")).toBe(6);
    await advance(1999);
    expect(ipc.count("fast")).toBe(6);
    // Shown again: the wait shrinks to the visible interval at once.
    shown.set(true);
    await advance(0);
    expect(ipc.count("fast")).toBe(7);
    await advance(500);
    expect(ipc.count("fast")).toBe(8);
    expect(seen.every((v) => v === 1)).toBe(true);
  });

  it("keeps one call of each task in flight", async () => {
    const { ipc, poller, seen } = setUp();
    ipc.hold("fast");
    poller.start();
    await advance(5000);
    expect(ipc.count("fast")).toBe(1);
    // Overdue: the next call goes as soon as the answer is in.
    ipc.take("fast").resolve("late");
    await settle();
    expect(seen).toEqual(["late"]);
    await advance(0);
    expect(ipc.count("fast")).toBe(2);
    ipc.take("fast").resolve("quick");
    await advance(499);
    expect(ipc.count("fast")).toBe(2);
    await advance(1);
    expect(ipc.count("fast")).toBe(3);
  });

  it("stops asking and taking answers on stop, and restarts without doubling a call", async () => {
    const { ipc, shown, poller, seen } = setUp();
    ipc.hold("fast");
    poller.start();
    await settle();
    poller.stop();
    expect(shown.subscribers).toBe(0);
    ipc.take("fast").resolve("after stop");
    await advance(5000);
    expect(seen).toEqual([]);
    expect(ipc.count("fast")).toBe(1);

    ipc.hold("fast");
    poller.start();
    await settle();
    expect(ipc.count("fast")).toBe(2);
    poller.stop();
    poller.start();
    await advance(5000);
    // The call from before the stop is still out: no second one beside it.
    expect(ipc.count("fast")).toBe(2);
    ipc.take("fast").resolve("answered");
    await advance(500);
    expect(seen).toEqual(["answered"]);
    expect(ipc.count("fast")).toBe(3);
    poller.stop();
  });

  it("ends a task with its arguments: not asked again, and its answer still out is dropped", async () => {
    const { ipc, poller, seen } = setUp();
    const console: unknown[] = [];
    ipc.hold("list_script_console");
    ipc.answer("fast", 1);
    const end = poller.add({ command: "list_script_console", args: { limit: 500 }, visibleMs: 1000, hiddenMs: 1000, apply: (v) => console.push(v) });
    poller.start();
    await settle();
    expect(ipc.calls.find((c) => c.name === "list_script_console")?.args).toEqual({ limit: 500 });
    end();
    ipc.take("list_script_console").resolve(["late"]);
    await advance(5000);
    expect(console).toEqual([]);
    expect(ipc.count("list_script_console")).toBe(1);
    // The other tasks go on.
    expect(seen.length).toBeGreaterThan(5);
    poller.stop();
  });

  it("gives up on a command the build lacks, and keeps asking after other failures", async () => {
    const { ipc, poller, seen } = setUp();
    poller.add({ command: "missing", visibleMs: 500, hiddenMs: 2000, apply: (v) => seen.push(v) });
    let calls = 0;
    ipc.answer("fast", () => {
      if (++calls === 1) throw new CommandFailure("storage", "storage error: busy");
      return calls;
    });
    poller.start();
    await advance(1000);
    expect(ipc.count("missing")).toBe(1);
    expect(ipc.count("fast")).toBe(3);
    expect(seen).toEqual([2, 3]);
    poller.stop();
  });

  it("counts the waiting lists for the sidebar, each round's calls sent together", async () => {
    const ipc = new ScriptedIpc();
    const rounds: string[][] = [];
    const together = (fn: () => void) => {
      const before = ipc.calls.length;
      fn();
      rounds.push(ipc.calls.slice(before).map((c) => c.name));
    };
    const poller = new Poller(ipc.invoke, new Window(), together);
    const waiting = new WaitingLists(poller);
    ipc
      .answer("list_paused_breakpoints", [{ id: "a" }, { id: "b" }])
      .answer("get_interceptor_state", { enabled: true, rules: [{}], pending: [{ id: "c" }] })
      .answer("list_mcp_approvals", [])
      .answer("get_proxy_status", { state: "stopped" });
    poller.start();
    await settle();
    expect([waiting.breakpoints.value, waiting.interceptor.value, waiting.mcp.value]).toEqual([2, 1, 0]);
    ipc.answer("list_mcp_approvals", [{ id: "d" }, { id: "e" }, { id: "f" }]).answer("list_paused_breakpoints", []);
    await advance(500);
    expect([waiting.breakpoints.value, waiting.interceptor.value, waiting.mcp.value]).toEqual([0, 1, 3]);
    await advance(1500);
    // Three lists every 500 ms, the proxy's status every 2 s, and one timer for all of them.
    expect(ipc.count("list_mcp_approvals")).toBe(5);
    expect(ipc.count("get_proxy_status")).toBe(2);
    expect(vi.getTimerCount()).toBe(1);
    const lists = ["list_paused_breakpoints", "get_interceptor_state", "list_mcp_approvals"];
    expect(rounds.filter((r) => r.length > 0)).toEqual([
      [...lists, "get_proxy_status"],
      lists,
      lists,
      lists,
      [...lists, "get_proxy_status"],
    ]);
    poller.stop();
  });

  it("asks again at once on refresh, and once more after a call that was already out", async () => {
    const { ipc, poller, seen } = setUp();
    ipc.hold("fast");
    poller.start();
    await settle();
    poller.refresh("fast");
    expect(ipc.count("fast")).toBe(1);
    // The answer out may predate the change: a fresh call follows it without waiting.
    ipc.take("fast").resolve("before");
    await settle();
    expect(ipc.count("fast")).toBe(2);
    ipc.take("fast").resolve("after");
    await settle();
    poller.refresh("fast");
    expect(ipc.count("fast")).toBe(3);
    ipc.take("fast").resolve("again");
    await advance(499);
    expect(ipc.count("fast")).toBe(3);
    await advance(1);
    expect(ipc.count("fast")).toBe(4);
    expect(seen).toEqual(["before", "after", "again"]);
    poller.stop();
  });

  describe("the waiting lists", () => {
    function lists() {
      const ipc = new ScriptedIpc()
        .answer("list_paused_breakpoints", [])
        .answer("get_interceptor_state", { enabled: true, rules: [], pending: [] })
        .answer("list_mcp_approvals", [])
        .answer("get_proxy_status", { state: "running" });
      const poller = new Poller(ipc.invoke, new Window());
      const waiting = new WaitingLists(poller);
      const arrivals: Arrival[] = [];
      waiting.onArrival((a) => arrivals.push(a));
      return { ipc, poller, waiting, arrivals, ids: () => arrivals.map((a) => [a.list, a.entries.map((e) => e.id)]) };
    }

    it("hear once of each entry that was not in the previous answer", async () => {
      const { ipc, poller, ids } = lists();
      ipc.answer("list_paused_breakpoints", [{ id: "a" }]);
      poller.start();
      await settle();
      ipc.answer("list_paused_breakpoints", [{ id: "a" }, { id: "b" }, { id: "c" }]);
      ipc.answer("get_interceptor_state", { enabled: true, rules: [], pending: [{ id: "h" }] });
      await advance(500);
      await advance(500);
      expect(ids()).toEqual([
        ["breakpoints", ["a"]],
        ["breakpoints", ["b", "c"]],
        ["interceptor", ["h"]],
      ]);
      poller.stop();
    });

    it("drop a decided entry at once, also from an answer sent before the decision", async () => {
      const { ipc, poller, waiting, ids } = lists();
      ipc.answer("list_mcp_approvals", [{ id: "m1" }, { id: "m2" }]);
      poller.start();
      await settle();
      ipc.hold("list_mcp_approvals");
      await advance(500);
      waiting.drop("mcp", "m1");
      expect(waiting.approvals.value.map((a) => a.id)).toEqual(["m2"]);
      // The call out from before the decision still lists it.
      ipc.take("list_mcp_approvals").resolve([{ id: "m1" }, { id: "m2" }]);
      await settle();
      expect(waiting.approvals.value.map((a) => a.id)).toEqual(["m2"]);
      expect(waiting.mcp.value).toBe(1);
      // A decision that failed for its own reasons gives the entry back, without a second arrival.
      waiting.restore("mcp", "m1");
      ipc.take("list_mcp_approvals").resolve([{ id: "m1" }, { id: "m2" }]);
      await settle();
      expect(waiting.approvals.value.map((a) => a.id)).toEqual(["m1", "m2"]);
      expect(ids()).toEqual([["mcp", ["m1", "m2"]]]);
      poller.stop();
    });

    it("drop a held request from the interceptor's state and keep its switch and rules", async () => {
      const { ipc, poller, waiting } = lists();
      const rule = { id: "r", name: "Allow a" };
      ipc.answer("get_interceptor_state", { enabled: true, rules: [rule], pending: [{ id: "h1" }, { id: "h2" }] });
      poller.start();
      await settle();
      waiting.drop("interceptor", "h1");
      expect(waiting.interceptorState.value).toEqual({ enabled: true, rules: [rule], pending: [{ id: "h2" }] });
      expect(waiting.interceptor.value).toBe(1);
      poller.stop();
    });
  });

  describe("with the shell watching", () => {
    function setUp() {
      const ipc = new ScriptedIpc().answer("fast", 1).answer("slow", 2);
      const shell = new ShellWatches();
      const shown = new Window();
      const rounds: string[][] = [];
      const together = (fn: () => void) => {
        const before = ipc.calls.length;
        fn();
        rounds.push(ipc.calls.slice(before).map((c) => c.name));
      };
      const poller = new Poller(ipc.invoke, shown, together, shell);
      const seen: unknown[] = [];
      poller.add({ command: "fast", visibleMs: 500, hiddenMs: 2000, apply: (v) => seen.push(v) });
      poller.add({ command: "slow", args: { limit: 5 }, visibleMs: 2000, hiddenMs: 10_000, apply: (v) => seen.push(v) });
      return { ipc, shell, shown, poller, seen, rounds };
    }

    it("asks only when the shell says an answer changed, the changes at hand together, and no page timer", async () => {
      const { ipc, shell, shown, poller, seen, rounds } = setUp();
      poller.start();
      expect([...shell.watched.entries()].map(([name, w]) => [name, w.args, w.visibleMs, w.hiddenMs])).toEqual([
        ["fast", {}, 500, 2000],
        ["slow", { limit: 5 }, 2000, 10_000],
      ]);
      expect(shell.shown).toEqual([true]);
      await advance(10_000);
      expect(ipc.calls).toEqual([]);
      expect(vi.getTimerCount()).toBe(0);
      // The first answers, then a change of one.
      shell.change("fast", "slow");
      await settle();
      shell.change("fast");
      await settle();
      expect(rounds).toEqual([["fast", "slow"], ["fast"]]);
      expect(ipc.calls[1]!.args).toEqual({ limit: 5 });
      expect(seen).toEqual([1, 2, 1]);
      shown.set(false);
      shown.set(true);
      expect(shell.shown).toEqual([true, false, true]);
      poller.stop();
      expect(shell.watched.size).toBe(0);
      expect(shown.subscribers).toBe(0);
    });

    it("asks once more after a change that came while a call was out", async () => {
      const { ipc, shell, poller, seen } = setUp();
      ipc.hold("fast");
      poller.start();
      shell.change("fast");
      await settle();
      shell.change("fast");
      shell.change("fast");
      await settle();
      expect(ipc.count("fast")).toBe(1);
      ipc.take("fast").resolve("before");
      await settle();
      expect(ipc.count("fast")).toBe(2);
      ipc.take("fast").resolve("after");
      await settle();
      expect(ipc.count("fast")).toBe(2);
      expect(seen).toEqual(["before", "after"]);
      poller.stop();
    });

    it("ends the watch of a command the build lacks and of an ended task, and asks every task after a gap", async () => {
      const { ipc, shell, poller } = setUp();
      const end = poller.add({ command: "panel", visibleMs: 1000, hiddenMs: 5000, apply: () => {} });
      poller.add({ command: "missing", visibleMs: 500, hiddenMs: 2000, apply: () => {} });
      poller.start();
      shell.change("missing");
      await settle();
      expect(shell.watched.has("missing")).toBe(false);
      end();
      expect([...shell.watched.keys()]).toEqual(["fast", "slow"]);
      // Added while running: watched at once.
      poller.add({ command: "later", visibleMs: 1000, hiddenMs: 5000, apply: () => {} });
      expect(shell.watched.has("later")).toBe(true);
      ipc.answer("later", 3);
      shell.gap();
      await settle();
      expect(ipc.calls.map((c) => c.name).sort()).toEqual(["fast", "later", "missing", "slow"]);
      poller.stop();
      shell.change("fast");
      await settle();
      expect(ipc.count("fast")).toBe(1);
    });

    it("falls back to its own timer where the shell cannot watch", async () => {
      const ipc = new ScriptedIpc().answer("fast", 1);
      const shell = new ShellWatches();
      shell.available = () => false;
      const poller = new Poller(ipc.invoke, new Window(), undefined, shell);
      poller.add({ command: "fast", visibleMs: 500, hiddenMs: 2000, apply: () => {} });
      poller.start();
      await advance(1000);
      expect(ipc.count("fast")).toBe(3);
      expect(shell.watched.size).toBe(0);
      poller.stop();
    });
  });
});
