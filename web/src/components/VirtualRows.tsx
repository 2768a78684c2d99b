// Usage: `<VirtualRows count rowHeight label createRow drawRow version />` shows `count` fixed
// rows on the virtual list; bump `version` when the rows' contents change without their count.

import { useEffect, useRef } from "preact/hooks";

import { type PooledRow, VirtualList } from "./virtualList";

export interface VersionedRow extends PooledRow {
  version: number;
}

export function VirtualRows<R extends VersionedRow>({
  count,
  rowHeight,
  label,
  createRow,
  drawRow,
  version = 0,
  class: className = "",
}: {
  count: number;
  rowHeight: number;
  label: string;
  // Called once per pooled row; `drawRow` then fills it, only when its index or the version changed.
  createRow: () => Omit<R, "index" | "version">;
  drawRow: (row: R, index: number) => void;
  version?: number;
  class?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const list = useRef<VirtualList<R> | null>(null);
  const props = useRef({ count, drawRow, version });
  props.current = { count, drawRow, version };

  useEffect(() => {
    const created = new VirtualList<R>(host.current!, {
      rowHeight,
      count: () => props.current.count,
      // The same object the caller made: its own handlers may hold it.
      createRow: () => Object.assign(createRow(), { index: -1, version: -1 }) as R,
      drawRow: (row, index) => {
        if (row.index === index && row.version === props.current.version) return;
        row.version = props.current.version;
        props.current.drawRow(row, index);
      },
      clearRow: (row) => {
        row.version = -1;
      },
    });
    list.current = created;
    return () => created.destroy();
  }, [rowHeight]);

  useEffect(() => list.current?.invalidate(), [count, version]);

  return <div ref={host} class={`vlist ${className}`} tabIndex={0} role="region" aria-label={label} />;
}
