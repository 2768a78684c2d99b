import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { failure } from "../app/failures";
import { Poller } from "../app/poller";
import { type Services, ServicesContext } from "../app/services";
import { AppStore, type AppSettings, type ProxyStatus } from "../app/store";
import { ScriptedIpc, settle } from "../app/testIpc";
import { FirstRunGuide } from "../guide/FirstRunGuide";
import { CommandFailure } from "../ipc";
import { SettingsScreen, settingsPane } from "./SettingsScreen";

const DEFAULTS: AppSettings = {
  version: 1,
  onboardingCompleted: false,
  general: { theme: "dark", language: "en", notifications: true, minimizeToTray: false, launchAtStartup: false },
  proxy: {
    listenHost: "127.0.0.1",
    listenPort: 9090,
    maxConnections: 500,
    idleTimeoutSecs: 60,
    requestTimeoutSecs: 120,
    upstreamConnectTimeoutSecs: 15,
    bypassHosts: [],
  },
  capture: {
    bodyLimitBytes: 10485760,
    metadataOnly: false,
    retentionDays: 7,
    storageLimitBytes: 5368709120,
    eventQueueCapacity: 10000,
    excludedHosts: [],
  },
  tls: { interceptHttps: false, excludedHosts: [] },
  integrations: {
    autoEnableSystemProxy: true,
    systemProxyConsent: false,
    autoStartCapture: true,
    autoConfigureIosSimulators: false,
    autoConfigureAndroidEmulators: false,
  },
  network: { enabled: false, bandwidthKbps: 20000, latencyMs: 0, packetLossPercent: 0 },
};

const proxy = (state: ProxyStatus["state"]): ProxyStatus => ({
  state,
  implemented: true,
  listenAddress: "127.0.0.1:9090",
  activeConnections: 0,
  startedAt: null,
  lastError: null,
  note: "",
});

let ipc: ScriptedIpc;
let store: AppStore;

function mount(node: preact.ComponentChild, settings: AppSettings = DEFAULTS, state: ProxyStatus["state"] = "stopped") {
  store = new AppStore(ipc, (e) => (failure.value = String(e)));
  store.settings.value = structuredClone(settings);
  store.proxy.value = proxy(state);
  store.loaded.value = true;
  const services = { ipc: { invoke: store.invoke, listen: ipc.listen }, store, poller: new Poller(store.invoke) };
  act(() => render(<ServicesContext.Provider value={services as unknown as Services}>{node}</ServicesContext.Provider>, document.body));
}

const $ = <T extends Element = HTMLElement>(css: string) => document.querySelector<T>(css);
const input = (name: string) => $<HTMLInputElement & HTMLTextAreaElement>(`[name="${name}"]`)!;

