import { describe, expect, it } from "vitest";

import { keyedWidth, MAX_WIDTH, MIN_WIDTH, widthsFrom, widthsRecord } from "./columns";
import { COLUMNS } from "./format";

const defaults = COLUMNS.map((c) => c.width);

describe("stored column widths", () => {
  it.each([
    ["nothing stored", null, defaults],
    ["an array is no record", [1, 2, 3], defaults],
    ["one column kept, others default", { host: 300 }, defaults.map((w, i) => (COLUMNS[i]!.key === "host" ? 300 : w))],
    ["clamped to the limits", { method: 1, path: 1e9 }, defaults.map((w, i) => (i === 0 ? MIN_WIDTH : COLUMNS[i]!.key === "path" ? MAX_WIDTH : w))],
    ["non-numbers and unknown keys ignored", { method: "90", status: Number.NaN, gone: 50 }, defaults],
    ["inherited names are not columns", Object.create({ method: 99 }), defaults],
  ])("%s", (_name, stored, expected) => {
    expect(widthsFrom(stored)).toEqual(expected);
  });

  it("reads back what it writes", () => {
    const widths = defaults.map((w, i) => w + i);
    expect(widthsFrom(JSON.parse(JSON.stringify(widthsRecord(widths))))).toEqual(widths);
  });
});

describe("keyboard resize", () => {
  it.each([
    ["ArrowRight", false, 100, 108],
    ["ArrowLeft", false, 100, 92],
    ["ArrowRight", true, 100, 140],
    ["ArrowLeft", true, MIN_WIDTH + 3, MIN_WIDTH],
    ["ArrowRight", false, MAX_WIDTH, MAX_WIDTH],
    ["Enter", false, 100, null],
  ] as const)("%s (shift %s) from %d gives %s", (key, shift, from, expected) => {
    expect(keyedWidth(from, key, shift)).toBe(expected);
  });
});
