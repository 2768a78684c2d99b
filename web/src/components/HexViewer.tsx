// Usage: `<HexViewer bytes={body} label="Response body" />`: 16 bytes a row with the offset and an
// ASCII column, on the virtual list, so a body of any size costs only the rows shown.

import { hexRow, hexRowCount } from "./hexRows";
import { type VersionedRow, VirtualRows } from "./VirtualRows";

interface HexLine extends VersionedRow {
  offset: Text;
  hex: Text;
  ascii: Text;
}

function createRow(): Omit<HexLine, "index" | "version"> {
  const element = document.createElement("div");
  element.className = "hex-row";
  const texts = ["hex-offset", "hex-bytes", "hex-ascii"].map((name) => {
    const span = document.createElement("span");
    span.className = name;
    const text = document.createTextNode("");
    span.appendChild(text);
    element.appendChild(span);
    return text;
  });
  return { element, offset: texts[0]!, hex: texts[1]!, ascii: texts[2]! };
}

export function HexViewer({ bytes, label }: { bytes: Uint8Array; label: string }) {
  const draw = (row: HexLine, index: number) => {
    const line = hexRow(bytes, index);
    row.offset.data = line.offset;
    row.hex.data = line.hex;
    row.ascii.data = line.ascii;
  };
  return (
    <VirtualRows<HexLine>
      class="hex-view mono"
      label={label}
      count={hexRowCount(bytes.length)}
      rowHeight={20}
      createRow={createRow}
      drawRow={draw}
      version={versionOf(bytes)}
    />
  );
}

// A new body redraws every row even when its row count is the same.
const versions = new WeakMap<Uint8Array, number>();
let nextVersion = 0;
function versionOf(bytes: Uint8Array): number {
  let v = versions.get(bytes);
  if (v === undefined) {
    v = nextVersion++;
    versions.set(bytes, v);
  }
  return v;
}
