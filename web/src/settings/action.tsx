// A pane's buttons: one command at a time, its refusal or failure shown beside the buttons as the
// core answered it (these panes' commands answer about the app's state, and the user needs the
// sentence where they pressed), and the question asked first for the ones that change things.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

import { CallFailure, CommandFailure } from "../ipc";
import { ConfirmDialog } from "../components/ConfirmDialog";

export function answerText(error: unknown): string {
  if (error instanceof CommandFailure) return error.message;
  if (error instanceof CallFailure) return error.text;
  return error instanceof Error ? error.message : String(error);
}

export interface Asking {
  title: string;
  message: ComponentChildren;
  action: string;
  destructive?: boolean;
  run: () => Promise<unknown>;
}

export function useActions() {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [asking, setAsking] = useState<Asking | null>(null);

  const run = async (work: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setProblem(null);
    try {
      await work();
    } catch (error) {
      setProblem(answerText(error));
    } finally {
      setBusy(false);
    }
  };

  const view = (
    <>
      {problem !== null && (
        <p class="settings-problem" role="alert" data-field="problem">
          {problem}
        </p>
      )}
      {asking && (
        <ConfirmDialog
          title={asking.title}
          message={asking.message}
          action={asking.action}
          destructive={asking.destructive ?? true}
          onConfirm={() => {
            const work = asking.run;
            setAsking(null);
            void run(work);
          }}
          onCancel={() => setAsking(null)}
        />
      )}
    </>
  );

  return { busy, run, ask: setAsking, view, clearProblem: () => setProblem(null) };
}
