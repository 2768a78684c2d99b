// Calls repeated on a timer for state that no event announces. Each task keeps one call in flight
// at most and waits its interval from the start of the last call (a shorter one while the window
// is visible); nothing runs before `start` or after `stop`.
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

interface Slot {
  task: PollTask;
  timer: ReturnType<typeof setTimeout> | undefined;
  inFlight: boolean;
  sentAt: number;
  // The build has no such command: asking again would only fail again.
  absent: boolean;
}

export class Poller {
  private readonly slots: Slot[] = [];
  private running = false;
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly visibility: Visibility = documentVisibility,
  ) {}

  add<T>(task: PollTask<T>): void {
    const slot: Slot = { task: task as PollTask, timer: undefined, inFlight: false, sentAt: 0, absent: false };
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
    });
    // A call still out from before a stop goes on by itself once it answers.
    for (const slot of this.slots) if (!slot.inFlight) this.send(slot);
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const slot of this.slots) {
      clearTimeout(slot.timer);
      slot.timer = undefined;
    }
  }

  private send(slot: Slot): void {
    if (!this.running || slot.absent) return;
    slot.timer = undefined;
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
    });
  }

  private schedule(slot: Slot): void {
    clearTimeout(slot.timer);
    slot.timer = undefined;
    if (!this.running || slot.absent) return;
    const interval = this.visibility.visible() ? slot.task.visibleMs : slot.task.hiddenMs;
    const wait = Math.max(0, slot.sentAt + interval - performance.now());
    slot.timer = setTimeout(() => this.send(slot), wait);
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
