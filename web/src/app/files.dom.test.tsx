import { afterEach, describe, expect, it } from "vitest";

import { acceptDrops } from "./files";

// A drag event carrying `files` (a drag of files says "Files" among its types) or only text.
function drag(type: "dragover" | "drop", files: File[] | null): DragEvent {
  const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
  const data = {
    types: files ? ["Files"] : ["text/plain"],
    files: files ?? [],
    dropEffect: "none",
  };
  Object.defineProperty(event, "dataTransfer", { value: data });
  return event;
}

describe("acceptDrops", () => {
  afterEach(() => document.body.replaceChildren());

  it("takes dropped files, leaves other drags alone, and stops when undone", () => {
    const zone = document.createElement("div");
    document.body.append(zone);
    const got: string[][] = [];
    const undo = acceptDrops(zone, (files) => got.push(files.map((f) => f.name)));
    const file = new File(["{}"], "capture.har");

    const over = drag("dragover", [file]);
    zone.dispatchEvent(over);
    // Without this WebKit would refuse the drop, and open the file where nothing takes it.
    expect(over.defaultPrevented).toBe(true);
    const drop = drag("drop", [file]);
    zone.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(got).toEqual([["capture.har"]]);

    const text = drag("dragover", null);
    zone.dispatchEvent(text);
    expect(text.defaultPrevented).toBe(false);
    zone.dispatchEvent(drag("drop", null));
    expect(got).toHaveLength(1);

    undo();
    const after = drag("drop", [file]);
    zone.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
    expect(got).toHaveLength(1);
  });
});
