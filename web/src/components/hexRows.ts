// Usage: `hexRow(bytes, row)` for rows 0 … `hexRowCount(bytes.length) - 1`: 16 bytes a row, the
// offset in hex, the bytes in pairs (a wider gap after the eighth), printable ASCII or a dot.

export const BYTES_PER_ROW = 16;

export interface HexRow {
  offset: string;
  hex: string;
  ascii: string;
}

export function hexRowCount(length: number): number {
  return Math.ceil(length / BYTES_PER_ROW);
}

// Offsets take eight digits, more for data past 4 GiB, so that every row's offset lines up.
export function offsetDigits(length: number): number {
  return Math.max(8, Math.max(0, length - 1).toString(16).length);
}

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, "0"));

export function hexRow(bytes: Uint8Array, row: number): HexRow {
  const start = row * BYTES_PER_ROW;
  const end = Math.min(bytes.length, start + BYTES_PER_ROW);
  let hex = "";
  let ascii = "";
  for (let i = start; i < end; i++) {
    const b = bytes[i]!;
    if (i > start) hex += i - start === 8 ? "  " : " ";
    hex += HEX[b];
    ascii += b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : ".";
  }
  return { offset: start.toString(16).padStart(offsetDigits(bytes.length), "0"), hex, ascii };
}
