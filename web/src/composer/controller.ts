// The composer's state and calls: the open tabs (kept in local storage without secrets), each
// tab's last answer, the environments, the collection tree, and moving things in and out (cURL,
// replay, HAR, workspace files). Screens read the signals and call the methods; failures that
// belong to no form go to `report`.

import { batch, signal } from "@preact/signals";

import { CommandFailure, type Ipc } from "../ipc";
import { readStored, writeStored } from "../components/stored";
import type { Session } from "../traffic/model";
import {
  type Collection,
  type ComposerRequest,
  type ComposerResponse,
  type ComposerTab,
  emptyRequest,
  type EnvironmentDraft,
  environmentInput,
  type EnvironmentWithVariables,
  importRefusal,
  reorder,
  type SavedRequest,
  tabsForStorage,
  tabsFromStorage,
  titleFor,
  type WorkspaceImportCounts,
} from "./model";

export const TABS_KEY = "tamberlow.composer.tabs";
export const ENVIRONMENT_KEY = "tamberlow.composer.environment";
const PERSIST_DELAY_MS = 300;

export type TabResult =
  | { state: "sending"; environment: string | null }
  | { state: "answered"; response: ComposerResponse }
  | { state: "failed"; code: string; message: string };

export interface HarImportResult {
  session: Session;
  imported: number;
  warnings: string[];
}

export type ImportState =
  | { state: "idle" }
  | { state: "busy"; file: string }
  | { state: "refused"; file: string; message: string }
  | { state: "failed"; file: string; message: string }
  | { state: "done"; file: string; har?: HarImportResult; workspace?: WorkspaceImportCounts };

// What an import reads: a File, or anything with its name, size and text.
export interface ReadableFile {
  name: string;
  size: number;
  text(): Promise<string>;
}

function now(): string {
  return new Date().toISOString();
}

function newId(): string {
  return crypto.randomUUID();
}

function failureOf(error: unknown): { code: string; message: string } {
  if (error instanceof CommandFailure) return { code: error.code, message: error.message };
  return { code: "call", message: error instanceof Error ? error.message : String(error) };
}

export class ComposerController {
  readonly tabs = signal<ComposerTab[]>([]);
  readonly active = signal<string | null>(null);
  readonly results = signal<ReadonlyMap<string, TabResult>>(new Map());
  readonly environments = signal<EnvironmentWithVariables[] | null>(null);
  readonly environmentId = signal<string | null>(null);
  readonly collections = signal<Collection[] | null>(null);
  readonly saved = signal<SavedRequest[] | null>(null);
  readonly harImport = signal<ImportState>({ state: "idle" });
  readonly workspaceImport = signal<ImportState>({ state: "idle" });
  readonly workspaceExport = signal<string | null>(null);
  // The lists could not be read: one sentence the screen shows in their place.
  readonly listError = signal<string | null>(null);

