// The About section's update flow: the running version, the check and what it offers, where the
// running copy lies, the install with its download progress, and the restart into the new version.

import { signal } from "@preact/signals";

import { CallFailure, Channel, CommandFailure, invoke } from "../ipc";

export interface AvailableUpdate {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export interface UpdateLocation {
  canUpdate: boolean;
  readOnly: boolean;
  translocated: boolean;
  fromDiskImage: boolean;
  volume: string | null;
  message: string;
}

export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// The core's side of the flow; tests put a scripted one in its place.
export interface UpdateCalls {
  version(): Promise<string>;
  check(): Promise<AvailableUpdate | null>;
  install(onEvent: (event: UpdateDownloadEvent) => void): Promise<void>;
  location(): Promise<UpdateLocation>;
  openFolder(): Promise<void>;
  restart(): Promise<void>;
}

export const shellUpdateCalls: UpdateCalls = {
  version: () => invoke<string>("plugin:app.version"),
  check: () => invoke<AvailableUpdate | null>("check_app_update"),
  async install(onEvent) {
    const channel = new Channel<UpdateDownloadEvent>(onEvent);
    try {
      await invoke("install_app_update", { onEvent: channel });
    } finally {
      channel.close();
    }
  },
  location: () => invoke<UpdateLocation>("get_update_location"),
  async openFolder() {
    await invoke("open_applications_folder");
  },
  async restart() {
    await invoke("plugin:process.restart");
  },
};

export type UpdatePhase =
  | "idle"
  | "checking"
  | "upToDate"
  | "available"
  | "installing"
  | "installed"
  | "restarting";

export interface DownloadProgress {
  received: number;
  // Null while the download's length is unknown.
  total: number | null;
}

// The update commands fail with bare texts; opening the folder with a command error.
export function failureText(error: unknown): string {
  if (error instanceof CallFailure) return error.text;
  if (error instanceof CommandFailure) return error.message;
  return error instanceof Error ? error.message : String(error);
}

export class UpdatesController {
  readonly version = signal<string | null>(null);
  readonly phase = signal<UpdatePhase>("idle");
  readonly offered = signal<AvailableUpdate | null>(null);
  readonly location = signal<UpdateLocation | null>(null);
  readonly progress = signal<DownloadProgress | null>(null);
  readonly error = signal<string | null>(null);

  constructor(private readonly calls: UpdateCalls) {}

  async load(): Promise<void> {
    try {
      this.version.value = await this.calls.version();
    } catch (e) {
      this.error.value = failureText(e);
    }
    try {
      this.location.value = await this.calls.location();
    } catch (e) {
      this.error.value = failureText(e);
    }
  }

  async check(): Promise<void> {
    if (this.busy) return;
    this.phase.value = "checking";
    this.error.value = null;
    try {
      const found = await this.calls.check();
      this.offered.value = found;
      this.phase.value = found ? "available" : "upToDate";
    } catch (e) {
      // A failed check keeps what an earlier one offered.
      this.phase.value = this.offered.value ? "available" : "idle";
      this.error.value = failureText(e);
    }
  }

  async install(): Promise<void> {
    if (this.busy || !this.offered.value) return;
    this.phase.value = "installing";
    this.error.value = null;
    this.progress.value = { received: 0, total: null };
    try {
      await this.calls.install((event) => this.onEvent(event));
      // The answer can overtake the last progress messages: the download is whole by now.
      const done = this.progress.value ?? { received: 0, total: null };
      const whole = Math.max(done.received, done.total ?? 0);
      this.progress.value = { received: whole, total: whole };
      this.phase.value = "installed";
    } catch (e) {
      // The core forgot the update: it must be checked again before another try.
      this.offered.value = null;
      this.progress.value = null;
      this.phase.value = "idle";
      this.error.value = failureText(e);
    }
  }

  async openFolder(): Promise<void> {
    try {
      await this.calls.openFolder();
    } catch (e) {
      this.error.value = failureText(e);
    }
  }

  async restart(): Promise<void> {
    this.phase.value = "restarting";
    try {
      await this.calls.restart();
    } catch (e) {
      this.phase.value = "installed";
      this.error.value = failureText(e);
    }
  }

  get busy(): boolean {
    const phase = this.phase.value;
    return phase === "checking" || phase === "installing" || phase === "restarting";
  }

  private onEvent(event: UpdateDownloadEvent): void {
    const current = this.progress.value ?? { received: 0, total: null };
    if (event.event === "Started") {
      this.progress.value = { received: current.received, total: event.data.contentLength };
    } else if (event.event === "Progress") {
      this.progress.value = { ...current, received: current.received + event.data.chunkLength };
    } else {
      // Finished: the whole download is here, whatever length was announced.
      this.progress.value = { received: current.received, total: current.received };
    }
  }
}
