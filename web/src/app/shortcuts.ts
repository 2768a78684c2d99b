// The keyboard shortcuts: one window listener, shortcuts added by whoever owns the action (and
// removed with it), and the list the shortcut sheet shows.
//
//   const stop = shortcuts.add([{ keys: ["Ctrl+F"], title: "Focus search", run: focusSearch }]);

import { signal } from "@preact/signals";

export interface Shortcut {
  // Key texts as `keyText` writes them: "Ctrl+F", "J", "?", "Ctrl+ArrowDown".
  keys: string[];
  title: string;
  // When the action applies (its screen shown, say); always when absent.
  enabled?: () => boolean;
  run(): void;
}

interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// "Ctrl+Alt+Shift+K" style, letters upper-cased; Shift is left out where the key already says it
// ("?" rather than "Shift+/").
export function keyText(event: KeyLike): string {
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  const key = event.key.length === 1 ? event.key.toUpperCase() : event.key;
  const printable = event.key.length === 1 && event.key.toUpperCase() === event.key.toLowerCase();
  if (event.shiftKey && !printable) parts.push("Shift");
  parts.push(key === " " ? "Space" : key);
  return parts.join("+");
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && !["button", "checkbox", "radio", "submit"].includes(target.type);
}

export class Shortcuts {
  readonly sheetOpen = signal(false);
  // Bumped when shortcuts are added or removed, for the sheet.
  readonly version = signal(0);
  private readonly entries: Shortcut[] = [];

  constructor() {
    this.entries.push({ keys: ["?"], title: "Show keyboard shortcuts", run: () => (this.sheetOpen.value = !this.sheetOpen.value) });
  }

  add(list: Shortcut[]): () => void {
    this.entries.push(...list);
    this.version.value++;
    return () => {
      for (const entry of list) {
        const index = this.entries.indexOf(entry);
        if (index >= 0) this.entries.splice(index, 1);
      }
      this.version.value++;
    };
  }

  // What the sheet lists: the shortcuts that apply now.
  list(): Shortcut[] {
    return this.entries.filter((s) => s.enabled?.() ?? true);
  }

  // Runs the shortcut the key belongs to; says whether one ran.
  handle(event: KeyLike & { target: EventTarget | null }): boolean {
    const text = keyText(event);
    // A bare character would eat typing: in a text field only combinations with Ctrl or Alt act.
    if (text.length === 1 && inTextField(event.target)) return false;
    const found = this.entries.find((s) => s.keys.includes(text) && (s.enabled?.() ?? true));
    if (!found) return false;
    found.run();
    return true;
  }

  // The window's listener; returns the function that removes it.
  listen(target: Window = window): () => void {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      if (this.handle(event)) event.preventDefault();
    };
    target.addEventListener("keydown", onKey);
    return () => target.removeEventListener("keydown", onKey);
  }
}
