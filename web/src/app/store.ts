// The facts every screen shares: the start-up answer kept whole (settings, app, proxy, storage,
// sessions, CA, system proxy), then kept current by watching the answers of the commands that
// change it. Screens call through `store.invoke`, so a saved setting or a CA action updates what
// every screen reads, whichever screen made the call; nothing asks for the start-up answer again.

import { signal, type Signal } from "@preact/signals";

import { CommandFailure, isUnknownCommand, type Invoke, type Ipc } from "../ipc";
import type { Session } from "../traffic/model";

export type Theme = "light" | "dark" | "system";

export interface AppSettings {
  version: number;
  onboardingCompleted: boolean;
  general: {
    theme: Theme;
    language: string;
    notifications: boolean;
    minimizeToTray: boolean;
    launchAtStartup: boolean;
  };
  proxy: {
    listenHost: string;
    listenPort: number;
    maxConnections: number;
    idleTimeoutSecs: number;
    requestTimeoutSecs: number;
    upstreamConnectTimeoutSecs: number;
    bypassHosts: string[];
  };
  capture: {
    bodyLimitBytes: number;
    metadataOnly: boolean;
    retentionDays: number;
    storageLimitBytes: number;
    eventQueueCapacity: number;
    excludedHosts: string[];
  };
  tls: { interceptHttps: boolean; excludedHosts: string[] };
  integrations: {
    autoEnableSystemProxy: boolean;
    systemProxyConsent: boolean;
    autoStartCapture: boolean;
    autoConfigureIosSimulators: boolean;
    autoConfigureAndroidEmulators: boolean;
  };
  network: { enabled: boolean; bandwidthKbps: number; latencyMs: number; packetLossPercent: number | null };
}

export interface AppInfo {
  name: string;
  version: string;
  company: string;
  tagline: string;
  platform: string;
  architecture: string;
  dataDirectory: string;
  databasePath: string;
  logDirectory: string;
}

export interface ProxyStatus {
  state: "stopped" | "starting" | "running" | "stopping" | "failed";
  implemented: boolean;
  listenAddress: string;
  activeConnections: number;
  startedAt: string | null;
  lastError: string | null;
  note: string;
}

export interface StorageStats {
  exchanges: number;
  sessions: number;
  storedBodies: number;
  bodyBytes: number;
  websocketBytes: number;
  payloadBytes: number;
  databaseBytes: number;
  captureLimitBytes: number;
}

// Their screens give these records their fields; here they are kept as the core sent them.
export type CertificateStatus = Record<string, unknown>;
export type SystemProxyStatus = Record<string, unknown>;

export interface CaptureStartResult {
  proxy: ProxyStatus;
  systemProxy: SystemProxyStatus | null;
  deviceSetup: Record<string, unknown> | null;
  warnings: string[];
}

export interface Bootstrap {
  app: AppInfo;
  settings: AppSettings;
  proxy: ProxyStatus;
  storage: StorageStats;
  sessions: Session[];
  certificateAuthority: CertificateStatus;
  systemProxy: SystemProxyStatus;
}

type Member = keyof Bootstrap;

// The core is still starting (its store being opened or prepared): the sentence says what it is
// doing, in the core's words.
export interface Startup {
  state: "starting";
  message: string;
}

// Announced by the core at each start-up step, and when it is ready.
export const STARTUP_EVENT = "app://startup";
// While the core starts, the start-up answer is asked again at each announced step, and at least
// this often in case an announcement came before the page listened.
export const STARTUP_RETRY_MS = 1000;
// Until the first answer says more.
export const STARTING = "Starting Tamberlow.";

function startupOf(error: unknown): Startup | null {
  if (!(error instanceof CommandFailure)) return null;
  if (error.code === "starting") return { state: "starting", message: error.message };
  return null;
}

// What a command's answer says about the shared facts. `writes` are the members the command
// changes; a read that overlapped one of those changes may predate it, so `fresh` says which
// members a read's answer may still set.
interface Effect {
  writes?: Member[];
  apply?(store: AppStore, result: unknown, fresh: (member: Member) => boolean): void;
  // Runs once the command counts as done, so the reads it sends are not taken for stale ones.
  after?(store: AppStore): void;
}

