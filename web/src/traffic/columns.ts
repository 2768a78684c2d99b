// The traffic list's column widths: what local storage kept (by column key, so a new or renamed
// column takes its default) and the keyboard's steps.

import { COLUMNS } from "./format";

export const MIN_WIDTH = 40;
export const MAX_WIDTH = 2000;
export const WIDTHS_KEY = "tamberlow.traffic.columnWidths";

export function defaultWidths(): number[] {
  return COLUMNS.map((c) => c.width);
}

export function clampWidth(width: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
}

// Widths from a stored `{key: width}` record; anything unusable falls back to the default.
export function widthsFrom(stored: unknown): number[] {
  const record = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return COLUMNS.map((column) => {
    const value = Object.hasOwn(record, column.key) ? record[column.key] : undefined;
    return typeof value === "number" && Number.isFinite(value) ? clampWidth(value) : column.width;
  });
}

export function widthsRecord(widths: readonly number[]): Record<string, number> {
  return Object.fromEntries(COLUMNS.map((column, i) => [column.key, widths[i] ?? column.width]));
}

// The width after a key on a column's resize handle, or null for a key that does not resize.
export function keyedWidth(width: number, key: string, shift: boolean): number | null {
  const step = shift ? 40 : 8;
  if (key === "ArrowLeft") return clampWidth(width - step);
  if (key === "ArrowRight") return clampWidth(width + step);
  return null;
}
