import { afterEach, describe, expect, it, vi } from "vitest";

import { CommandFailure } from "../ipc";
import { AppStore, type Bootstrap, type ProxyStatus, STARTUP_EVENT, STARTUP_RETRY_MS } from "./store";
import { ScriptedIpc, settle } from "./testIpc";

function proxy(state: ProxyStatus["state"]): ProxyStatus {
  return { state, implemented: true, listenAddress: "127.0.0.1:9090", activeConnections: 0, startedAt: null, lastError: null, note: "" };
}

const session = (id: string) => ({ id, name: id, startedAt: "2026-01-01T00:00:00Z", endedAt: null, exchangeCount: 0, notes: null });
const stats = (exchanges: number) => ({ exchanges, sessions: 1, storedBodies: 0, bodyBytes: 0, websocketBytes: 0, payloadBytes: 0, databaseBytes: 4096, captureLimitBytes: 0 });

function bootstrap(): Bootstrap {
  return {
    app: { name: "Tamberlow", version: "0.6.0", company: "", tagline: "", platform: "linux", architecture: "x86_64", dataDirectory: "/d", databasePath: "/d/db", logDirectory: "/d/logs" },
    settings: {
      version: 1,
      onboardingCompleted: false,
      general: { theme: "dark", language: "en", notifications: true, minimizeToTray: false, launchAtStartup: false },
      proxy: { listenHost: "127.0.0.1", listenPort: 9090, maxConnections: 500, idleTimeoutSecs: 60, requestTimeoutSecs: 120, upstreamConnectTimeoutSecs: 15, bypassHosts: [] },
      capture: { bodyLimitBytes: 10485760, metadataOnly: false, retentionDays: 7, storageLimitBytes: 5368709120, eventQueueCapacity: 10000, excludedHosts: [] },
      tls: { interceptHttps: false, excludedHosts: [] },
      integrations: { autoEnableSystemProxy: true, systemProxyConsent: false, autoStartCapture: true, autoConfigureIosSimulators: false, autoConfigureAndroidEmulators: false },
      network: { enabled: false, bandwidthKbps: 20000, latencyMs: 0, packetLossPercent: 0 },
    },
    proxy: proxy("stopped"),
    storage: stats(3),
    sessions: [session("s1")],
    certificateAuthority: { info: { trustState: "not_installed" } },
    systemProxy: { supported: false, ownership: null },
  };
}

async function loaded(ipc = new ScriptedIpc()) {
  ipc.answer("get_bootstrap", bootstrap());
  const reported: unknown[] = [];
  const store = new AppStore(ipc, (e) => reported.push(e));
  await store.load();
  return { ipc, store, reported };
}

