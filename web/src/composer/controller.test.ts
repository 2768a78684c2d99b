import { describe, expect, it } from "vitest";

import { ScriptedIpc, settle } from "../app/testIpc";
import { CommandFailure } from "../ipc";
import { ComposerController, type ReadableFile } from "./controller";
import { type ComposerResponse, emptyRequest, type SavedRequest } from "./model";

const response = (status: number): ComposerResponse => ({
  status,
  statusText: "",
  httpVersion: "HTTP/1.1",
  headers: [],
  contentType: null,
  bodyBase64: "",
  bodyText: null,
  bodyBytes: 0,
  truncated: false,
  durationMs: 1,
  finalUrl: "http://x/",
});

function setUp() {
  const ipc = new ScriptedIpc();
  const reported: unknown[] = [];
  const saves: Array<[string, string]> = [];
  const controller = new ComposerController(ipc, (e) => reported.push(e), async (name, text) => {
    saves.push([name, text]);
    return { status: "saved", name };
  });
  return { ipc, controller, reported, saves };
}

describe("sending", () => {
  it("gives each answer to the tab that sent it, and only the latest send of a tab counts", async () => {
    const { ipc, controller } = setUp();
    ipc.hold("execute_composer_request");
    const a = controller.openTab({ ...emptyRequest(), url: "http://a/" });
    const b = controller.openTab({ ...emptyRequest(), url: "http://b/" });
    void controller.send(a);
    void controller.send(b);
    void controller.send(a);
    expect(controller.results.value.get(a)?.state).toBe("sending");
    const [firstA, onlyB, secondA] = [ipc.take("execute_composer_request"), ipc.take("execute_composer_request"), ipc.take("execute_composer_request")];
    expect((onlyB.args as { request: { url: string } }).request.url).toBe("http://b/");
    secondA.resolve(response(201));
    onlyB.reject(new CommandFailure("environment", "missing variable 'host'"));
    await settle();
    // The older send of tab a answers last; it must not replace the newer answer.
    firstA.resolve(response(500));
    await settle();
    expect(controller.results.value.get(a)).toMatchObject({ state: "answered", response: { status: 201 } });
    expect(controller.results.value.get(b)).toEqual({ state: "failed", code: "environment", message: "missing variable 'host'" });
  });

  it("sends the chosen environment, and drops the answer of a closed tab", async () => {
    const { ipc, controller } = setUp();
    ipc.hold("execute_composer_request");
    controller.chooseEnvironment("env-1");
    const tab = controller.openTab();
    void controller.send(tab);
    expect(ipc.calls.at(-1)?.args).toMatchObject({ environmentId: "env-1" });
    controller.closeTab(tab);
    ipc.take("execute_composer_request").resolve(response(200));
    await settle();
    expect(controller.results.value.has(tab)).toBe(false);
    expect(controller.tabs.value).toEqual([]);
  });
});

