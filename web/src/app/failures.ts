import { signal } from "@preact/signals";

import { CallFailure, CommandFailure } from "../ipc";

// Where a failed command is shown. A command refuses what it was sent with `invalid_argument`, and
// a call whose arguments could not be read fails with a bare text: both are about the input, so
// they are shown at the form that sent it, which keeps its edits. Every other failure (a store
// error, a refusal because of the app's state, a time-out) belongs to no form: it goes to the one
// banner, which screens hand their failures to instead of drawing their own.
export const failure = signal<string | null>(null);

export function failureText(error: unknown): string {
  if (error instanceof CommandFailure) return `${error.message} (${error.code})`;
  if (error instanceof CallFailure) return error.text;
  return error instanceof Error ? error.message : String(error);
}

// The text a form shows for a failure of the command it sent, or null when it is the banner's.
// `codes` adds the command codes that the form's own command answers about its input (the
// settings form's validation and refusals come back as "configuration").
export function formFailureText(error: unknown, codes: readonly string[] = []): string | null {
  if (error instanceof CommandFailure)
    return error.code === "invalid_argument" || codes.includes(error.code) ? error.message : null;
  if (error instanceof CallFailure) return error.text;
  return null;
}

export function showFailure(error: unknown): void {
  // A call made before the core was ready: the start-up gate says so, and the screens ask again.
  if (error instanceof CommandFailure && error.code === "starting") return;
  failure.value = failureText(error);
}

// For a command sent by a form: its text when the form shows it, else null after the banner took it.
export function formFailure(error: unknown, codes: readonly string[] = []): string | null {
  const text = formFailureText(error, codes);
  if (text === null) showFailure(error);
  return text;
}

export function dismissFailure(): void {
  failure.value = null;
}
