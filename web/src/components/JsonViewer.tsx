// Usage: `<JsonViewer text={body} label="Response body" />`: the document line by line, objects and
// arrays folded by their toggles; past a few thousand shown lines it draws on the virtual list.

import { useMemo, useRef, useState } from "preact/hooks";

import { type JsonLine, jsonLines, lineText, visibleLines } from "./jsonLines";
import { type VersionedRow, VirtualRows } from "./VirtualRows";

// Up to this many shown lines are plain elements (found by the page's search, selectable as one).
export const VIRTUAL_AFTER = 3000;
const LINE_HEIGHT = 20;
const INDENT = 16;

let drawn = 0;

interface PooledLine extends VersionedRow {
  toggle: HTMLButtonElement;
  text: Text;
  node: number | null;
}

export function JsonViewer({ text, label }: { text: string; label: string }) {
  const parsed = useMemo(() => {
    try {
      return { lines: jsonLines(text), error: null };
    } catch (error) {
      return { lines: [] as JsonLine[], error: error instanceof Error ? error.message : String(error) };
    }
  }, [text]);
  const [collapsed, setCollapsed] = useState<ReadonlySet<number>>(new Set());
  const lines = parsed.lines;
  const shown = useMemo(() => visibleLines(lines, collapsed), [lines, collapsed]);
  // Every fold or new document redraws the pooled rows.
  const version = useMemo(() => ++drawn, [shown]);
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

  const describe = (index: number) => {
    const line = lines[index]!;
    const folded = line.node !== null && collapsed.has(line.node);
    return { line, folded, text: lineText(line, folded, folded ? lines[line.end] : undefined) };
  };

  if (shown.length <= VIRTUAL_AFTER) {
    return (
      <div class="json-view mono" role="region" aria-label={label} data-lines={shown.length}>
        {shown.map((index) => {
          const { line, folded, text: shownText } = describe(index);
          return (
            <div key={index} class="json-line" style={{ paddingLeft: `${line.depth * INDENT}px` }}>
              {line.node !== null ? (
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
    const { line, folded, text: shownText } = describe(shown[position]!);
    row.node = line.node;
    row.element.style.paddingLeft = `${line.depth * INDENT}px`;
    row.toggle.style.visibility = line.node === null ? "hidden" : "";
    row.toggle.textContent = folded ? "▸" : "▾";
    row.toggle.setAttribute("aria-label", folded ? "Expand" : "Collapse");
    row.toggle.setAttribute("aria-expanded", String(!folded));
    row.text.data = shownText;
  };
  return (
    <VirtualRows<PooledLine>
      class="json-view json-virtual mono"
      label={label}
      count={shown.length}
      rowHeight={LINE_HEIGHT}
      createRow={createRow}
      drawRow={drawRow}
      version={version}
    />
  );
}
