// Usage: `const split = splitStore("tamberlow.x.split", { orientation: "row", size: 320 })` once,
// then `<SplitPane split={split} label="…" first={…} second={…} />`; both choices persist.

import { type Signal, signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";

import { clampSize, keyedSize, type Orientation, splitFrom, type SplitState } from "./split";
import { readStored, writeStored } from "./stored";

export interface SplitStore {
  readonly state: Signal<SplitState>;
  setSize(size: number): void;
  setOrientation(orientation: Orientation): void;
}

export function splitStore(key: string, defaults: SplitState): SplitStore {
  const state = signal(readStored(key, (v) => splitFrom(v, defaults)) ?? defaults);
  const set = (next: SplitState) => {
    state.value = next;
    writeStored(key, next);
  };
  return {
    state,
    setSize: (size) => set({ ...state.value, size }),
    setOrientation: (orientation) => set({ ...state.value, orientation }),
  };
}

export function SplitPane({
  split,
  label,
  first,
  second,
  class: className = "",
}: {
  split: SplitStore;
  label: string;
  first: ComponentChildren;
  second: ComponentChildren;
  class?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const { orientation, size } = split.state.value;
  const row = orientation === "row";
  const total = () => {
    const rect = box.current?.getBoundingClientRect();
    return rect ? (row ? rect.width : rect.height) : 0;
  };
  const shown = clampSize(size, total());

  const onKeyDown = (event: KeyboardEvent) => {
    const next = keyedSize(shown, event.key, orientation, event.shiftKey, total());
    if (next === null) return;
    event.preventDefault();
    split.setSize(next);
  };

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const handle = event.currentTarget as HTMLElement;
    handle.setPointerCapture?.(event.pointerId);
    const start = row ? event.clientX : event.clientY;
    const startSize = shown;
    const whole = total();
    const move = (e: PointerEvent) => {
      const delta = (row ? e.clientX : e.clientY) - start;
      split.state.value = { ...split.state.value, size: clampSize(startSize - delta, whole) };
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      handle.removeEventListener("pointercancel", up);
      split.setSize(split.state.value.size);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
    handle.addEventListener("pointercancel", up);
  };

  return (
    <div ref={box} class={`split split-${orientation} ${className}`} data-orientation={orientation}>
      <div class="split-first">{first}</div>
      <div
        class="split-handle"
        role="separator"
        tabIndex={0}
        aria-label={label}
        // The separator's value is the size of the pane after it.
        aria-orientation={row ? "vertical" : "horizontal"}
        aria-valuenow={shown}
        onKeyDown={onKeyDown}
        onPointerDown={onPointerDown}
      />
      <div class="split-second" style={row ? { width: `${shown}px` } : { height: `${shown}px` }}>
        {second}
      </div>
    </div>
  );
}
