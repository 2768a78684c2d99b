// Calls repeated on a timer for state that no event announces. Each task keeps one call in flight
// at most and waits its interval from the start of the last call (a shorter one while the window
// is visible); nothing runs before `start` or after `stop`. One timer serves every task, and
// tasks due within a few milliseconds of each other go out together, so an idle window wakes
// once per round rather than once per task.
//
//   const poller = new Poller(store.invoke);
//   poller.add({ command: "get_proxy_status", visibleMs: 2000, hiddenMs: 2000, apply: () => {} });
//   poller.start(); … poller.stop();

import { signal } from "@preact/signals";

import { isUnknownCommand, type Invoke } from "../ipc";

export interface PollTask<T = unknown> {
  command: string;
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
}

export class Poller {
  private readonly slots: Slot[] = [];
  private running = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly visibility: Visibility = documentVisibility,
  ) {}

  add<T>(task: PollTask<T>): void {
    const slot: Slot = { task: task as PollTask, inFlight: false, sentAt: 0, dueAt: null, absent: false };
    this.slots.push(slot);
    if (this.running) this.send(slot);
  }

  get started(): boolean {
    return this.running;
  }

  // Every task is asked at once, then on its interval.
  start(): void {
    if (this.running) return;
    this.running = true;
    this.unsubscribe = this.visibility.subscribe(() => {
      for (const slot of this.slots) if (!slot.inFlight) this.schedule(slot);
      this.arm();
    });
    // A call still out from before a stop goes on by itself once it answers.
    for (const slot of this.slots) if (!slot.inFlight) this.send(slot);
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.unsubscribe?.();
    this.unsubscribe = null;
    clearTimeout(this.timer);
    this.timer = undefined;
    for (const slot of this.slots) slot.dueAt = null;
  }

  private send(slot: Slot): void {
    if (!this.running || slot.absent) return;
    slot.dueAt = null;
    slot.inFlight = true;
    slot.sentAt = performance.now();
    this.invoke(slot.task.command).then(
      (value) => {
        if (this.running) slot.task.apply(value);
      },
      (error: unknown) => {
        // Other failures keep the last answer shown; the next call may well succeed.
        if (isUnknownCommand(error, slot.task.command)) slot.absent = true;
      },
    ).finally(() => {
      slot.inFlight = false;
      this.schedule(slot);
      this.arm();
    });
  }

  private schedule(slot: Slot): void {
    slot.dueAt = null;
    if (!this.running || slot.absent) return;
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
    for (const slot of this.slots) if (slot.dueAt !== null && slot.dueAt <= horizon) this.send(slot);
    this.arm();
  }
}

// The waiting lists the sidebar counts: paused breakpoints, requests the interceptor holds and
// MCP actions waiting for approval.
export class WaitingLists {
  readonly breakpoints = signal(0);
  readonly interceptor = signal(0);
  readonly mcp = signal(0);

  constructor(poller: Poller) {
    const count = (value: unknown) => (Array.isArray(value) ? value.length : 0);
    const every = { visibleMs: 500, hiddenMs: 2000 };
    poller.add({ command: "list_paused_breakpoints", ...every, apply: (v) => (this.breakpoints.value = count(v)) });
    poller.add({
      command: "get_interceptor_state",
      ...every,
      apply: (v) => (this.interceptor.value = count((v as { pending?: unknown } | null)?.pending)),
    });
    poller.add({ command: "list_mcp_approvals", ...every, apply: (v) => (this.mcp.value = count(v)) });
    // The proxy's status is kept in the app store, which reads this call's answers.
    poller.add({ command: "get_proxy_status", visibleMs: 2000, hiddenMs: 10_000, apply: () => {} });
  }
}