describe("app store", () => {
  it("keeps the whole start-up answer and asks for it once", async () => {
    const { ipc, store } = await loaded();
    const boot = bootstrap();
    expect(store.app.value).toEqual(boot.app);
    expect(store.settings.value).toEqual(boot.settings);
    expect(store.proxy.value).toEqual(boot.proxy);
    expect(store.storage.value).toEqual(boot.storage);
    expect(store.sessions.value).toEqual(boot.sessions);
    expect(store.certificateAuthority.value).toEqual(boot.certificateAuthority);
    expect(store.systemProxy.value).toEqual(boot.systemProxy);
    expect(store.loaded.value).toBe(true);
    ipc.answer("get_proxy_status", proxy("stopped")).answer("list_exchanges", { rows: [] });
    await store.invoke("get_proxy_status");
    await store.invoke("list_exchanges", { query: {} });
    expect(ipc.count("get_bootstrap")).toBe(1);
  });

  it.each([
    ["save_settings", "settings", { ...bootstrap().settings, general: { ...bootstrap().settings.general, theme: "light" } }],
    ["reset_settings", "settings", { ...bootstrap().settings, onboardingCompleted: true }],
    ["install_ca_certificate", "certificateAuthority", { info: { trustState: "trusted" } }],
    ["remove_ca_certificate", "certificateAuthority", { info: { trustState: "not_installed", removed: true } }],
    ["rotate_ca_certificate", "certificateAuthority", { info: { fingerprintSha256: "new" } }],
    ["get_certificate_authority", "certificateAuthority", { info: { trustState: "unknown" } }],
    ["enable_system_proxy", "systemProxy", { supported: true, ownership: { owned: true } }],
    ["disable_system_proxy", "systemProxy", { supported: true, ownership: null }],
    ["get_proxy_status", "proxy", proxy("failed")],
    ["get_storage_stats", "storage", stats(9)],
    ["list_sessions", "sessions", [session("s2"), session("s1")]],
  ] as const)("takes the answer of %s as its %s", async (command, member, answer) => {
    const { ipc, store } = await loaded();
    ipc.answer(command, answer);
    await store.invoke(command);
    expect(store[member].value).toEqual(answer);
  });

  it("follows a capture start and stop with the sessions and the system proxy", async () => {
    const { ipc, store } = await loaded();
    const owned = { supported: true, ownership: { owned: true } };
    ipc
      .answer("start_capture", { proxy: proxy("running"), systemProxy: owned, deviceSetup: null, warnings: [] })
      .answer("stop_capture", proxy("stopped"))
      .answer("list_sessions", [session("s2"), session("s1")])
      .answer("get_system_proxy_status", { supported: true, ownership: null })
      .answer("create_session", session("s3"))
      .answer("end_session", session("s3"));
    await store.invoke("start_capture");
    await settle();
    expect(store.proxy.value?.state).toBe("running");
    expect(store.systemProxy.value).toEqual(owned);
    expect(store.sessions.value?.map((s) => s.id)).toEqual(["s2", "s1"]);
    await store.invoke("stop_capture");
    await settle();
    expect(store.proxy.value?.state).toBe("stopped");
    expect(store.systemProxy.value).toEqual({ supported: true, ownership: null });
    for (const command of ["create_session", "end_session"]) {
      const before = ipc.count("list_sessions");
      await store.invoke(command, { name: "x" });
      expect(ipc.count("list_sessions"), command).toBe(before + 1);
    }
  });

  it.each(["clear_traffic", "import_har"])("reloads the traffic, sessions and storage after %s", async (command) => {
    const { ipc, store } = await loaded();
    let resets = 0;
    const stop = store.onTrafficReset(() => resets++);
    ipc.answer(command, null).answer("list_sessions", []).answer("get_storage_stats", stats(0));
    await store.invoke(command, { payload: "{}" });
    await settle();
    expect(resets).toBe(1);
    expect(store.sessions.value).toEqual([]);
    expect(store.storage.value?.exchanges).toBe(0);

    // A refused call changed nothing, so nothing reloads.
    ipc.answer(command, () => {
      throw new CommandFailure("configuration", "Stop capture before clearing traffic.");
    });
    const calls = ipc.calls.length;
    await expect(store.invoke(command)).rejects.toThrow("Stop capture before clearing traffic.");
    expect(resets).toBe(1);
    expect(ipc.calls.length).toBe(calls + 1);

    stop();
    ipc.answer(command, null);
    await store.invoke(command);
    expect(resets).toBe(1);
  });

  it("drops a status read that overlapped a start or stop", async () => {
    const { ipc, store } = await loaded();
    ipc.hold("get_proxy_status").hold("start_capture").answer("list_sessions", []);
    // Read before the start, answered after it: the start's answer stands.
    const early = store.invoke("get_proxy_status");
    const start = store.invoke("start_capture");
    // Read while the start runs, answered before it.
    const during = store.invoke("get_proxy_status");
    ipc.take("get_proxy_status").resolve(proxy("stopped"));
    ipc.take("get_proxy_status").resolve(proxy("starting"));
    await Promise.all([early, during]);
    expect(store.proxy.value?.state).toBe("stopped");
    ipc.take("start_capture").resolve({ proxy: proxy("running"), systemProxy: null, deviceSetup: null, warnings: [] });
    await start;
    expect(store.proxy.value?.state).toBe("running");
    // A read sent once the start answered is taken.
    const after = store.invoke("get_proxy_status");
    ipc.take("get_proxy_status").resolve(proxy("failed"));
    await after;
    expect(store.proxy.value?.state).toBe("failed");
  });

  it("keeps the value it holds when a poll answers the same facts", async () => {
    const { ipc, store } = await loaded();
    const held = store.proxy.value;
    ipc.answer("get_proxy_status", proxy("stopped"));
    await store.invoke("get_proxy_status");
    expect(store.proxy.value).toBe(held);
  });

  it("reports a failed start-up call, but not a shell without one", async () => {
    const failing = new ScriptedIpc().answer("get_bootstrap", () => {
      throw new CommandFailure("storage", "storage error: no such table: traffic_exchanges");
    });
    const reported: unknown[] = [];
    const store = new AppStore(failing, (e) => reported.push(e));
    await store.load();
    expect(store.loaded.value).toBe(true);
    expect(reported).toHaveLength(1);
    expect(store.settings.value).toBeNull();

    const bare = new AppStore(new ScriptedIpc(), (e) => reported.push(e));
    await bare.load();
    expect(bare.loaded.value).toBe(true);
    expect(reported).toHaveLength(1);
  });
});

