import { describe, expect, it } from "vitest";

import { hexRow, hexRowCount, offsetDigits } from "./hexRows";

const text = (s: string) => new TextEncoder().encode(s);

describe("hex rows", () => {
  it.each([
    [
      "a full row, a gap after the eighth byte",
      text("GET / HTTP/1.1\r\n"),
      0,
      { offset: "00000000", hex: "47 45 54 20 2f 20 48 54  54 50 2f 31 2e 31 0d 0a", ascii: "GET / HTTP/1.1.." },
    ],
    ["a short last row", text("0123456789abcdefXYZ"), 1, { offset: "00000010", hex: "58 59 5a", ascii: "XYZ" }],
    [
      "bytes outside printable ASCII are dots",
      new Uint8Array([0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff]),
      0,
      { offset: "00000000", hex: "00 1f 20 7e 7f 80 ff", ascii: ".. ~..." },
    ],
    ["nothing", new Uint8Array(0), 0, { offset: "00000000", hex: "", ascii: "" }],
  ])("%s", (_name, bytes, row, expected) => {
    expect(hexRow(bytes, row)).toEqual(expected);
  });

  it.each([
    [0, 0],
    [1, 1],
    [16, 1],
    [17, 2],
    [1 << 20, 65536],
  ])("%d bytes make %d rows", (length, rows) => {
    expect(hexRowCount(length)).toBe(rows);
  });

  it.each([
    [0, 8],
    [2 ** 32, 8],
    [2 ** 32 + 1, 9],
  ])("offsets of %d bytes take %d digits", (length, digits) => {
    expect(offsetDigits(length)).toBe(digits);
  });
});
