// Usage: `<Tabs label="Request" tabs={[{ id: "headers", title: "Headers", panel: () => <…/> }]} />`;
// pass `selected` and `onSelect` to keep the choice outside. Arrow keys, Home and End move along.

import type { ComponentChildren } from "preact";
import { useId, useRef, useState } from "preact/hooks";

export interface Tab {
  id: string;
  title: string;
  // Only the selected tab's panel is rendered.
  panel: () => ComponentChildren;
}

export function Tabs({
  label,
  tabs,
  selected,
  onSelect,
}: {
  label: string;
  tabs: readonly Tab[];
  selected?: string;
  onSelect?: (id: string) => void;
}) {
  const [own, setOwn] = useState(tabs[0]?.id ?? "");
  const current = tabs.find((t) => t.id === (selected ?? own)) ?? tabs[0];
  const list = useRef<HTMLDivElement>(null);
  const base = useId();
  if (!current) return null;

  const choose = (id: string, focus: boolean) => {
    setOwn(id);
    onSelect?.(id);
    if (focus) list.current?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(id)}"]`)?.focus();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const at = tabs.indexOf(current);
    let next: number;
    if (event.key === "ArrowRight") next = (at + 1) % tabs.length;
    else if (event.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = tabs.length - 1;
    else return;
    event.preventDefault();
    choose(tabs[next]!.id, true);
  };

  return (
    <div class="tabs">
      <div ref={list} class="tab-list" role="tablist" aria-label={label} onKeyDown={onKeyDown}>
        {tabs.map((tab) => {
          const on = tab.id === current.id;
          return (
            <button
              key={tab.id}
              type="button"
              role="tab"
              class={on ? "tab selected" : "tab"}
              id={`${base}-tab-${tab.id}`}
              data-tab={tab.id}
              aria-selected={on}
              aria-controls={`${base}-panel`}
              // One tab stop for the list; the arrows move within it.
              tabIndex={on ? 0 : -1}
              onClick={() => choose(tab.id, false)}
            >
              {tab.title}
            </button>
          );
        })}
      </div>
      <div class="tab-panel" role="tabpanel" id={`${base}-panel`} aria-labelledby={`${base}-tab-${current.id}`} tabIndex={0}>
        {current.panel()}
      </div>
    </div>
  );
}
