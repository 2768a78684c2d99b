// Scripted calls for the controllers' tests: answers per command (a value, a function of the
// arguments, or held until the case settles it), every call kept in order, and events the case
// sends to whatever listens.

import { CallFailure, type EventHandler, type GapHandler, type Invoke, type Ipc, type Listen } from "../ipc";
import { Poller, WaitingLists } from "./poller";
import type { Services } from "./services";
import { Shortcuts } from "./shortcuts";

type Answer = (args: object | undefined) => unknown;

export interface Held {
  name: string;
  args: object | undefined;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class ScriptedIpc implements Ipc {
  readonly calls: Array<{ name: string; args: object | undefined }> = [];
  readonly held: Held[] = [];
  readonly answers = new Map<string, Answer | "hold">();
  private readonly listeners = new Map<string, Set<{ handler: EventHandler; onGap?: GapHandler }>>();

  // `value` is the answer, or a function of the arguments giving it (throw to fail).
  answer(name: string, value: unknown): this {
    this.answers.set(name, typeof value === "function" ? (value as Answer) : () => structuredClone(value));
    return this;
  }

  // Calls of `name` wait in `held` until the case resolves or rejects them.
  hold(name: string): this {
    this.answers.set(name, "hold");
    return this;
  }

  // The oldest held call of `name`, taken out of the list.
  take(name: string): Held {
    const index = this.held.findIndex((h) => h.name === name);
    if (index < 0) throw new Error(`no held call of ${name}`);
    return this.held.splice(index, 1)[0]!;
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  readonly invoke: Invoke = <T>(name: string, args?: object): Promise<T> => {
    this.calls.push({ name, args });
    const answer = this.answers.get(name);
    if (answer === "hold") {
      return new Promise<T>((resolve, reject) => {
        this.held.push({ name, args, resolve: resolve as (v: unknown) => void, reject });
      });
    }
    if (!answer) return Promise.reject(new CallFailure(`Command ${name} not found`));
    try {
      return Promise.resolve(answer(args) as T);
    } catch (error) {
      return Promise.reject(error);
    }
  };

  readonly listen: Listen = async (name, handler, onGap) => {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    const entry = { handler, onGap };
    set.add(entry);
    return async () => {
      set.delete(entry);
    };
  };

  listening(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  emit(name: string, payload: unknown): void {
    for (const { handler } of this.listeners.get(name) ?? []) handler(payload);
  }

  // The shell's notice that `missed` events were dropped.
  gap(missed: number): void {
    for (const set of this.listeners.values()) for (const { onGap } of set) onGap?.(missed);
  }
}

// Lets every promise already settled run its callbacks.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// The services a screen of the waiting lists reads, over scripted calls: the lists' commands
// answer empty unless the case answered them first. Start the returned poller to fill the lists;
// the shortcuts listen once the case calls their `listen`.
export function waitingServices(ipc: ScriptedIpc): { services: Services; poller: Poller } {
  const empty: Record<string, unknown> = {
    list_paused_breakpoints: [],
    get_interceptor_state: { enabled: false, rules: [], pending: [] },
    list_mcp_approvals: [],
    get_proxy_status: {},
  };
  for (const [name, value] of Object.entries(empty)) if (!ipc.answers.has(name)) ipc.answer(name, value);
  const poller = new Poller(ipc.invoke, { visible: () => true, subscribe: () => () => {} });
  const waiting = new WaitingLists(poller);
  return { services: { store: { invoke: ipc.invoke }, waiting, shortcuts: new Shortcuts() } as unknown as Services, poller };
}
