import { describe, expect, it } from "vitest";

import { AppStore, type ProxyStatus } from "../app/store";
import { ScriptedIpc, settle } from "../app/testIpc";
import { CommandFailure } from "../ipc";
import { CaptureController } from "./capture";

const status = (state: ProxyStatus["state"]): ProxyStatus => ({
  state,
  implemented: true,
  listenAddress: "127.0.0.1:9090",
  activeConnections: 0,
  startedAt: null,
  lastError: null,
  note: "",
});

function setUp(boot: { autoStartCapture: boolean; state: ProxyStatus["state"] } | null) {
  const ipc = new ScriptedIpc();
  if (boot) {
    ipc.answer("get_bootstrap", {
      settings: { integrations: { autoStartCapture: boot.autoStartCapture } },
      proxy: status(boot.state),
      sessions: [],
    });
  }
  ipc.answer("list_sessions", []).answer("get_system_proxy_status", { supported: false });
  const reported: unknown[] = [];
  const store = new AppStore(ipc, (e) => reported.push(e));
  // The screens' calls go through the app store, as the services wire them.
  const capture = new CaptureController({ invoke: store.invoke, listen: ipc.listen }, store, (e) => reported.push(e));
  return { ipc, store, capture, reported };
}

const started = (fields: object = {}) => ({ proxy: status("running"), systemProxy: null, deviceSetup: null, warnings: [], ...fields });

describe("capture control", () => {
  it.each([
    [true, "stopped", 1],
    [false, "stopped", 0],
    // Already capturing (a reload of the page): no second start.
    [true, "running", 0],
  ] as const)("starts at load when the setting is %s and the proxy is %s", async (autoStartCapture, state, starts) => {
    const { ipc, store, capture } = setUp({ autoStartCapture, state });
    ipc.answer("start_capture", started());
    await store.load();
    await capture.boot();
    await capture.boot();
    expect(ipc.count("start_capture")).toBe(starts);
    if (starts) expect(store.proxy.value?.state).toBe("running");
  });

  it("does not start without a bootstrap", async () => {
    const { ipc, store, capture } = setUp(null);
    await store.load();
    await capture.boot();
    expect(ipc.count("start_capture")).toBe(0);
  });

  it("shows what the start said beside its status, and clears it on stop", async () => {
    const { ipc, store, capture } = setUp({ autoStartCapture: false, state: "stopped" });
    await store.load();
    ipc.answer(
      "start_capture",
      started({
        warnings: ["HTTPS interception is off"],
        systemProxy: { supported: true, ownership: { owned: true }, activeService: "Wi-Fi", error: null },
        deviceSetup: { message: "1 emulator configured", errors: ["adb: device offline"] },
      }),
    );
    await capture.start();
    expect(capture.notes.value).toEqual([
      "HTTPS interception is off",
      "System proxy: routed through this proxy (Wi-Fi)",
      "Devices: 1 emulator configured",
      "Devices: adb: device offline",
    ]);
    expect(capture.running).toBe(true);
    ipc.answer("stop_capture", status("stopped"));
    await capture.toggle();
    await settle();
    expect(capture.notes.value).toEqual([]);
    expect(store.proxy.value?.state).toBe("stopped");
    expect(ipc.count("get_system_proxy_status")).toBe(1);
  });

  it("runs one start or stop at a time and reports a failed one", async () => {
    const { ipc, store, capture, reported } = setUp({ autoStartCapture: false, state: "stopped" });
    await store.load();
    ipc.hold("start_capture");
    const first = capture.start();
    expect(capture.busy.value).toBe(true);
    await capture.start();
    await capture.stop();
    expect(ipc.count("start_capture")).toBe(1);
    expect(ipc.count("stop_capture")).toBe(0);
    const failure = new CommandFailure("configuration", "failed to bind proxy listener: address in use");
    ipc.take("start_capture").reject(failure);
    await first;
    expect(capture.busy.value).toBe(false);
    expect(reported).toEqual([failure]);
    expect(store.proxy.value?.state).toBe("stopped");
  });
});
