// Usage: `readStored("tamberlow.x", parse)` gives the parsed value kept under that key or null;
// `writeStored("tamberlow.x", value)` keeps a JSON value. Both survive a missing or full storage.

// What the interface remembers across restarts (column widths, pane sizes) lives in the page's
// local storage; a storage that throws (disabled, over quota) only loses the memory.
export function readStored<T>(key: string, parse: (value: unknown) => T | null): T | null {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : parse(JSON.parse(text));
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Not remembered; the interface works on.
  }
}
