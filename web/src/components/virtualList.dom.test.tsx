import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MAX_SCROLL_HEIGHT, type PooledRow, VirtualList } from "./virtualList";

interface Row extends PooledRow {
  text: Text;
}

// A list of `count` rows in a 240 px viewport (ten 24 px rows), two rows of overscan.
function setup(initial: number) {
  let count = initial;
  const scroller = document.createElement("div");
  Object.defineProperty(scroller, "clientHeight", { value: 240 });
  document.body.appendChild(scroller);
  const drawn: number[] = [];
  const cleared: Row[] = [];
  let created = 0;
  const list = new VirtualList<Row>(scroller, {
    rowHeight: 24,
    overscan: 2,
    count: () => count,
    createRow: () => {
      created++;
      const element = document.createElement("div");
      const text = document.createTextNode("");
      element.appendChild(text);
      return { element, text, index: -1 };
    },
    drawRow: (row, index) => {
      if (row.index === index) return;
      drawn.push(index);
      row.text.data = `row ${index}`;
    },
    clearRow: (row) => cleared.push(row),
  });
  const shown = () =>
    list.rows
      .filter((r) => r.element.style.display !== "none")
      .map((r) => [r.index, r.text.data, r.element.style.transform] as const)
      .sort((a, b) => a[0] - b[0]);
  return {
    list,
    scroller,
    drawn,
    cleared,
    shown,
    created: () => created,
    setCount: (n: number) => (count = n),
  };
}

describe("VirtualList", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("keeps a pool the size of the viewport and reuses its elements while scrolling", () => {
    const t = setup(1000);
    // Ten rows shown, two more each side, one for a partly shown row.
    expect(t.created()).toBe(15);
    vi.advanceTimersToNextFrame();
    expect(t.shown().map((r) => r[0])).toEqual([...Array(13).keys()]);
    expect(t.shown()[3]).toEqual([3, "row 3", "translateY(72px)"]);

    const elements = new Set(t.list.rows.map((r) => r.element));
    t.drawn.length = 0;
    t.list.scrollToIndex(500);
    vi.advanceTimersToNextFrame();
    expect(t.created()).toBe(15);
    expect(new Set(t.list.rows.map((r) => r.element))).toEqual(elements);
    expect(t.scroller.children[0]!.children.length).toBe(15);
    expect(t.shown().map((r) => r[0])).toEqual([...Array(15).keys()].map((i) => 498 + i));
    expect(t.shown()[2]).toEqual([500, "row 500", `translateY(${500 * 24}px)`]);
    // Every pooled row moved to a new index and was drawn once.
    expect(t.drawn.sort((a, b) => a - b)).toEqual([...Array(15).keys()].map((i) => 498 + i));

    // A frame with nothing changed draws no row again.
    t.drawn.length = 0;
    t.list.invalidate();
    vi.advanceTimersToNextFrame();
    expect(t.drawn).toEqual([]);
  });

  it("hides and clears the rows past a shrunken list and clamps the top", () => {
    const t = setup(1000);
    t.list.scrollToIndex(990);
    vi.advanceTimersToNextFrame();
    expect(t.list.top).toBe(990);
    t.setCount(4);
    t.list.invalidate();
    vi.advanceTimersToNextFrame();
    expect(t.list.top).toBe(0);
    expect(t.shown().map((r) => r[0])).toEqual([0, 1, 2, 3]);
    // Three slots were already past the end at the bottom of the list.
    expect(t.cleared.length).toBe(8);
    expect(t.list.rows.filter((r) => r.index === -1).length).toBe(11);
  });

  it("moves down with rows inserted above the shown ones", () => {
    const t = setup(100);
    t.list.scrollToIndex(20);
    t.setCount(103);
    t.list.shiftBy(3);
    expect(t.list.atTop()).toBe(false);
    vi.advanceTimersToNextFrame();
    expect(t.list.top).toBe(23);
    expect(t.scroller.scrollTop).toBe(23 * 24);
  });

  it("maps the scroll position onto the row index past the tallest box", () => {
    const rows = 2_000_000;
    const t = setup(rows);
    vi.advanceTimersToNextFrame();
    const spacer = t.scroller.children[0] as HTMLElement;
    expect(spacer.style.height).toBe(`${MAX_SCROLL_HEIGHT}px`);
    const maxTop = rows - 10;
    const range = MAX_SCROLL_HEIGHT - 240;

    t.list.scrollToIndex(rows);
    vi.advanceTimersToNextFrame();
    expect(t.list.top).toBe(maxTop);
    expect(t.scroller.scrollTop).toBeCloseTo(range, 3);
    expect(t.shown().at(-1)?.[0]).toBe(rows - 1);

    // The user drags the bar half way: the top row is half way down the list.
    t.scroller.scrollTop = range / 2;
    t.scroller.dispatchEvent(new Event("scroll"));
    expect(t.list.top).toBeCloseTo(maxTop / 2, 6);
    vi.advanceTimersToNextFrame();
    const top = t.shown().find((r) => r[0] === Math.floor(maxTop / 2));
    expect(top?.[1]).toBe(`row ${Math.floor(maxTop / 2)}`);

    // The wheel moves by rows, not by compressed pixels.
    const before = t.list.top;
    t.scroller.dispatchEvent(new WheelEvent("wheel", { deltaY: 3, deltaMode: WheelEvent.DOM_DELTA_LINE, cancelable: true }));
    expect(t.list.top).toBeCloseTo(before + 3, 6);
  });
});
