// Capture control as the traffic screen shows it: start and stop, what a start said beside its
// status, and the start the settings ask for once the app store has loaded. The proxy's status
// itself lives in the app store, which the start and stop answers and the poller keep current.

import { signal } from "@preact/signals";

import type { AppStore, CaptureStartResult, SystemProxyStatus } from "../app/store";
import type { Ipc } from "../ipc";

function systemProxyNote(status: SystemProxyStatus): string {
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

export class CaptureController {
  readonly busy = signal(false);
  // What the last start said beside its status: warnings and the system-proxy and device results.
  readonly notes = signal<string[]>([]);
  private booted = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly store: AppStore,
    private readonly report: (error: unknown) => void,
  ) {}

  get running(): boolean {
    return this.store.proxy.value?.state === "running";
  }

  async start(): Promise<void> {
    if (this.busy.value) return;
    this.busy.value = true;
    try {
      const result = await this.ipc.invoke<CaptureStartResult>("start_capture");
      const notes = [...result.warnings];
      if (result.systemProxy) notes.push(systemProxyNote(result.systemProxy));
      if (result.deviceSetup) notes.push(...deviceNotes(result.deviceSetup));
      this.notes.value = notes;
    } catch (error) {
      this.report(error);
    } finally {
      this.busy.value = false;
    }
  }

  async stop(): Promise<void> {
    if (this.busy.value) return;
    this.busy.value = true;
    try {
      await this.ipc.invoke("stop_capture");
      this.notes.value = [];
    } catch (error) {
      this.report(error);
    } finally {
      this.busy.value = false;
    }
  }

  async toggle(): Promise<void> {
    await (this.running ? this.stop() : this.start());
  }

  // Once, after the app store loaded: capture when the settings ask for it.
  async boot(): Promise<void> {
    if (this.booted) return;
    this.booted = true;
    if (this.store.settings.value?.integrations.autoStartCapture && !this.running) await this.start();
  }
}