describe("app store while the core starts", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const preparing = "Preparing the traffic store: counting and indexing 200,000 stored exchanges.";

  // get_bootstrap answers each failure of `failures` in turn, then the start-up answer.
  function starting(failures: CommandFailure[]) {
    const ipc = new ScriptedIpc();
    ipc.answer("get_bootstrap", () => {
      const next = failures.shift();
      if (next) throw next;
      return bootstrap();
    });
    const reported: unknown[] = [];
    const store = new AppStore(ipc, (e) => reported.push(e));
    return { ipc, store, reported };
  }

  it("says what the core is doing, follows its steps and asks again when it is ready", async () => {
    const { ipc, store, reported } = starting([new CommandFailure("starting", "Opening the traffic store."), new CommandFailure("starting", preparing)]);
    let done = false;
    void store.load().then(() => (done = true));
    await settle();
    expect(store.startup.value).toEqual({ state: "starting", message: "Opening the traffic store." });
    expect(store.loaded.value).toBe(false);
    // A step announced: the sentence changes without another call.
    ipc.emit(STARTUP_EVENT, { state: "starting", message: preparing });
    await settle();
    expect(store.startup.value?.message).toBe(preparing);
    expect(ipc.count("get_bootstrap")).toBe(2);
    ipc.emit(STARTUP_EVENT, { state: "ready", message: "" });
    await settle();
    expect(done).toBe(true);
    expect(store.startup.value).toBeNull();
    expect(store.settings.value).toEqual(bootstrap().settings);
    expect(store.loaded.value).toBe(true);
    expect(reported).toEqual([]);
    expect(ipc.listening(STARTUP_EVENT)).toBe(0);
  });

  it("asks again on its own when no announcement comes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { ipc, store } = starting([new CommandFailure("starting", preparing)]);
    const load = store.load();
    await settle();
    expect(ipc.count("get_bootstrap")).toBe(1);
    await vi.advanceTimersByTimeAsync(STARTUP_RETRY_MS);
    await load;
    expect(ipc.count("get_bootstrap")).toBe(2);
    expect(store.startup.value).toBeNull();
  });

  it("lifts the gate as soon as the core answers its status, and tells who was refused", async () => {
    const { ipc, store } = starting([]);
    ipc.hold("get_bootstrap").answer("list_exchanges", () => {
      throw new CommandFailure("starting", preparing);
    });
    let asked = 0;
    store.onRefusedWhileStarting(() => asked++);
    // The first page, asked before the start-up call, is refused.
    await store.invoke("list_exchanges").catch(() => {});
    expect(asked).toBe(0);
    ipc.answer("get_proxy_status", proxy("stopped"));
    const load = store.load();
    await settle();
    // Ready: the gate goes before the start-up answer, which may come much later.
    expect(store.startup.value).toBeNull();
    expect(asked).toBe(1);
    // A refusal still on its way when the core turned ready is told at once.
    await store.invoke("list_exchanges").catch(() => {});
    expect(asked).toBe(2);
    ipc.take("get_bootstrap").resolve(bootstrap());
    await load;
    expect(store.settings.value).toEqual(bootstrap().settings);
  });
});
