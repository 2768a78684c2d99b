// Usage: `<CodeEditor value={code} onChange={setCode} language="javascript" label="Script code" />`:
// a code editor with line numbers, search (Ctrl+F), bracket matching and folding. It styles itself
// through style elements and evaluates nothing; its colours are the token sheet's. The editor's
// code is a chunk of its own, loaded when the first editor is shown.

import { useEffect, useRef, useState } from "preact/hooks";

import type { Editor } from "./codeMirror";

export function CodeEditor({
  value,
  onChange,
  language,
  label,
  name,
  minHeight = 120,
}: {
  value: string;
  onChange: (value: string) => void;
  language: "javascript" | "json";
  label: string;
  name: string;
  minHeight?: number;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const latest = useRef(value);
  latest.current = value;
  const [state, setState] = useState<"loading" | "ready" | "failed">("loading");

  useEffect(() => {
    let live = true;
    import("./codeMirror").then(
      ({ createEditor }) => {
        if (!live) return;
        editor.current = createEditor(host.current!, {
          doc: latest.current,
          language,
          label,
          onChange: (text) => changed.current(text),
        });
        setState("ready");
      },
      () => live && setState("failed"),
    );
    return () => {
      live = false;
      editor.current?.destroy();
      editor.current = null;
    };
  }, [language]);

  // A value from outside (another script opened, a sample filled in) replaces the text.
  useEffect(() => {
    const current = editor.current;
    if (current && current.text() !== value) current.replace(value);
  }, [value]);

  return (
    <div ref={host} class="code-editor" data-name={name} data-state={state} style={{ minHeight: `${minHeight}px` }}>
      {state === "loading" && <p class="code-editor-note">Loading the editor…</p>}
      {state === "failed" && <p class="code-editor-note">The editor could not be loaded: reopen this screen to try again.</p>}
    </div>
  );
}
