// Capture control and the proxy's state as the traffic screen shows them: the start-up facts,
// start and stop, and the status polled while the window is visible.

import { signal } from "@preact/signals";

import { showFailure } from "../app/failures";
import { CallFailure, invoke } from "../ipc";
import type { Session } from "./model";

export interface ProxyStatus {
  state: "stopped" | "starting" | "running" | "stopping" | "failed";
  implemented: boolean;
  listenAddress: string;
  activeConnections: number;
  startedAt: string | null;
  lastError: string | null;
  note: string;
}

export interface CaptureStartResult {
  proxy: ProxyStatus;
  systemProxy: Record<string, unknown> | null;
  deviceSetup: Record<string, unknown> | null;
  warnings: string[];
}

interface Bootstrap {
  settings?: { integrations?: { autoStartCapture?: boolean } } | null;
  proxy?: ProxyStatus | null;
  sessions?: Session[];
}

export const proxyStatus = signal<ProxyStatus | null>(null);
export const captureBusy = signal(false);
// What the last start said beside its status: warnings and the system-proxy and device results.
export const startNotes = signal<string[]>([]);
export const bootSessions = signal<Session[] | null>(null);
// Bumped when a start opened a new capture session.
export const sessionsChanged = signal(0);

function isUnknownCommand(error: unknown, name: string): boolean {
  return error instanceof CallFailure && error.text === `Command ${name} not found`;
}

function systemProxyNote(status: Record<string, unknown>): string {
  if (typeof status.error === "string" && status.error !== "") return `System proxy: ${status.error}`;
  if (status.supported === false) return "System proxy: not supported here";
  if (status.ownership) {
    const service = typeof status.activeService === "string" ? ` (${status.activeService})` : "";
    return `System proxy: routed through this proxy${service}`;
  }
  return "System proxy: left unchanged";
}

// Whatever texts the device set-up reports, each on its own line.
function deviceNotes(result: Record<string, unknown>): string[] {
  const notes: string[] = [];
  const visit = (value: unknown) => {
    if (typeof value === "string" && value !== "") notes.push(`Devices: ${value}`);
    else if (Array.isArray(value)) value.forEach(visit);
  };
  for (const key of ["message", "error", "warnings", "errors"]) visit(result[key]);
  return notes;
}

export async function startCapture(): Promise<void> {
  if (captureBusy.value) return;
  captureBusy.value = true;
  try {
    const result = await invoke<CaptureStartResult>("start_capture");
    proxyStatus.value = result.proxy;
    const notes = [...result.warnings];
    if (result.systemProxy) notes.push(systemProxyNote(result.systemProxy));
    if (result.deviceSetup) notes.push(...deviceNotes(result.deviceSetup));
    startNotes.value = notes;
    sessionsChanged.value++;
  } catch (error) {
    showFailure(error);
  } finally {
    captureBusy.value = false;
  }
}

export async function stopCapture(): Promise<void> {
  if (captureBusy.value) return;
  captureBusy.value = true;
  try {
    proxyStatus.value = await invoke<ProxyStatus>("stop_capture");
    startNotes.value = [];
  } catch (error) {
    showFailure(error);
  } finally {
    captureBusy.value = false;
  }
}

let polling = false;
let pollTimer: ReturnType<typeof setTimeout> | undefined;
let statusAvailable = true;

async function pollOnce(): Promise<void> {
  if (!statusAvailable || document.visibilityState !== "visible" || captureBusy.value) return;
  try {
    proxyStatus.value = await invoke<ProxyStatus>("get_proxy_status");
  } catch (error) {
    // A build without the status command keeps the state the start and stop answers gave.
    if (isUnknownCommand(error, "get_proxy_status")) statusAvailable = false;
  }
}

// Every two seconds while the window is visible, one call at a time.
function startPolling(): void {
  if (polling) return;
  polling = true;
  const tick = async () => {
    await pollOnce();
    pollTimer = setTimeout(tick, 2000);
  };
  pollTimer = setTimeout(tick, 2000);
}

export function stopPolling(): void {
  polling = false;
  clearTimeout(pollTimer);
}

let booted = false;

// The start-up call: the facts the screen opens with, then capture when the settings ask for it.
export async function bootCapture(): Promise<void> {
  if (booted) return;
  booted = true;
  let boot: Bootstrap | null = null;
  try {
    boot = await invoke<Bootstrap>("get_bootstrap");
  } catch (error) {
    if (!isUnknownCommand(error, "get_bootstrap")) showFailure(error);
  }
  if (boot) {
    if (boot.proxy) proxyStatus.value = boot.proxy;
    if (boot.sessions) bootSessions.value = boot.sessions;
  } else {
    try {
      proxyStatus.value = await invoke<ProxyStatus>("get_proxy_status");
    } catch (error) {
      if (isUnknownCommand(error, "get_proxy_status")) statusAvailable = false;
    }
  }
  startPolling();
  if (boot?.settings?.integrations?.autoStartCapture && proxyStatus.value?.state !== "running") {
    await startCapture();
  }
}
