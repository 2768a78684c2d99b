import { describe, expect, it } from "vitest";

import { countdownText, relativeRefreshMs, relativeText } from "./relativeTime";

const now = Date.UTC(2026, 0, 10, 12, 0, 0);
const s = 1000;

describe("relative times", () => {
  it.each([
    [0, "just now"],
    [-4 * s, "just now"],
    [-12 * s, "12 s ago"],
    [-59 * s, "59 s ago"],
    [-60 * s, "1 min ago"],
    [-(59 * 60 + 59) * s, "59 min ago"],
    [-2 * 3600 * s, "2 h ago"],
    [-86_400 * s, "1 day ago"],
    [-3 * 86_400 * s, "3 days ago"],
    [90 * s, "in 1 min"],
    [20 * s, "in 20 s"],
  ])("%d ms from now is %s", (offset, expected) => {
    expect(relativeText(now + offset, now)).toBe(expected);
  });

  it.each([
    [-10 * s, 1000],
    [-90 * s, 30_000],
    [-120 * s, 60_000],
    [-5 * 3600 * s, 60_000],
  ])("a time %d ms away is redrawn in %d ms", (offset, expected) => {
    expect(relativeRefreshMs(now + offset, now)).toBe(expected);
  });

  it.each([
    [65 * s, "1:05"],
    [9 * s, "0:09"],
    [8.2 * s, "0:09"],
    [(3600 + 2 * 60 + 3) * s, "1:02:03"],
    [0, "0:00"],
    [-5 * s, "0:00"],
  ])("a countdown with %d ms left shows %s", (left, expected) => {
    expect(countdownText(now + left, now)).toBe(expected);
  });
});
