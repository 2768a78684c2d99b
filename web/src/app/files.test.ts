import { describe, expect, it } from "vitest";

import { SAVE_EVENT, type SaveDeps, type SaveOutcome, saveFile } from "./files";

// A scripted shell: `follow` records the download and the test reports outcomes through `report`.
function scripted(options: { listenFails?: Error } = {}) {
  const log: string[] = [];
  let handler: ((payload: unknown) => void) | null = null;
  const blobs = new Map<string, Blob>();
  let next = 0;
  const deps: SaveDeps = {
    async listen(name, h) {
      log.push(`listen ${name}`);
      if (options.listenFails) throw options.listenFails;
      handler = h;
      return async () => {
        log.push(`unlisten ${name}`);
        handler = null;
      };
    },
    createUrl(blob) {
      const url = `blob:tamberlow://app/${++next}`;
      blobs.set(url, blob);
      return url;
    },
    revokeUrl(url) {
      log.push(`revoke ${url}`);
    },
    follow(url, name) {
      log.push(`follow ${url} ${name}`);
    },
  };
  const report = (payload: unknown) => handler?.(payload);
  const started = async () => {
    while (!log.some((l) => l.startsWith("follow"))) await Promise.resolve();
  };
  return { deps, log, blobs, report, started };
}

describe("saveFile", () => {
  it("listens before the download starts, takes only its own report, then cleans up", async () => {
    const shell = scripted();
    const saving = saveFile("capture.har", "{}", shell.deps);
    await shell.started();
    shell.report({ url: "blob:tamberlow://app/99", status: "cancelled" });
    shell.report("not an object");
    shell.report({ url: "blob:tamberlow://app/1", status: "saved", name: "mine.har" });
    expect(await saving).toEqual({ status: "saved", name: "mine.har" });
    expect(shell.log).toEqual([
      `listen ${SAVE_EVENT}`,
      "follow blob:tamberlow://app/1 capture.har",
      "revoke blob:tamberlow://app/1",
      `unlisten ${SAVE_EVENT}`,
    ]);
  });

  it.each<[string, object, SaveOutcome]>([
    ["saved", { status: "saved", name: "a.txt" }, { status: "saved", name: "a.txt" }],
    ["cancelled", { status: "cancelled" }, { status: "cancelled" }],
    ["failed", { status: "failed", message: "No space" }, { status: "failed", message: "No space" }],
  ])("reports a %s save", async (_, report, outcome) => {
    const shell = scripted();
    const saving = saveFile("a.txt", "x", shell.deps);
    await shell.started();
    shell.report({ url: "blob:tamberlow://app/1", ...report });
    expect(await saving).toEqual(outcome);
  });

  it("saves a text as UTF-8 and a blob as it is", async () => {
    const shell = scripted();
    const text = saveFile("t.txt", "héllo\n", shell.deps);
    await shell.started();
    shell.report({ url: "blob:tamberlow://app/1", status: "saved", name: "t.txt" });
    await text;
    const saved = shell.blobs.get("blob:tamberlow://app/1")!;
    expect(saved.type).toBe("text/plain;charset=utf-8");
    expect([...new Uint8Array(await saved.arrayBuffer())]).toEqual([
      0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f, 0x0a,
    ]);
    const bytes = new Blob([new Uint8Array([0, 255])], { type: "application/octet-stream" });
    const second = scripted();
    const saving = saveFile("b.bin", bytes, second.deps);
    await second.started();
    second.report({ url: "blob:tamberlow://app/1", status: "saved", name: "b.bin" });
    await saving;
    expect(second.blobs.get("blob:tamberlow://app/1")).toBe(bytes);
  });

  it("fails without starting a download when it cannot hear the outcome", async () => {
    const shell = scripted({ listenFails: new Error("the window shell is not available") });
    expect(await saveFile("a.txt", "x", shell.deps)).toEqual({
      status: "failed",
      message: "the window shell is not available",
    });
    expect(shell.log).toEqual([`listen ${SAVE_EVENT}`, "revoke blob:tamberlow://app/1"]);
  });
});
