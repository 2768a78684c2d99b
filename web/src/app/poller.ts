// Calls repeated for state that no event announces. Each task keeps one call in flight at most
// and runs on its interval (a shorter one while the window is visible); nothing runs before
// `start` or after `stop`.
//
// Where the shell watches calls (`Watcher`), it runs them on its own timer and tells the page
// only when an answer changed; the page then asks for it, so an idle window is not woken each
// round. Elsewhere one page timer serves every task, and tasks due within a few milliseconds of
// each other go out together. Either way the calls that go out at once travel as one message.
//
//   const poller = new Poller(store.invoke, documentVisibility, ipc.together, ipc.watcher);
//   poller.add({ command: "get_proxy_status", visibleMs: 2000, hiddenMs: 2000, apply: () => {} });
//   poller.start(); … poller.stop();

import { computed, signal, type Signal } from "@preact/signals";

import type { PausedBreakpoint } from "../breakpoints/model";
import type { InterceptorState } from "../interceptor/model";
import { isUnknownCommand, type Invoke, type Watcher } from "../ipc";
import type { McpApproval } from "../mcp/model";

export interface PollTask<T = unknown> {
  command: string;
  args?: object;
  visibleMs: number;
  hiddenMs: number;
  apply(value: T): void;
}

// Whether the window is shown, and a way to hear when that changes.
export interface Visibility {
  visible(): boolean;
  subscribe(onChange: () => void): () => void;
}

export const documentVisibility: Visibility = {
  visible: () => document.visibilityState === "visible",
  subscribe(onChange) {
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  },
};

// Tasks due this close after the first one due are sent with it.
const SLACK_MS = 25;

interface Slot {
  task: PollTask;
  inFlight: boolean;
  sentAt: number;
  // When the next call is due; null while one is in flight or the task is not running.
  dueAt: number | null;
  // The build has no such command: asking again would only fail again.
  absent: boolean;
  // Asked for again while a call was out: that call's answer may predate what changed.
  again: boolean;
  // Ends the shell's watch of the task.
  unwatch: (() => void) | null;
}

export class Poller {
  private readonly slots: Slot[] = [];
  private running = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private unsubscribe: (() => void) | null = null;
  // The shell runs the tasks' timers (from `start` to `stop`).
  private watching = false;
  private unGap: (() => void) | null = null;
  // Tasks whose answer changed, asked for together once the notices at hand are read.
  private readonly changed = new Set<Slot>();

  constructor(
    private readonly invoke: Invoke,
    private readonly visibility: Visibility = documentVisibility,
    // Sends the calls of one round as one message to the shell.
    private readonly together: (fn: () => void) => void = (fn) => fn(),
    private readonly watcher?: Watcher,
  ) {}

  // Returns the function that ends the task: it is not asked again, and an answer still out is
  // dropped.
  add<T>(task: PollTask<T>): () => void {
    const slot: Slot = { task: task as PollTask, inFlight: false, sentAt: 0, dueAt: null, absent: false, again: false, unwatch: null };
    this.slots.push(slot);
    if (this.running && this.watching) this.watch(slot);
    else if (this.running) this.send(slot);
    return () => {
      slot.absent = true;
      slot.dueAt = null;
      this.unwatch(slot);
      const index = this.slots.indexOf(slot);
      if (index >= 0) this.slots.splice(index, 1);
      this.arm();
    };
  }

  get started(): boolean {
    return this.running;
  }

  // Every task is asked at once, then on its interval.
  start(): void {
    if (this.running) return;
    this.running = true;
    this.watching = this.watcher?.available() ?? false;
    if (this.watching) {
      const watcher = this.watcher!;
      this.unsubscribe = this.visibility.subscribe(() => watcher.visible(this.visibility.visible()));
      watcher.visible(this.visibility.visible());
      // A change notice may have been among the messages missed.
      this.unGap = watcher.onGap(() => {
        for (const slot of this.slots) this.answerChanged(slot);
      });
      // The shell's first answers bring the first calls.
      for (const slot of this.slots) this.watch(slot);
      return;
    }
    this.unsubscribe = this.visibility.subscribe(() => {
      for (const slot of this.slots) if (!slot.inFlight) this.schedule(slot);
      this.arm();
    });
    // A call still out from before a stop goes on by itself once it answers.
    this.together(() => {
      for (const slot of this.slots) if (!slot.inFlight) this.send(slot);
    });
  }

