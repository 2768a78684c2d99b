import { describe, expect, it } from "vitest";

import { clampSize, keyedSize, MIN_PANE, splitFrom, type SplitState } from "./split";

const defaults: SplitState = { orientation: "row", size: 320 };

describe("split state", () => {
  it.each([
    ["nothing stored", null, defaults],
    ["a kept state", { orientation: "column", size: 250.4 }, { orientation: "column", size: 250 }],
    ["an unknown orientation", { orientation: "diagonal", size: 200 }, { orientation: "row", size: 200 }],
    ["a size that is no positive number", { orientation: "column", size: -4 }, { orientation: "column", size: 320 }],
    ["a text", "row", defaults],
  ])("%s", (_name, stored, expected) => {
    expect(splitFrom(stored, defaults)).toEqual(expected);
  });

  it.each([
    [500, 1000, 500],
    [50, 1000, MIN_PANE],
    [990, 1000, 1000 - MIN_PANE],
    [5000, 0, 5000],
    // A whole too small for two minimums keeps the second pane's minimum.
    [300, 200, MIN_PANE],
  ])("size %d in %d px is %d", (size, total, expected) => {
    expect(clampSize(size, total)).toBe(expected);
  });

  it.each([
    ["ArrowLeft", "row", false, 336],
    ["ArrowRight", "row", false, 304],
    ["ArrowUp", "column", true, 384],
    ["ArrowDown", "column", false, 304],
    ["ArrowUp", "row", false, null],
    ["Home", "row", false, MIN_PANE],
    ["End", "column", false, 1000 - MIN_PANE],
    ["a", "row", false, null],
  ] as const)("%s on a %s split (shift %s) gives %s", (key, orientation, shift, expected) => {
    expect(keyedSize(320, key, orientation, shift, 1000)).toBe(expected);
  });
});
