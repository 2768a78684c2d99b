// Usage: `<CopyButton text={() => url} label="Copy URL" name="copy-url" />` puts the text on the
// clipboard when pressed; `data-copied` says "true" or "failed" for a moment afterwards.

import { useEffect, useRef, useState } from "preact/hooks";

const SHOWN_MS = 1500;

export function CopyButton({ text, label, name }: { text: () => string; label: string; name?: string }) {
  const [outcome, setOutcome] = useState<"true" | "failed" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    let result: "true" | "failed";
    try {
      await navigator.clipboard.writeText(text());
      result = "true";
    } catch {
      result = "failed";
    }
    setOutcome(result);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOutcome(null), SHOWN_MS);
  };
  return (
    <button type="button" class="copy-button" name={name} data-copied={outcome ?? undefined} onClick={() => void copy()}>
      {outcome === "true" ? "Copied" : outcome === "failed" ? "Copy failed" : label}
    </button>
  );
}