function type(name: string, text: string) {
  act(() => {
    input(name).value = text;
    input(name).dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function tick(name: string) {
  act(() => input(name).click());
}

async function click(css: string) {
  await act(async () => $<HTMLButtonElement>(css)!.click());
  await act(() => settle());
}

async function submit(form: string) {
  await act(async () => $<HTMLFormElement>(`form[name=${form}]`)!.requestSubmit());
  await act(() => settle());
}

function open(pane: string) {
  act(() => {
    settingsPane.value = pane;
  });
}

beforeEach(() => {
  ipc = new ScriptedIpc();
  failure.value = null;
  settingsPane.value = "general";
});
afterEach(() => render(null, document.body));

describe("a settings section", () => {
  it("sends the whole record with the section's edits, lists one entry a line, and takes the answer", async () => {
    ipc.answer("save_settings", (args: { settings: AppSettings }) => args.settings);
    mount(<SettingsScreen />);
    open("proxy");
    type("listenPort", " 18080 ");
    type("bypassHosts", "a.test\n\n *.b.test\r\n");
    await submit("settings-proxy");
    const sent = (ipc.calls.find((c) => c.name === "save_settings")!.args as { settings: AppSettings }).settings;
    expect(sent).toEqual({ ...DEFAULTS, proxy: { ...DEFAULTS.proxy, listenPort: 18080, bypassHosts: ["a.test", " *.b.test"] } });
    expect(store.settings.value?.proxy.listenPort).toBe(18080);
    expect($(".form-error")).toBeNull();
  });

  it("shows the core's validation message above the fields, keeps what was typed and changes no copy", async () => {
    ipc.answer("save_settings", () => {
      throw new CommandFailure("configuration", "configuration error: listen port must be 1024 or higher");
    });
    mount(<SettingsScreen />);
    open("proxy");
    type("listenPort", "80");
    await submit("settings-proxy");
    const form = $("form[name=settings-proxy]")!;
    expect(form.firstElementChild?.textContent).toBe("configuration error: listen port must be 1024 or higher");
    expect(input("listenPort").value).toBe("80");
    expect(store.settings.value).toEqual(DEFAULTS);
    expect(failure.value).toBeNull();
  });

  it("does not send a number field that is not a whole number", async () => {
    mount(<SettingsScreen />);
    open("network");
    type("latencyMs", "3e2");
    await submit("settings-network");
    expect(ipc.count("save_settings")).toBe(0);
    expect($(".field-error")?.textContent).toBe("Enter a whole number.");
  });

  it.each([
    ["proxy", "listenPort", true],
    ["proxy", "bypassHosts", true],
    ["tls", "interceptHttps", true],
    ["capture", "bodyLimitBytes", true],
    ["capture", "metadataOnly", true],
    ["capture", "retentionDays", false],
    ["network", "latencyMs", false],
    ["integrations", "systemProxyConsent", false],
  ])("while capture runs, %s.%s is locked: %s", (pane, field, locked) => {
    mount(<SettingsScreen />, DEFAULTS, "running");
    open(pane);
    expect(input(field).disabled).toBe(locked);
    const hints = [...input(field).closest(".field")!.querySelectorAll(".field-hint")].map((h) => h.textContent);
    expect(hints.includes("Stop capture before changing proxy listener, TLS, or body-capture policy settings.")).toBe(locked);
  });

  it("shows a refusal that comes anyway at the form and keeps the edit", async () => {
    ipc.answer("save_settings", () => {
      throw new CommandFailure("configuration", "Stop capture before changing proxy listener, TLS, or body-capture policy settings.");
    });
    mount(<SettingsScreen />);
    open("tls");
    tick("interceptHttps");
    // Capture started after the edit.
    act(() => {
      store.proxy.value = proxy("running");
    });
    await submit("settings-tls");
    expect($(".form-error")?.textContent).toContain("Stop capture before changing");
    expect(input("interceptHttps").checked).toBe(true);
  });

  it("follows a save made elsewhere unless it holds edits", async () => {
    mount(<SettingsScreen />);
    open("capture");
    act(() => {
      store.settings.value = { ...DEFAULTS, capture: { ...DEFAULTS.capture, retentionDays: 30 } };
    });
    expect(input("retentionDays").value).toBe("30");
    type("eventQueueCapacity", "500");
    act(() => {
      store.settings.value = { ...DEFAULTS, capture: { ...DEFAULTS.capture, retentionDays: 3 } };
    });
    expect([input("retentionDays").value, input("eventQueueCapacity").value]).toEqual(["30", "500"]);
  });

  it("resets only after asking, and then shows the answered defaults over any edit", async () => {
    ipc.answer("reset_settings", DEFAULTS);
    mount(<SettingsScreen />, { ...DEFAULTS, network: { ...DEFAULTS.network, latencyMs: 300 } });
    open("network");
    type("bandwidthKbps", "64");
    await click("button[name=reset-settings]");
    expect(ipc.count("reset_settings")).toBe(0);
    await click("button[name=dialog-confirm]");
    expect(ipc.count("reset_settings")).toBe(1);
    expect([input("latencyMs").value, input("bandwidthKbps").value]).toEqual(["0", "20000"]);
  });

  it("shows the reset's refusal while capture runs", async () => {
    ipc.answer("reset_settings", () => {
      throw new CommandFailure("configuration", "Stop capture before resetting settings.");
    });
    mount(<SettingsScreen />, DEFAULTS, "running");
    await click("button[name=reset-settings]");
    await click("button[name=dialog-confirm]");
    expect($(".settings-reset [data-field=problem]")?.textContent).toBe("Stop capture before resetting settings.");
  });
});

describe("the sections' list", () => {
  it("moves between sections with the arrows, Home and End, keeping one tab stop", () => {
    mount(<SettingsScreen />);
    const press = (key: string) =>
      act(() => {
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      });
    act(() => $<HTMLButtonElement>("[data-pane-id=general]")!.focus());
    press("ArrowDown");
    press("ArrowDown");
    expect([settingsPane.value, document.activeElement?.getAttribute("data-pane-id")]).toEqual(["capture", "capture"]);
    press("End");
    expect(settingsPane.value).toBe("ai");
    press("ArrowDown");
    expect(settingsPane.value).toBe("general");
    press("ArrowUp");
    expect(settingsPane.value).toBe("ai");
    expect([...document.querySelectorAll("[role=tab]")].filter((t) => t.getAttribute("tabindex") === "0").length).toBe(1);
  });
});

describe("the AI provider", () => {
  const view = (hasApiKey: boolean) => ({
    provider: { kind: "openRouter", displayName: "Router", baseUrl: "https://r.test", model: "m", credentialId: null, localOnly: false },
    externalConsent: false,
    analyzeBodies: false,
    hasApiKey,
    requiresApiKey: true,
  });

  it("sends a typed key once, then holds no key in the page, and a later save keeps the stored one", async () => {
    let stored = false;
    ipc.answer("get_ai_settings", view(false));
    ipc.answer("save_ai_settings", (args: { input: { apiKey?: string } }) => {
      if (args.input.apiKey) stored = true;
      return view(stored);
    });
    mount(<SettingsScreen />);
    open("ai");
    await act(() => settle());
    expect($("[data-field=key-state]")?.dataset.hasKey).toBe("false");
    type("apiKey", "sk-secret-4242");
    await submit("settings-ai");
    expect($("[data-field=key-state]")?.dataset.hasKey).toBe("true");
    expect(input("apiKey").value).toBe("");
    expect(document.body.innerHTML).not.toContain("sk-secret-4242");
    await submit("settings-ai");
    const inputs = ipc.calls.filter((c) => c.name === "save_ai_settings").map((c) => (c.args as { input: object }).input);
    expect(inputs.map((i) => "apiKey" in i)).toEqual([true, false]);
    expect((inputs[0] as { apiKey: string }).apiKey).toBe("sk-secret-4242");
  });

  it("empties the key field when the save fails too", async () => {
    ipc.answer("get_ai_settings", view(false));
    ipc.answer("save_ai_settings", () => {
      throw new CommandFailure("ai_key", "secret storage failed: no keyring");
    });
    mount(<SettingsScreen />);
    open("ai");
    await act(() => settle());
    type("apiKey", "sk-secret-4242");
    await submit("settings-ai");
    expect($(".form-error")?.textContent).toBe("secret storage failed: no keyring");
    expect(input("apiKey").value).toBe("");
  });
});

describe("capture devices", () => {
  const status = {
    supported: true,
    iosSupported: false,
    androidSupported: true,
    iosSimulators: [],
    androidEmulators: [],
    warnings: ["scan: one"],
  };

  it("lists every warning of a set-up and of a restore in its order", async () => {
    ipc.answer("get_capture_devices", status);
    ipc.answer("configure_capture_devices", {
      report: { iosConfigured: [], iosAppsRestarted: [], androidConfigured: ["emulator-5554"], warnings: ["ios: none", "emulator-5556: failed", "relay: no"] },
      devices: status,
    });
    ipc.answer("restore_capture_devices", { ...status, warnings: ["restore: a", "restore: b"] });
    mount(<SettingsScreen />);
    open("devices");
    await act(() => settle());
    await click("button[name=configure-devices]");
    const listed = (css: string) => [...document.querySelectorAll(`${css} li`)].map((li) => li.textContent);
    expect(listed("[data-field=report]")).toEqual(["Emulator set up: emulator-5554", "ios: none", "emulator-5556: failed", "relay: no"]);
    await click("button[name=restore-devices]");
    expect(listed("[data-field=report-warnings]")).toEqual(["restore: a", "restore: b"]);
  });

  it("shows a refusal as the core answered it", async () => {
    ipc.answer("get_capture_devices", status);
    ipc.answer("configure_capture_devices", () => {
      throw new CommandFailure("configuration", "Start capture before configuring simulators or emulators.");
    });
    mount(<SettingsScreen />);
    open("devices");
    await act(() => settle());
    await click("button[name=configure-devices]");
    expect($("[data-field=problem]")?.textContent).toBe("Start capture before configuring simulators or emulators.");
  });
});

describe("the first-run guide", () => {
  it("shows where the proxy listens, and Done saves the flag and closes it", async () => {
    ipc.answer("save_settings", (args: { settings: AppSettings }) => args.settings);
    mount(<FirstRunGuide />, { ...DEFAULTS, proxy: { ...DEFAULTS.proxy, listenHost: "::1", listenPort: 18443 } });
    expect($("[data-field=guide-curl]")?.textContent).toBe("curl -x http://[::1]:18443 http://example.com/");
    await click("button[name=guide-done]");
    const sent = (ipc.calls[0]!.args as { settings: AppSettings }).settings;
    expect(sent).toEqual({ ...DEFAULTS, onboardingCompleted: true, proxy: { ...DEFAULTS.proxy, listenHost: "::1", listenPort: 18443 } });
    expect($("[data-field=guide]")).toBeNull();
  });

  it("leaves the system proxy consent off until it is ticked", async () => {
    ipc.answer("save_settings", (args: { settings: AppSettings }) => args.settings);
    mount(<FirstRunGuide />);
    expect(input("guide-consent").checked).toBe(false);
    await act(async () => input("guide-consent").click());
    await act(() => settle());
    expect(store.settings.value?.integrations.systemProxyConsent).toBe(true);
    expect(store.settings.value?.onboardingCompleted).toBe(false);
  });
});