const record = (id: string, collectionId: string | null, sortOrder: number): SavedRequest => ({
  id,
  collectionId,
  name: id,
  request: emptyRequest(),
  sortOrder,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

describe("saved requests", () => {
  it("saves a new tab at the end of its collection, then over itself", async () => {
    const { ipc, controller } = setUp();
    let list = [record("x", "c", 4)];
    ipc.answer("save_saved_request", (args: { request: SavedRequest }) => {
      list = [...list.filter((r) => r.id !== args.request.id), args.request];
      return args.request;
    });
    ipc.answer("list_saved_requests", () => list);
    controller.saved.value = list;
    const tab = controller.openTab({ ...emptyRequest(), url: "http://a/" });
    const first = await controller.saveTab(tab, { name: "Mine", collectionId: "c" });
    expect(first).toMatchObject({ name: "Mine", collectionId: "c", sortOrder: 5 });
    controller.edit(tab, { ...emptyRequest(), url: "http://changed/" });
    const second = await controller.saveTab(tab);
    expect(second.id).toBe(first.id);
    expect(second.request.url).toBe("http://changed/");
    expect(controller.tabs.value[0]).toMatchObject({ savedId: first.id, title: "Mine" });
  });

  it("moves a request into another collection, saving only the renumbered ones", async () => {
    const { ipc, controller } = setUp();
    ipc.answer("save_saved_request", (args: { request: SavedRequest }) => args.request).answer("list_saved_requests", []);
    controller.saved.value = [record("a", "c1", 0), record("b", "c1", 1), record("m", null, 0)];
    await controller.placeSaved("m", "c1", 1);
    const sent = ipc.calls.filter((c) => c.name === "save_saved_request").map((c) => (c.args as { request: SavedRequest }).request);
    expect(sent.map((r) => [r.id, r.collectionId, r.sortOrder])).toEqual([
      ["m", "c1", 1],
      ["b", "c1", 2],
    ]);
  });
});

describe("files", () => {
  const file = (size: number, text = "{}"): ReadableFile & { reads: number } => {
    const f = { name: "x.har", size, reads: 0, text: async () => (f.reads++, text) };
    return f;
  };

  it("refuses a file over 256 MiB without reading it or calling the core", async () => {
    const { ipc, controller } = setUp();
    const big = file(256 * 1024 * 1024 + 1);
    await controller.importHar(big);
    expect(big.reads).toBe(0);
    expect(ipc.calls).toEqual([]);
    expect(controller.harImport.value.state).toBe("refused");
  });

  it("imports a HAR file's text and shows the session, count and warnings; a refusal shows its code", async () => {
    const { ipc, controller } = setUp();
    const session = { id: "s", name: "HAR import 2026", startedAt: "t", endedAt: "t", exchangeCount: 1, notes: null };
    ipc.answer("import_har", { session, imported: 1, warnings: ["entry 2 metadata: x"] });
    await controller.importHar(file(10, "HAR TEXT"));
    expect(ipc.calls).toEqual([{ name: "import_har", args: { payload: "HAR TEXT" } }]);
    expect(controller.harImport.value).toMatchObject({ state: "done", har: { imported: 1, warnings: ["entry 2 metadata: x"] } });
    ipc.answer("import_har", () => {
      throw new CommandFailure("import", "invalid import: HAR has no log");
    });
    await controller.importHar(file(10));
    expect(controller.harImport.value).toEqual({ state: "failed", file: "x.har", message: "invalid import: HAR has no log (import)" });
  });

  it("imports a workspace and reloads the lists; exports through the save path", async () => {
    const { ipc, controller, saves } = setUp();
    ipc.answer("import_composer_workspace", { collections: 1, requests: 2, environments: 3 });
    ipc.answer("list_composer_environments", []).answer("list_composer_collections", []).answer("list_saved_requests", []);
    ipc.answer("export_composer_workspace", '{\n  "version": 1\n}');
    await controller.importWorkspace(file(10, "WS"));
    expect(controller.workspaceImport.value).toMatchObject({ state: "done", workspace: { requests: 2 } });
    expect(ipc.count("list_saved_requests")).toBe(1);
    await controller.exportWorkspace();
    expect(saves).toEqual([["tamberlow-workspace.json", '{\n  "version": 1\n}']]);
    expect(controller.workspaceExport.value).toBe("Saved tamberlow-workspace.json.");
  });
});

describe("environments", () => {
  it("keeps what the save answered, never the typed secret", async () => {
    const { ipc, controller } = setUp();
    const answer = {
      environment: { id: "e", name: "dev", createdAt: "t", updatedAt: "t" },
      variables: [{ id: "v", environmentId: "e", key: "token", value: null, isSecret: true, hasValue: true, createdAt: "t" }],
    };
    ipc.answer("save_composer_environment", answer);
    controller.environments.value = [];
    await controller.saveEnvironment({ id: null, name: "dev", variables: [{ id: null, key: "token", value: "hunter2", isSecret: true, hasValue: null }] });
    expect(ipc.calls[0]?.args).toMatchObject({ environment: { variables: [{ value: "hunter2" }] } });
    expect(JSON.stringify(controller.environments.value)).not.toContain("hunter2");
  });
});
