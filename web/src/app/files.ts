// Saving and opening files. Save with `const outcome = await saveFile("capture.har", text)`:
// the user picks the file in the shell's save dialog (the test build writes to its download
// folder) and `outcome.status` is "saved" (with the file's name), "cancelled" or "failed" (with a
// message). Open with an `<input type="file">` or `acceptDrops(element, onFiles)`: both give
// File objects, never paths.

import { listen as shellListen } from "../ipc";

export type SaveOutcome =
  | { status: "saved"; name: string }
  | { status: "cancelled" }
  | { status: "failed"; message: string };

// The shell's report of each save the page started: its blob URL and how it ended.
export const SAVE_EVENT = "shell://save";

export interface SaveDeps {
  listen: (name: string, handler: (payload: unknown) => void) => Promise<() => Promise<void>>;
  createUrl: (blob: Blob) => string;
  revokeUrl: (url: string) => void;
  // Starts the shell's download of `url` as a file called `name`.
  follow: (url: string, name: string) => void;
}

const domSaveDeps: SaveDeps = {
  listen: (name, handler) => shellListen(name, handler),
  createUrl: (blob) => URL.createObjectURL(blob),
  revokeUrl: (url) => URL.revokeObjectURL(url),
  follow: (url, name) => {
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  },
};

function outcomeFor(payload: unknown, url: string): SaveOutcome | null {
  if (payload === null || typeof payload !== "object") return null;
  const report = payload as { url?: unknown; status?: unknown; name?: unknown; message?: unknown };
  if (report.url !== url) return null;
  if (report.status === "saved") return { status: "saved", name: String(report.name ?? "") };
  if (report.status === "cancelled") return { status: "cancelled" };
  return { status: "failed", message: String(report.message ?? "the file could not be saved") };
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export async function saveFile(
  name: string,
  data: Blob | string,
  deps: SaveDeps = domSaveDeps,
): Promise<SaveOutcome> {
  const blob =
    typeof data === "string" ? new Blob([data], { type: "text/plain;charset=utf-8" }) : data;
  const url = deps.createUrl(blob);
  let stop: (() => Promise<void>) | undefined;
  try {
    let settle: (outcome: SaveOutcome) => void = () => undefined;
    const outcome = new Promise<SaveOutcome>((resolve) => (settle = resolve));
    // Listening before the download starts, so its report cannot come first.
    stop = await deps.listen(SAVE_EVENT, (payload) => {
      const got = outcomeFor(payload, url);
      if (got) settle(got);
    });
    deps.follow(url, name);
    return await outcome;
  } catch (error) {
    return { status: "failed", message: messageOf(error) };
  } finally {
    // The shell has read the blob once it reports.
    deps.revokeUrl(url);
    await stop?.().catch(() => undefined);
  }
}

// Makes `element` take dropped files (and stops WebKit from opening them); returns the function
// that undoes it.
export function acceptDrops(element: HTMLElement, onFiles: (files: File[]) => void): () => void {
  const over = (event: DragEvent) => {
    if (!event.dataTransfer?.types.includes("Files")) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  };
  const drop = (event: DragEvent) => {
    const files = [...(event.dataTransfer?.files ?? [])];
    if (files.length === 0) return;
    event.preventDefault();
    onFiles(files);
  };
  element.addEventListener("dragover", over);
  element.addEventListener("drop", drop);
  return () => {
    element.removeEventListener("dragover", over);
    element.removeEventListener("drop", drop);
  };
}