function reads(member: Member): Effect {
  return {
    apply(s, r, fresh) {
      if (fresh(member)) s.assign(member, r);
    },
  };
}

function writes(member: Member): Effect {
  return { writes: [member], apply: (s, r) => s.assign(member, r) };
}

const EFFECTS: Record<string, Effect> = {
  get_bootstrap: {
    apply(s, r, fresh) {
      const boot = r as Bootstrap;
      for (const member of MEMBERS) if (fresh(member)) s.assign(member, boot[member]);
    },
  },
  get_proxy_status: reads("proxy"),
  get_system_proxy_status: reads("systemProxy"),
  get_certificate_authority: reads("certificateAuthority"),
  get_storage_stats: reads("storage"),
  list_sessions: reads("sessions"),
  save_settings: writes("settings"),
  reset_settings: writes("settings"),
  install_ca_certificate: writes("certificateAuthority"),
  remove_ca_certificate: writes("certificateAuthority"),
  rotate_ca_certificate: writes("certificateAuthority"),
  enable_system_proxy: writes("systemProxy"),
  disable_system_proxy: writes("systemProxy"),
  start_capture: {
    writes: ["proxy", "systemProxy"],
    apply(s, r) {
      const result = r as CaptureStartResult;
      s.assign("proxy", result.proxy);
      if (result.systemProxy) s.assign("systemProxy", result.systemProxy);
    },
    // Every start opens a capture session.
    after: (s) => void s.reloadSessions(),
  },
  stop_capture: {
    writes: ["proxy", "systemProxy"],
    apply: (s, r) => s.assign("proxy", r),
    // The stop gave the system proxy back.
    after: (s) => void s.reloadSystemProxy(),
  },
  create_session: { after: (s) => void s.reloadSessions() },
  end_session: { after: (s) => void s.reloadSessions() },
  // Neither announces anything: the page reloads what they changed from here.
  clear_traffic: { after: (s) => s.trafficReset() },
  import_har: { after: (s) => s.trafficReset() },
};

const MEMBERS: Member[] = ["app", "settings", "proxy", "storage", "sessions", "certificateAuthority", "systemProxy"];

export class AppStore {
  readonly app = signal<AppInfo | null>(null);
  readonly settings = signal<AppSettings | null>(null);
  readonly proxy = signal<ProxyStatus | null>(null);
  readonly storage = signal<StorageStats | null>(null);
  readonly sessions = signal<Session[] | null>(null);
  readonly certificateAuthority = signal<CertificateStatus | null>(null);
  readonly systemProxy = signal<SystemProxyStatus | null>(null);
  // The start-up answer came (or the build has none): screens may act on the settings.
  readonly loaded = signal(false);
  // Set until the start-up answer came; the screens that need
  // the store wait for it to be empty, so nothing they ask is refused for a core still starting.
  readonly startup = signal<Startup | null>({ state: "starting", message: STARTING });
  // Every call goes through here so that its answer can update the facts above.
  readonly invoke: Invoke;

  private readonly resetHandlers = new Set<() => void>();
  private readonly refusalHandlers = new Set<() => void>();
  // The core answered a call that needs it; from then on nothing is refused for a start.
  private ready = false;
  private refusalPending = false;
  // Per member: writes started or answered (a read sent before a change is stale) and writes
  // still running.
  private readonly changes = new Map<Member, number>();
  private readonly writing = new Map<Member, number>();

  constructor(
    private readonly ipc: Ipc,
    private readonly report: (error: unknown) => void,
  ) {
    this.invoke = <T>(name: string, args?: object) => this.call<T>(name, args);
  }

