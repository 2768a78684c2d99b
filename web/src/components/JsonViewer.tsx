// Usage: `<JsonViewer text={body} label="Response body" />`: the document line by line, objects and
// arrays folded by their toggles; past a few thousand shown lines it draws on the virtual list.
// A large document is read in steps between frames and its lines shown as they come; folding
// waits for the whole document.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { type JsonLine, JsonLineReader, jsonLines, lineText, visibleLines } from "./jsonLines";
import { type VersionedRow, VirtualRows } from "./VirtualRows";

// Up to this many shown lines are plain elements (found by the page's search, selectable as one).
export const VIRTUAL_AFTER = 3000;
// Documents longer than this (in UTF-16 units) are read in steps of about STEP_MS each.
export const STEPPED_AFTER = 1024 * 1024;
const STEP_MS = 12;
const LINE_HEIGHT = 20;
const INDENT = 16;

let drawn = 0;

interface PooledLine extends VersionedRow {
  toggle: HTMLButtonElement;
  text: Text;
  node: number | null;
}

interface Parsed {
  lines: JsonLine[];
  // How many lines were read when this was set: the array itself grows while a reading runs.
  count: number;
  complete: boolean;
  error: string | null;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function useJsonLines(text: string): Parsed {
  const stepped = text.length > STEPPED_AFTER;
  const whole = useMemo<Parsed | null>(() => {
    if (stepped) return null;
    try {
      const lines = jsonLines(text);
      return { lines, count: lines.length, complete: true, error: null };
    } catch (error) {
      return { lines: [], count: 0, complete: true, error: errorText(error) };
    }
  }, [text]);
  const [read, setRead] = useState<{ text: string; parsed: Parsed } | null>(null);
  useEffect(() => {
    if (!stepped) return;
    const reader = new JsonLineReader(text);
    let timer: ReturnType<typeof setTimeout>;
    const step = () => {
      const until = performance.now() + STEP_MS;
      try {
        const complete = reader.read(() => performance.now() >= until);
        setRead({ text, parsed: { lines: reader.lines, count: reader.lines.length, complete, error: null } });
        if (!complete) timer = setTimeout(step, 0);
      } catch (error) {
        setRead({ text, parsed: { lines: [], count: 0, complete: true, error: errorText(error) } });
      }
    };
    timer = setTimeout(step, 0);
    return () => clearTimeout(timer);
  }, [text]);
  if (whole) return whole;
  return read?.text === text ? read.parsed : { lines: [], count: 0, complete: false, error: null };
}

export function JsonViewer({ text, label }: { text: string; label: string }) {
  const parsed = useJsonLines(text);
  const [collapsed, setCollapsed] = useState<ReadonlySet<number>>(new Set());
  const { lines, count, complete } = parsed;
  // With nothing folded every line is shown: no index list to build over a large document.
  const shown = useMemo(() => (collapsed.size === 0 ? null : visibleLines(lines, collapsed)), [lines, collapsed]);
  const shownCount = shown === null ? count : shown.length;
  const lineAt = (position: number) => (shown === null ? position : shown[position]!);
  // Every fold, new document or step of reading redraws the pooled rows.
  const version = useMemo(() => ++drawn, [shown, count]);
  const toggle = (node: number) => {
    const next = new Set(collapsed);
    if (!next.delete(node)) next.add(node);
    setCollapsed(next);
  };
  const latestToggle = useRef(toggle);
  latestToggle.current = toggle;

  if (parsed.error !== null) {
    return (
      <div class="json-view json-invalid">
        <p class="json-error">Not valid JSON ({parsed.error}); shown as text.</p>
        <pre class="mono">{text}</pre>
      </div>
    );
  }
  if (!complete && count === 0) return <p class="json-progress">Formatting the document…</p>;

  const describe = (index: number) => {
    const line = lines[index]!;
    const folded = line.node !== null && collapsed.has(line.node);
    return { line, folded, text: lineText(line, folded, folded ? lines[line.end] : undefined) };
  };
  const progress = !complete && <p class="json-progress">Formatting the document: {count.toLocaleString("en-US")} lines so far…</p>;

  if (shownCount <= VIRTUAL_AFTER) {
    return (
      <div class="json-view mono" role="region" aria-label={label} data-lines={shownCount}>
        {progress}
        {Array.from({ length: shownCount }, (_, position) => {
          const index = lineAt(position);
          const { line, folded, text: shownText } = describe(index);
          return (
            <div key={index} class="json-line" style={{ paddingLeft: `${line.depth * INDENT}px` }}>
              {line.node !== null && complete ? (
                <button
                  type="button"
                  class="json-toggle"
                  aria-label={folded ? "Expand" : "Collapse"}
                  aria-expanded={!folded}
                  onClick={() => toggle(line.node!)}
                >
                  {folded ? "▸" : "▾"}
                </button>
              ) : (
                <span class="json-toggle-space" />
              )}
              {shownText}
            </div>
          );
        })}
      </div>
    );
  }

  const createRow = (): Omit<PooledLine, "index" | "version"> => {
    const element = document.createElement("div");
    element.className = "json-line";
    const toggleButton = document.createElement("button");
    toggleButton.type = "button";
    toggleButton.className = "json-toggle";
    const text = document.createTextNode("");
    element.append(toggleButton, text);
    const row = { element, toggle: toggleButton, text, node: null as number | null };
    toggleButton.addEventListener("click", () => {
      if (row.node !== null) latestToggle.current(row.node);
    });
    return row;
  };
  const drawRow = (row: PooledLine, position: number) => {
    const { line, folded, text: shownText } = describe(lineAt(position));
    row.node = complete ? line.node : null;
    row.element.style.paddingLeft = `${line.depth * INDENT}px`;
    row.toggle.style.visibility = row.node === null ? "hidden" : "";
    row.toggle.textContent = folded ? "▸" : "▾";
    row.toggle.setAttribute("aria-label", folded ? "Expand" : "Collapse");
    row.toggle.setAttribute("aria-expanded", String(!folded));
    row.text.data = shownText;
  };
  const rows = (
    <VirtualRows<PooledLine>
      class="json-view json-virtual mono"
      label={label}
      count={shownCount}
      rowHeight={LINE_HEIGHT}
      createRow={createRow}
      drawRow={drawRow}
      version={version}
    />
  );
  return progress ? (
    <>
      {progress}
      {rows}
    </>
  ) : (
    rows
  );
}
