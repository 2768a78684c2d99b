// Usage: `splitFrom(stored, defaults)` reads a kept state, `clampSize` and `keyedSize` give the
// second pane's size; "row" puts the second pane beside the first, "column" below it.

export type Orientation = "row" | "column";

export interface SplitState {
  orientation: Orientation;
  // The second pane's size in px along the orientation.
  size: number;
}

// Neither pane gets smaller than this, unless the whole is too small for both.
export const MIN_PANE = 120;

export function splitFrom(stored: unknown, defaults: SplitState): SplitState {
  if (stored === null || typeof stored !== "object") return defaults;
  const { orientation, size } = stored as Partial<Record<keyof SplitState, unknown>>;
  return {
    orientation: orientation === "row" || orientation === "column" ? orientation : defaults.orientation,
    size: typeof size === "number" && Number.isFinite(size) && size > 0 ? Math.round(size) : defaults.size,
  };
}

// The size kept within a whole of `total` px (0 when not measured yet: then only the minimum).
export function clampSize(size: number, total: number): number {
  const max = total > 0 ? Math.max(MIN_PANE, total - MIN_PANE) : Number.POSITIVE_INFINITY;
  return Math.round(Math.min(max, Math.max(MIN_PANE, size)));
}

// The second pane's size after a key on the separator, or null for a key that does not move it.
// The arrow towards the second pane makes it smaller; Home and End give it the least and most.
export function keyedSize(size: number, key: string, orientation: Orientation, shift: boolean, total: number): number | null {
  const step = shift ? 64 : 16;
  const [grow, shrink] = orientation === "row" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  if (key === grow) return clampSize(size + step, total);
  if (key === shrink) return clampSize(size - step, total);
  if (key === "Home") return clampSize(0, total);
  if (key === "End") return clampSize(Number.POSITIVE_INFINITY, total);
  return null;
}