  // Asks `command` now rather than on its interval, after something changed what it answers; a
  // call already out is followed by a fresh one as soon as it answers.
  refresh(command: string): void {
    for (const slot of this.slots) {
      if (slot.task.command !== command) continue;
      if (slot.inFlight) slot.again = true;
      else this.send(slot);
    }
    this.arm();
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.unGap?.();
    this.unGap = null;
    for (const slot of this.slots) this.unwatch(slot);
    this.changed.clear();
    clearTimeout(this.timer);
    this.timer = undefined;
    for (const slot of this.slots) slot.dueAt = null;
  }

  private send(slot: Slot): void {
    if (!this.running || slot.absent) return;
    slot.dueAt = null;
    slot.inFlight = true;
    slot.sentAt = performance.now();
    const { command, args } = slot.task;
    (args ? this.invoke(command, args) : this.invoke(command)).then(
      (value) => {
        if (this.running && !slot.absent) slot.task.apply(value);
      },
      (error: unknown) => {
        // Other failures keep the last answer shown; the next call may well succeed.
        if (isUnknownCommand(error, slot.task.command)) {
          slot.absent = true;
          this.unwatch(slot);
        }
      },
    ).finally(() => {
      slot.inFlight = false;
      if (slot.again) {
        slot.again = false;
        this.send(slot);
      } else this.schedule(slot);
      this.arm();
    });
  }

  private watch(slot: Slot): void {
    if (slot.absent || slot.unwatch) return;
    const { command, args, visibleMs, hiddenMs } = slot.task;
    slot.unwatch = this.watcher!.watch(command, args ?? {}, visibleMs, hiddenMs, () => this.answerChanged(slot));
  }

  private unwatch(slot: Slot): void {
    slot.unwatch?.();
    slot.unwatch = null;
  }

  // The shell saw the task's answer change: asked for with the other changes read in this task.
  private answerChanged(slot: Slot): void {
    if (!this.running || slot.absent) return;
    if (slot.inFlight) {
      slot.again = true;
      return;
    }
    if (this.changed.size === 0)
      queueMicrotask(() => {
        const due = [...this.changed];
        this.changed.clear();
        this.together(() => {
          for (const s of due) if (!s.inFlight) this.send(s);
        });
      });
    this.changed.add(slot);
  }

  private schedule(slot: Slot): void {
    slot.dueAt = null;
    if (!this.running || slot.absent || this.watching) return;
    const interval = this.visibility.visible() ? slot.task.visibleMs : slot.task.hiddenMs;
    slot.dueAt = slot.sentAt + interval;
  }

  // The one timer, set for the task due first.
  private arm(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!this.running) return;
    let first = Infinity;
    for (const slot of this.slots) if (slot.dueAt !== null) first = Math.min(first, slot.dueAt);
    if (first === Infinity) return;
    this.timer = setTimeout(() => this.tick(), Math.max(0, first - performance.now()));
  }

  private tick(): void {
    this.timer = undefined;
    const horizon = performance.now() + SLACK_MS;
    this.together(() => {
      for (const slot of this.slots) if (slot.dueAt !== null && slot.dueAt <= horizon) this.send(slot);
    });
    this.arm();
  }
}

// The waiting lists: messages paused at breakpoints, requests the interceptor holds (with its
// switch and rules, which come in the same answer) and MCP actions waiting for approval. The
// sidebar counts them, their screens show them, and `onArrival` hears of entries not in the
// previous answer.
export type WaitingList = "breakpoints" | "interceptor" | "mcp";

export type Arrival =
  | { list: "breakpoints"; entries: PausedBreakpoint[] }
  | { list: "interceptor"; entries: InterceptorState["pending"] }
  | { list: "mcp"; entries: McpApproval[] };

const COMMANDS: Record<WaitingList, string> = {
  breakpoints: "list_paused_breakpoints",
  interceptor: "get_interceptor_state",
  mcp: "list_mcp_approvals",
};

interface Entry {
  id: string;
}

