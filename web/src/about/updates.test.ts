import { describe, expect, it } from "vitest";

import { CallFailure, CommandFailure } from "../ipc";
import {
  type AvailableUpdate,
  type UpdateCalls,
  type UpdateDownloadEvent,
  type UpdateLocation,
  UpdatesController,
} from "./updates";

const offer: AvailableUpdate = {
  currentVersion: "0.6.0",
  version: "0.6.1",
  date: "2025-06-01 9:30:00.0 +00:00:00",
  body: "Faster captures.",
};
const writable: UpdateLocation = {
  canUpdate: true,
  readOnly: false,
  translocated: false,
  fromDiskImage: false,
  volume: null,
  message: "",
};

// Answers scripted per call; every progress snapshot of an install is kept.
function scripted(script: {
  checks?: Array<AvailableUpdate | null | Error>;
  events?: UpdateDownloadEvent[];
  installError?: Error;
  openError?: Error;
}) {
  const checks = [...(script.checks ?? [])];
  const seen: Array<{ received: number; total: number | null } | null> = [];
  let controller: UpdatesController | null = null;
  const calls: UpdateCalls = {
    version: async () => "0.6.0",
    location: async () => writable,
    async check() {
      const next = checks.shift();
      if (next instanceof Error) throw next;
      return next ?? null;
    },
    async install(onEvent) {
      for (const event of script.events ?? []) {
        onEvent(event);
        seen.push(controller!.progress.value);
      }
      if (script.installError) throw script.installError;
    },
    async openFolder() {
      if (script.openError) throw script.openError;
    },
    async restart() {},
  };
  controller = new UpdatesController(calls);
  return { controller, seen };
}

describe("the update check", () => {
  it("shows the offer, then up to date, and keeps an offer across a failed check", async () => {
    const { controller } = scripted({
      checks: [offer, new CallFailure("update check failed: timeout"), null],
    });
    await controller.load();
    expect(controller.version.value).toBe("0.6.0");
    await controller.check();
    expect(controller.phase.value).toBe("available");
    expect(controller.offered.value).toEqual(offer);

    await controller.check();
    expect(controller.phase.value).toBe("available");
    expect(controller.error.value).toBe("update check failed: timeout");

    await controller.check();
    expect(controller.phase.value).toBe("upToDate");
    expect(controller.offered.value).toBeNull();
    expect(controller.error.value).toBeNull();
  });
});

describe("the install", () => {
  const cases: Array<[string, UpdateDownloadEvent[], Array<[number, number | null]>]> = [
    [
      "with a length",
      [
        { event: "Started", data: { contentLength: 10 } },
        { event: "Progress", data: { chunkLength: 4 } },
        { event: "Progress", data: { chunkLength: 6 } },
        { event: "Finished" },
      ],
      [[0, 10], [4, 10], [10, 10], [10, 10]],
    ],
    [
      "without a length the bar stays indeterminate until the end",
      [
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 3 } },
        { event: "Finished" },
      ],
      [[0, null], [3, null], [3, 3]],
    ],
    ["no chunk at all", [{ event: "Finished" }], [[0, 0]]],
  ];
  for (const [name, events, expected] of cases) {
    it(name, async () => {
      const { controller, seen } = scripted({ checks: [offer], events });
      await controller.check();
      await controller.install();
      expect(seen.map((p) => [p!.received, p!.total])).toEqual(expected);
      expect(controller.phase.value).toBe("installed");
    });
  }

  it("an answer ahead of the progress messages still ends the bar", async () => {
    const { controller } = scripted({ checks: [offer] });
    await controller.check();
    await controller.install();
    expect(controller.progress.value).toEqual({ received: 0, total: 0 });
    expect(controller.phase.value).toBe("installed");
  });

  it("a failure shows its text and asks for a new check", async () => {
    const { controller } = scripted({
      checks: [offer],
      events: [{ event: "Finished" }],
      installError: new CallFailure("the update signature does not verify"),
    });
    await controller.check();
    await controller.install();
    expect(controller.error.value).toBe("the update signature does not verify");
    expect(controller.phase.value).toBe("idle");
    expect(controller.offered.value).toBeNull();
    await controller.install();
    expect(controller.phase.value).toBe("idle");
  });

  it("opening the folder shows a command error's message", async () => {
    const { controller } = scripted({
      openError: new CommandFailure(
        "unsupported",
        "Could not open the Applications folder (No such file or directory).",
      ),
    });
    await controller.openFolder();
    expect(controller.error.value).toBe(
      "Could not open the Applications folder (No such file or directory).",
    );
  });
});