  // The one start-up call, asked again while the core says it is still starting. Beside it, a
  // cheap call that needs the core (the proxy's status) lifts the gate as soon as the core is
  // ready, without waiting for the whole start-up answer. Resolves once the answer came or the
  // call failed otherwise.
  async load(): Promise<void> {
    let wake: (() => void) | null = null;
    const listening = this.ipc
      .listen(STARTUP_EVENT, (payload) => {
        const change = payload as { state?: unknown; message?: unknown } | null;
        if (change?.state === "ready") this.markReady();
        else if (change?.state === "starting" && typeof change.message === "string" && this.startup.value && !this.ready)
          this.startup.value = { state: "starting", message: change.message };
        wake?.();
      })
      .catch(() => null);
    void this.invoke("get_proxy_status").then(
      () => this.markReady(),
      () => {},
    );
    try {
      for (;;) {
        try {
          await this.invoke("get_bootstrap");
          this.markReady();
          return;
        } catch (error) {
          const startup = startupOf(error);
          if (!startup) {
            this.startup.value = null;
            // A shell without the core (the window fixture) has no bootstrap.
            if (!isUnknownCommand(error, "get_bootstrap")) this.report(error);
            return;
          }
          if (!this.ready) this.startup.value = startup;
        }
        // A core seen ready since the refusal is asked again at once.
        if (!this.ready) {
          await new Promise<void>((resolve) => {
            const done = () => {
              clearTimeout(timer);
              wake = null;
              resolve();
            };
            const timer = setTimeout(done, STARTUP_RETRY_MS);
            wake = done;
          });
        }
      }
    } finally {
      this.loaded.value = true;
      void listening.then((stop) => stop?.());
    }
  }

  // `handler` runs once the core is ready when it refused calls while starting, and again for a
  // refusal that arrives afterwards, so the callers can ask again.
  onRefusedWhileStarting(handler: () => void): () => void {
    this.refusalHandlers.add(handler);
    return () => this.refusalHandlers.delete(handler);
  }

  private markReady(): void {
    if (this.ready) return;
    this.ready = true;
    this.startup.value = null;
    if (this.refusalPending) {
      this.refusalPending = false;
      for (const handler of this.refusalHandlers) handler();
    }
  }

  private refused(): void {
    if (!this.ready) this.refusalPending = true;
    else for (const handler of this.refusalHandlers) handler();
  }

  // `handler` runs after a command emptied or refilled the store behind the events' back.
  onTrafficReset(handler: () => void): () => void {
    this.resetHandlers.add(handler);
    return () => this.resetHandlers.delete(handler);
  }

  async reloadSessions(): Promise<void> {
    await this.quietly("list_sessions");
  }

  async reloadStorage(): Promise<void> {
    await this.quietly("get_storage_stats");
  }

  async reloadSystemProxy(): Promise<void> {
    await this.quietly("get_system_proxy_status");
  }

  trafficReset(): void {
    for (const handler of this.resetHandlers) handler();
    void this.reloadSessions();
    void this.reloadStorage();
  }

  // Sets a member; polls answer the same facts again and again, so only a change redraws.
  assign(member: Member, value: unknown): void {
    const target = this[member] as Signal<unknown>;
    if (value === undefined || JSON.stringify(target.value) === JSON.stringify(value)) return;
    target.value = value;
  }

  private async call<T>(name: string, args?: object): Promise<T> {
    try {
      return await this.watched<T>(name, args);
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "starting") this.refused();
      throw error;
    }
  }

  private async watched<T>(name: string, args?: object): Promise<T> {
    const effect = EFFECTS[name];
    if (!effect) return this.ipc.invoke<T>(name, args);
    const changed = effect.writes ?? [];
    for (const member of changed) {
      this.bump(this.changes, member, 1);
      this.bump(this.writing, member, 1);
    }
    const seen = new Map(MEMBERS.map((m) => [m, this.changes.get(m) ?? 0]));
    let result: T;
    try {
      result = await this.ipc.invoke<T>(name, args);
      const fresh = (m: Member) =>
        changed.includes(m) || ((this.changes.get(m) ?? 0) === seen.get(m) && (this.writing.get(m) ?? 0) === 0);
      effect.apply?.(this, result, fresh);
    } finally {
      for (const member of changed) {
        this.bump(this.writing, member, -1);
        this.bump(this.changes, member, 1);
      }
    }
    effect.after?.(this);
    return result;
  }

  private bump(counts: Map<Member, number>, member: Member, by: number): void {
    counts.set(member, (counts.get(member) ?? 0) + by);
  }

  private async quietly(name: string): Promise<void> {
    try {
      await this.invoke(name);
    } catch (error) {
      if (!isUnknownCommand(error, name)) this.report(error);
    }
  }
}