  // Per tab, the number of its latest send: an answer to an older one is not shown.
  private readonly sends = new Map<string, number>();
  private persistTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly ipc: Ipc,
    private readonly report: (error: unknown) => void,
    private readonly save: (name: string, text: string) => Promise<{ status: string; name?: string; message?: string }>,
  ) {
    const stored = readStored(TABS_KEY, tabsFromStorage);
    if (stored && stored.tabs.length > 0) {
      this.tabs.value = stored.tabs;
      this.active.value = stored.active;
    }
    this.environmentId.value = readStored(ENVIRONMENT_KEY, (v) => (typeof v === "string" ? v : null));
  }

  get activeTab(): ComposerTab | null {
    return this.tabs.value.find((t) => t.id === this.active.value) ?? null;
  }

  async load(): Promise<void> {
    try {
      const [environments, collections, saved] = await Promise.all([
        this.ipc.invoke<EnvironmentWithVariables[]>("list_composer_environments"),
        this.ipc.invoke<Collection[]>("list_composer_collections"),
        this.ipc.invoke<SavedRequest[]>("list_saved_requests"),
      ]);
      batch(() => {
        this.environments.value = environments;
        this.collections.value = collections;
        this.saved.value = saved;
        this.listError.value = null;
        if (this.environmentId.value && !environments.some((e) => e.environment.id === this.environmentId.value)) {
          this.chooseEnvironment(null);
        }
      });
    } catch (error) {
      this.listError.value = failureOf(error).message;
      this.report(error);
    }
  }

  // Tabs.

  openTab(request: ComposerRequest = emptyRequest(), title?: string, savedId: string | null = null): string {
    const tab: ComposerTab = { id: newId(), title: title ?? titleFor(request), savedId, request };
    batch(() => {
      this.tabs.value = [...this.tabs.value, tab];
      this.active.value = tab.id;
    });
    this.persist();
    return tab.id;
  }

  select(id: string): void {
    this.active.value = id;
    this.persist();
  }

  closeTab(id: string): void {
    const at = this.tabs.value.findIndex((t) => t.id === id);
    if (at < 0) return;
    const rest = this.tabs.value.filter((t) => t.id !== id);
    const results = new Map(this.results.value);
    results.delete(id);
    this.sends.delete(id);
    batch(() => {
      this.tabs.value = rest;
      this.results.value = results;
      if (this.active.value === id) this.active.value = rest[Math.min(at, rest.length - 1)]?.id ?? null;
    });
    this.persist();
  }

  edit(id: string, request: ComposerRequest): void {
    this.tabs.value = this.tabs.value.map((t) => (t.id === id ? { ...t, request, title: t.savedId ? t.title : titleFor(request) } : t));
    this.persist();
  }

  chooseEnvironment(id: string | null): void {
    this.environmentId.value = id;
    writeStored(ENVIRONMENT_KEY, id);
  }

  async send(id: string): Promise<void> {
    const tab = this.tabs.value.find((t) => t.id === id);
    if (!tab) return;
    const n = (this.sends.get(id) ?? 0) + 1;
    this.sends.set(id, n);
    const environmentId = this.environmentId.value;
    this.setResult(id, { state: "sending", environment: environmentId });
    let result: TabResult;
    try {
      const response = await this.ipc.invoke<ComposerResponse>("execute_composer_request", { request: tab.request, environmentId });
      result = { state: "answered", response };
    } catch (error) {
      result = { state: "failed", ...failureOf(error) };
    }
    // The tab was closed, or sent again since: this answer is not the one it shows.
    if (this.sends.get(id) !== n) return;
    this.setResult(id, result);
  }

  private setResult(id: string, result: TabResult): void {
    const next = new Map(this.results.value);
    next.set(id, result);
    this.results.value = next;
  }

  // Typing edits the tab at every key: the write (a body may be megabytes) waits for a pause.
  private persist(): void {
    if (this.persistTimer !== null) return;
    this.persistTimer = setTimeout(() => this.flush(), PERSIST_DELAY_MS);
  }

  flush(): void {
    if (this.persistTimer !== null) clearTimeout(this.persistTimer);
    this.persistTimer = null;
    writeStored(TABS_KEY, tabsForStorage({ tabs: this.tabs.value, active: this.active.value }));
  }

  // Collections and saved requests. These throw, so that the form that asked shows the failure.

  // Saves the tab over the saved request it came from, or as a new one when `as` is given.
  async saveTab(id: string, as?: { name: string; collectionId: string | null }): Promise<SavedRequest> {
    const tab = this.tabs.value.find((t) => t.id === id);
    if (!tab) throw new Error("the tab is closed");
    const existing = as ? undefined : this.saved.value?.find((s) => s.id === tab.savedId);
    let record: SavedRequest;
    if (existing) {
      record = { ...existing, request: tab.request };
    } else {
      const collectionId = as?.collectionId ?? null;
      const siblings = (this.saved.value ?? []).filter((s) => s.collectionId === collectionId);
      record = {
        id: newId(),
        collectionId,
        name: as?.name ?? tab.title,
        request: tab.request,
        sortOrder: siblings.reduce((max, s) => Math.max(max, s.sortOrder + 1), 0),
        createdAt: now(),
        updatedAt: now(),
      };
    }
    const saved = await this.ipc.invoke<SavedRequest>("save_saved_request", { request: record });
    this.tabs.value = this.tabs.value.map((t) => (t.id === id ? { ...t, savedId: saved.id, title: saved.name.trim() } : t));
    this.persist();
    await this.reloadSaved();
    return saved;
  }

  async openSaved(requestId: string): Promise<void> {
    const open = this.tabs.value.find((t) => t.savedId === requestId);
    if (open) return this.select(open.id);
    try {
      const saved = await this.ipc.invoke<SavedRequest>("get_saved_request", { requestId });
      this.openTab(saved.request, saved.name.trim(), saved.id);
    } catch (error) {
      this.report(error);
    }
  }

  async updateSaved(record: SavedRequest): Promise<void> {
    await this.ipc.invoke<SavedRequest>("save_saved_request", { request: { ...record, updatedAt: now() } });
    this.tabs.value = this.tabs.value.map((t) => (t.savedId === record.id ? { ...t, title: record.name.trim() } : t));
    this.persist();
    await this.reloadSaved();
  }

  // Moves a saved request to `index` among the requests of `collectionId` (null: the top level),
  // renumbering that list.
  async placeSaved(requestId: string, collectionId: string | null, index: number): Promise<void> {
    const all = this.saved.value ?? [];
    const moved = all.find((s) => s.id === requestId);
    if (!moved) return;
    const siblings = all.filter((s) => s.collectionId === collectionId).sort((a, b) => a.sortOrder - b.sortOrder);
    const changed = reorder(siblings, { ...moved, collectionId }, index);
    try {
      for (const record of changed) await this.ipc.invoke("save_saved_request", { request: { ...record, updatedAt: now() } });
    } catch (error) {
      this.report(error);
    }
    await this.reloadSaved();
  }

  async placeCollection(collectionId: string, index: number): Promise<void> {
    const all = [...(this.collections.value ?? [])].sort((a, b) => a.sortOrder - b.sortOrder);
    const moved = all.find((c) => c.id === collectionId);
    if (!moved) return;
    try {
      for (const record of reorder(all, moved, index)) {
        await this.ipc.invoke("save_composer_collection", { collection: { ...record, updatedAt: now() } });
      }
    } catch (error) {
      this.report(error);
    }
    await this.reloadCollections();
  }

  async deleteSaved(requestId: string): Promise<void> {
    try {
      await this.ipc.invoke<boolean>("delete_saved_request", { requestId });
      this.tabs.value = this.tabs.value.map((t) => (t.savedId === requestId ? { ...t, savedId: null } : t));
      this.persist();
    } catch (error) {
      this.report(error);
    }
    await this.reloadSaved();
  }

  async saveCollection(name: string, existing?: Collection): Promise<Collection> {
    const record: Collection = existing
      ? { ...existing, name, updatedAt: now() }
      : {
          id: newId(),
          name,
          description: null,
          sortOrder: (this.collections.value ?? []).reduce((max, c) => Math.max(max, c.sortOrder + 1), 0),
          createdAt: now(),
          updatedAt: now(),
        };
    const saved = await this.ipc.invoke<Collection>("save_composer_collection", { collection: record });
    await this.reloadCollections();
    return saved;
  }

  async deleteCollection(collectionId: string): Promise<void> {
    try {
      await this.ipc.invoke<boolean>("delete_composer_collection", { collectionId });
    } catch (error) {
      this.report(error);
    }
    // Its requests stay, now of no collection.
    await Promise.all([this.reloadCollections(), this.reloadSaved()]);
  }

  private async reloadSaved(): Promise<void> {
    try {
      this.saved.value = await this.ipc.invoke<SavedRequest[]>("list_saved_requests");
    } catch (error) {
      this.report(error);
    }
  }

  private async reloadCollections(): Promise<void> {
    try {
      this.collections.value = await this.ipc.invoke<Collection[]>("list_composer_collections");
    } catch (error) {
      this.report(error);
    }
  }

  // Environments.

  // Throws for the form; the answer replaces the list entry, so no typed secret outlives the save.
  async saveEnvironment(draft: EnvironmentDraft): Promise<EnvironmentWithVariables> {
    const saved = await this.ipc.invoke<EnvironmentWithVariables>("save_composer_environment", { environment: environmentInput(draft) });
    const list = this.environments.value ?? [];
    const others = list.filter((e) => e.environment.id !== saved.environment.id);
    this.environments.value = [...others, saved].sort((a, b) =>
      a.environment.name < b.environment.name ? -1 : a.environment.name > b.environment.name ? 1 : 0,
    );
    return saved;
  }

  async deleteEnvironment(environmentId: string): Promise<void> {
    try {
      await this.ipc.invoke<boolean>("delete_composer_environment", { environmentId });
      this.environments.value = (this.environments.value ?? []).filter((e) => e.environment.id !== environmentId);
      if (this.environmentId.value === environmentId) this.chooseEnvironment(null);
    } catch (error) {
      this.report(error);
    }
  }

  // Moving things in.

  // Throws for the paste form (the parser's message is an `invalid_argument`).
  async pasteCurl(command: string): Promise<string> {
    const request = await this.ipc.invoke<ComposerRequest>("parse_curl_command", { command });
    return this.openTab(request);
  }

  async replay(exchangeId: string): Promise<string | null> {
    try {
      const request = await this.ipc.invoke<ComposerRequest>("get_replay_request", { exchangeId });
      return this.openTab(request, `Replay ${titleFor(request)}`);
    } catch (error) {
      this.report(error);
      return null;
    }
  }

  // Reads a HAR file in the page and stores it as a new session; the app store reloads the
  // traffic and the sessions after `import_har`.
  async importHar(file: ReadableFile): Promise<void> {
    await this.importFile(this.harImport, file, async (payload) => ({
      har: await this.ipc.invoke<HarImportResult>("import_har", { payload }),
    }));
  }

  async importWorkspace(file: ReadableFile): Promise<void> {
    await this.importFile(this.workspaceImport, file, async (payload) => {
      const workspace = await this.ipc.invoke<WorkspaceImportCounts>("import_composer_workspace", { payload });
      await this.load();
      return { workspace };
    });
  }

  private async importFile(
    target: typeof this.harImport,
    file: ReadableFile,
    run: (payload: string) => Promise<{ har?: HarImportResult; workspace?: WorkspaceImportCounts }>,
  ): Promise<void> {
    const refusal = importRefusal(file);
    if (refusal) {
      target.value = { state: "refused", file: file.name, message: refusal };
      return;
    }
    target.value = { state: "busy", file: file.name };
    try {
      const payload = await file.text();
      target.value = { state: "done", file: file.name, ...(await run(payload)) };
    } catch (error) {
      const { code, message } = failureOf(error);
      target.value = { state: "failed", file: file.name, message: code === "call" ? message : `${message} (${code})` };
    }
  }

  async exportWorkspace(): Promise<void> {
    this.workspaceExport.value = "Exporting the workspace…";
    try {
      const text = await this.ipc.invoke<string>("export_composer_workspace");
      const outcome = await this.save("tamberlow-workspace.json", text);
      this.workspaceExport.value =
        outcome.status === "saved" ? `Saved ${outcome.name ?? ""}.` : outcome.status === "cancelled" ? "The export was not saved." : `Saving failed: ${outcome.message ?? ""}`;
    } catch (error) {
      this.workspaceExport.value = null;
      this.report(error);
    }
  }
}
