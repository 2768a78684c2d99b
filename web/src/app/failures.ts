import { signal } from "@preact/signals";

import { CallFailure, CommandFailure } from "../ipc";

// The one place failures are shown: screens hand them here instead of drawing their own.
export const failure = signal<string | null>(null);

export function showFailure(error: unknown): void {
  if (error instanceof CommandFailure) failure.value = `${error.message} (${error.code})`;
  else if (error instanceof CallFailure) failure.value = error.text;
  else failure.value = error instanceof Error ? error.message : String(error);
}

export function dismissFailure(): void {
  failure.value = null;
}