// One list's bookkeeping: the ids of the last answer, and ids decided here, which an answer
// sent before the decision may still carry.
class Ids {
  last = new Set<string>();
  gone = new Set<string>();

  // The entries still waiting, and those that are new since the last answer.
  take<T extends Entry>(entries: T[]): { kept: T[]; fresh: T[] } {
    const kept = entries.filter((e) => !this.gone.has(e.id));
    const fresh = kept.filter((e) => !this.last.has(e.id));
    const ids = new Set(entries.map((e) => e.id));
    for (const id of this.gone) if (!ids.has(id)) this.gone.delete(id);
    this.last = new Set(kept.map((e) => e.id));
    return { kept, fresh };
  }
}

function entries<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

// Polls repeat the same answer: only a change redraws.
function assign<T>(target: Signal<T>, value: T): void {
  if (JSON.stringify(target.value) !== JSON.stringify(value)) target.value = value;
}

export class WaitingLists {
  readonly paused = signal<PausedBreakpoint[]>([]);
  // Null until the first answer.
  readonly interceptorState = signal<InterceptorState | null>(null);
  readonly approvals = signal<McpApproval[]>([]);
  readonly breakpoints = computed(() => this.paused.value.length);
  readonly interceptor = computed(() => this.interceptorState.value?.pending.length ?? 0);
  readonly mcp = computed(() => this.approvals.value.length);

  private readonly ids: Record<WaitingList, Ids> = { breakpoints: new Ids(), interceptor: new Ids(), mcp: new Ids() };
  private readonly arrivals = new Set<(arrival: Arrival) => void>();

  constructor(private readonly poller: Poller) {
    const every = { visibleMs: 500, hiddenMs: 2000 };
    poller.add({
      command: COMMANDS.breakpoints,
      ...every,
      apply: (v) => {
        const { kept, fresh } = this.ids.breakpoints.take(entries<PausedBreakpoint>(v));
        assign(this.paused, kept);
        if (fresh.length) this.announce({ list: "breakpoints", entries: fresh });
      },
    });
    poller.add({
      command: COMMANDS.interceptor,
      ...every,
      apply: (v) => {
        const state = v as InterceptorState | null;
        if (!state || typeof state !== "object") return;
        const { kept, fresh } = this.ids.interceptor.take(entries<InterceptorState["pending"][number]>(state.pending));
        assign(this.interceptorState, { ...state, pending: kept });
        if (fresh.length) this.announce({ list: "interceptor", entries: fresh });
      },
    });
    poller.add({
      command: COMMANDS.mcp,
      ...every,
      apply: (v) => {
        const { kept, fresh } = this.ids.mcp.take(entries<McpApproval>(v));
        assign(this.approvals, kept);
        if (fresh.length) this.announce({ list: "mcp", entries: fresh });
      },
    });
    // The proxy's status is kept in the app store, which reads this call's answers.
    poller.add({ command: "get_proxy_status", visibleMs: 2000, hiddenMs: 10_000, apply: () => {} });
  }

  onArrival(handler: (arrival: Arrival) => void): () => void {
    this.arrivals.add(handler);
    return () => this.arrivals.delete(handler);
  }

  // Asks a list again now, after a decision or a change of its rules.
  refresh(list: WaitingList): void {
    this.poller.refresh(COMMANDS[list]);
  }

  // An entry decided here, or found to be no longer waiting, leaves its list at once.
  drop(list: WaitingList, id: string): void {
    this.ids[list].gone.add(id);
    this.ids[list].last.delete(id);
    if (list === "breakpoints") this.paused.value = this.paused.value.filter((e) => e.id !== id);
    else if (list === "mcp") this.approvals.value = this.approvals.value.filter((e) => e.id !== id);
    else {
      const state = this.interceptorState.value;
      if (state) this.interceptorState.value = { ...state, pending: state.pending.filter((e) => e.id !== id) };
    }
    this.refresh(list);
  }

  // A decision that failed for a reason of its own: the entry may still wait, so answers show it again.
  restore(list: WaitingList, id: string): void {
    this.ids[list].gone.delete(id);
    this.ids[list].last.add(id);
    this.refresh(list);
  }

  private announce(arrival: Arrival): void {
    for (const handler of this.arrivals) handler(arrival);
  }
}
