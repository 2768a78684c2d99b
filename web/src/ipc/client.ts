// The interface's one way to the core: named commands answered exactly once, events the core
// pushes, and per-call channels. It sits on the shell's `__shell` page glue.

interface ShellAnswer {
  ok: boolean;
  body: string;
}

interface ShellBatch {
  missed: number;
  items: Array<["e", string, unknown] | ["c", number, unknown]>;
}

interface ShellGlue {
  invoke(name: string, payloadText: string): Promise<ShellAnswer>;
  invokeAll?(calls: Array<[string, string]>): Promise<ShellAnswer[]>;
  invokeBytes(name: string, bytes: Uint8Array): Promise<ShellAnswer>;
  watch?(id: number, name: string, payloadText: string, visibleMs: number, hiddenMs: number): Promise<ShellAnswer>;
  unwatch?(id: number): Promise<ShellAnswer>;
  watchVisible?(visible: boolean): Promise<ShellAnswer>;
  receive(fn: (batch: ShellBatch) => void): void;
}

declare global {
  interface Window {
    __shell?: ShellGlue;
  }
}

// A command's own failure: the `{code, message}` value.
export class CommandFailure extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "CommandFailure";
  }
}

// A failure before or around the command (bad arguments, unknown command): a bare text.
export class CallFailure extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = "CallFailure";
  }
}

function glue(): ShellGlue {
  const shell = window.__shell;
  if (!shell) throw new CallFailure("the window shell is not available");
  return shell;
}

function settle<T>(answer: ShellAnswer): T {
  const value: unknown = JSON.parse(answer.body);
  if (answer.ok) return value as T;
  if (value !== null && typeof value === "object" && "code" in value && "message" in value) {
    const failure = value as { code: unknown; message: unknown };
    throw new CommandFailure(String(failure.code), String(failure.message));
  }
  throw new CallFailure(typeof value === "string" ? value : JSON.stringify(value));
}

interface Gathered {
  name: string;
  payload: string;
  resolve(answer: ShellAnswer): void;
  reject(error: unknown): void;
}
let gathering: Gathered[] | null = null;

function send(name: string, payload: string): Promise<ShellAnswer> {
  if (!gathering) return glue().invoke(name, payload);
  const calls = gathering;
  return new Promise((resolve, reject) => calls.push({ name, payload, resolve, reject }));
}

export async function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  return settle<T>(await send(name, JSON.stringify(args)));
}

// The calls `fn` starts before it returns go to the shell in one message, and each is answered
// once all of them are: for quick reads that fall due together, like the poller's.
export function together(fn: () => void): void {
  if (gathering) return fn();
  const calls: Gathered[] = (gathering = []);
  try {
    fn();
  } finally {
    gathering = null;
  }
  const shell = window.__shell;
  if (calls.length > 1 && shell?.invokeAll) {
    shell.invokeAll(calls.map((c) => [c.name, c.payload])).then(
      (answers) => calls.forEach((c, i) => c.resolve(answers[i]!)),
      (error: unknown) => calls.forEach((c) => c.reject(error)),
    );
    return;
  }
  for (const c of calls) {
    try {
      glue().invoke(c.name, c.payload).then(c.resolve, c.reject);
    } catch (error) {
      c.reject(error);
    }
  }
}

export async function invokeBytes<T = unknown>(name: string, bytes: Uint8Array): Promise<T> {
  return settle<T>(await glue().invokeBytes(name, bytes));
}

export type EventHandler = (payload: unknown) => void;
// Told how many events the shell dropped because the page fell behind: counts kept from events
// are then wrong and should be reloaded.
export type GapHandler = (missed: number) => void;

const listeners = new Map<string, Set<EventHandler>>();
const gapHandlers = new Set<GapHandler>();
const channels = new Map<number, (message: unknown) => void>();
let nextChannel = 1;
let receiving = false;

function receive(batch: ShellBatch): void {
  if (batch.missed > 0) for (const gap of gapHandlers) gap(batch.missed);
  for (const item of batch.items) {
    if (item[0] === "e") {
      const handlers = listeners.get(item[1]);
      if (handlers) for (const handler of handlers) handler(item[2]);
    } else {
      channels.get(item[1])?.(item[2]);
    }
  }
}

function ensureReceiving(): void {
  if (receiving) return;
  glue().receive(receive);
  receiving = true;
}

// Returns the function that stops listening.
export async function listen(
  name: string,
  handler: EventHandler,
  onGap?: GapHandler,
): Promise<() => Promise<void>> {
  ensureReceiving();
  let handlers = listeners.get(name);
  const first = !handlers;
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(handler);
  if (onGap) gapHandlers.add(onGap);
  if (first) await invoke("plugin:event.listen", { event: name });
  return async () => {
    if (onGap) gapHandlers.delete(onGap);
    const current = listeners.get(name);
    if (!current || !current.delete(handler) || current.size > 0) return;
    listeners.delete(name);
    await invoke("plugin:event.unlisten", { event: name });
  };
}

// Calls the shell repeats on its own timer, telling the page only when an answer changed, so an
// idle page is not woken to ask the same again.
export interface Watcher {
  // Whether this shell watches calls.
  available(): boolean;
  // `changed` runs after the first answer and after each that differs from the one before; the
  // page then asks for the answer itself. Returns the function that ends the watch.
  watch(name: string, args: object, visibleMs: number, hiddenMs: number, changed: () => void): () => void;
  // The watches run on their visible or their hidden intervals.
  visible(shown: boolean): void;
  // `handler` runs when the page missed messages, a change notice perhaps among them.
  onGap(handler: () => void): () => void;
}

export const shellWatcher: Watcher = {
  available: () => typeof window !== "undefined" && typeof window.__shell?.watch === "function",
  watch(name, args, visibleMs, hiddenMs, changed) {
    const shell = glue();
    const channel = new Channel(() => changed());
    void shell.watch!(channel.id, name, JSON.stringify(args), visibleMs, hiddenMs);
    return () => {
      channel.close();
      void shell.unwatch!(channel.id);
    };
  },
  visible(shown) {
    void glue().watchVisible!(shown);
  },
  onGap(handler) {
    gapHandlers.add(handler);
    return () => gapHandlers.delete(handler);
  },
};

// The two calls controllers are given instead of importing this module, so that tests can
// script them.
export type Invoke = <T = unknown>(name: string, args?: object) => Promise<T>;
export type Listen = (name: string, handler: EventHandler, onGap?: GapHandler) => Promise<() => Promise<void>>;

export interface Ipc {
  invoke: Invoke;
  listen: Listen;
  // Runs `fn`, sending the calls it starts as one message where the transport can.
  together?: (fn: () => void) => void;
  // Repeats calls in the shell where it can (the poller's).
  watcher?: Watcher;
}

export const shellIpc: Ipc = { invoke, listen, together, watcher: shellWatcher };

export function isUnknownCommand(error: unknown, name: string): boolean {
  return error instanceof CallFailure && error.text === `Command ${name} not found`;
}

export async function emit(name: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event.emit", { event: name, payload });
}

// A per-call channel: pass it as an argument (it travels as its reference text) and the
// command's messages reach `onMessage` in order.
export class Channel<T = unknown> {
  readonly id: number;

  constructor(onMessage: (message: T) => void) {
    ensureReceiving();
    this.id = nextChannel++;
    channels.set(this.id, onMessage as (message: unknown) => void);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
