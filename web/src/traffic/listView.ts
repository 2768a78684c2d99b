// The traffic list's DOM: a fixed row height, only the shown rows (and a few more) as elements,
// reused while scrolling, and every change drawn once per animation frame. Captured texts only
// ever enter text nodes.

import type { ListViewport, TrafficController } from "./controller";
import { COLUMNS, rowTexts } from "./format";
import type { ExchangeSummary } from "./model";

export const ROW_HEIGHT = 24;
const OVERSCAN = 6;
// WebKit lays out in 1/64 px in 32 bits, so no box can be taller than about 33.5 million px.
// Taller lists map the scroll position onto the row index instead.
export const MAX_SCROLL_HEIGHT = 30_000_000;
const FETCH_DELAY_MS = 50;

interface RowElement {
  element: HTMLDivElement;
  cells: Text[];
  index: number;
  id: string | null;
}

export class ListView implements ListViewport {
  readonly root: HTMLElement;
  private readonly scroller: HTMLDivElement;
  private readonly spacer: HTMLDivElement;
  private readonly header: HTMLDivElement;
  private pool: RowElement[] = [];
  // The row index at the top of the viewport, with the fraction of the row scrolled past.
  private top = 0;
  private scrollPosition = 0;
  private expectedScroll = -1;
  private viewportHeight = 0;
  private contentHeight = 0;
  private pendingShift = 0;
  private frame = 0;
  private fetchTimer: ReturnType<typeof setTimeout> | undefined;
  private widths: number[] = COLUMNS.map((c) => c.width);
  private resize: ResizeObserver;
  // A row to select once it is loaded (keyboard moves onto rows not fetched yet).
  private selectIndex: number | null = null;

  constructor(
    root: HTMLElement,
    private readonly controller: TrafficController,
  ) {
    this.root = root;
    root.classList.add("traffic-list");
    this.header = document.createElement("div");
    this.header.className = "list-header";
    this.header.setAttribute("role", "row");
    COLUMNS.forEach((column, i) => {
      const cell = document.createElement("div");
      cell.className = "list-head-cell";
      cell.setAttribute("role", "columnheader");
      cell.textContent = column.title;
      const handle = document.createElement("span");
      handle.className = "col-resize";
      handle.addEventListener("pointerdown", (e) => this.startResize(e, i));
      cell.appendChild(handle);
      this.header.appendChild(cell);
    });
    this.scroller = document.createElement("div");
    this.scroller.className = "list-scroller";
    this.scroller.tabIndex = 0;
    this.scroller.setAttribute("role", "grid");
    this.scroller.setAttribute("aria-label", "Traffic");
    this.spacer = document.createElement("div");
    this.spacer.className = "list-spacer";
    this.scroller.appendChild(this.spacer);
    root.append(this.header, this.scroller);
    this.applyWidths();

    this.scroller.addEventListener("scroll", () => this.onScroll(), { passive: true });
    this.scroller.addEventListener("wheel", (e) => this.onWheel(e), { passive: false });
    this.scroller.addEventListener("keydown", (e) => this.onKey(e));
    this.scroller.addEventListener("click", (e) => this.onClick(e));
    this.resize = new ResizeObserver(() => {
      this.viewportHeight = this.scroller.clientHeight;
      this.buildPool();
      this.invalidate();
      this.scheduleFetch();
    });
    this.resize.observe(this.scroller);
    controller.attach(this);
  }

  destroy(): void {
    this.controller.attach(null);
    this.resize.disconnect();
    cancelAnimationFrame(this.frame);
    clearTimeout(this.fetchTimer);
  }

  // ListViewport

  visibleRange(): [number, number] {
    const first = Math.floor(this.top);
    return [first, first + this.rowsPerView()];
  }

  atTop(): boolean {
    return this.top < 0.5 && this.pendingShift === 0;
  }

  shiftBy(rows: number): void {
    this.pendingShift += rows;
    this.invalidate();
  }

  invalidate(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  // Back to the newest row, following live rows again.
  scrollToTop(): void {
    this.pendingShift = 0;
    this.setTop(0);
    this.controller.reachedTop();
    this.scheduleFetch();
  }

  // Scrolls so that `index` is the top row (for jumps and tests).
  scrollToIndex(index: number): void {
    this.pendingShift = 0;
    this.setTop(index);
    this.scheduleFetch();
  }

  focus(): void {
    this.scroller.focus();
  }

  private total(): number {
    return this.controller.window.total ?? 0;
  }

  private rowsPerView(): number {
    return Math.max(1, Math.floor(this.viewportHeight / ROW_HEIGHT));
  }

  private maxTop(): number {
    return Math.max(0, this.total() - this.rowsPerView());
  }

  private scaled(): boolean {
    return this.total() * ROW_HEIGHT > MAX_SCROLL_HEIGHT;
  }

  private scrollFor(top: number): number {
    if (!this.scaled()) return top * ROW_HEIGHT;
    const range = this.contentHeight - this.viewportHeight;
    const maxTop = this.maxTop();
    return maxTop === 0 ? 0 : (top / maxTop) * range;
  }

  private setTop(top: number): void {
    this.top = Math.min(Math.max(0, top), this.maxTop());
    this.updateHeight();
    this.scrollPosition = this.scrollFor(this.top);
    this.expectedScroll = this.scrollPosition;
    this.scroller.scrollTop = this.scrollPosition;
    this.invalidate();
  }

  private updateHeight(): void {
    const height = Math.min(this.total() * ROW_HEIGHT, MAX_SCROLL_HEIGHT);
    if (height !== this.contentHeight) {
      this.contentHeight = height;
      this.spacer.style.height = `${height}px`;
    }
  }

  private onScroll(): void {
    if (this.header.scrollLeft !== this.scroller.scrollLeft) this.header.scrollLeft = this.scroller.scrollLeft;
    const position = this.scroller.scrollTop;
    if (Math.abs(position - this.expectedScroll) < 1) return;
    this.expectedScroll = -1;
    this.scrollPosition = position;
    if (this.scaled()) {
      const range = this.contentHeight - this.viewportHeight;
      this.top = range <= 0 ? 0 : (position / range) * this.maxTop();
    } else {
      this.top = position / ROW_HEIGHT;
    }
    if (this.atTop()) this.controller.reachedTop();
    this.invalidate();
    this.scheduleFetch();
  }

  // A scaled list moves by rows under the wheel, not by its compressed pixels.
  private onWheel(event: WheelEvent): void {
    if (!this.scaled()) return;
    event.preventDefault();
    const rows = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? event.deltaY : event.deltaY / ROW_HEIGHT;
    this.setTop(this.top + rows);
    if (this.atTop()) this.controller.reachedTop();
    this.scheduleFetch();
  }

  private scheduleFetch(): void {
    clearTimeout(this.fetchTimer);
    this.fetchTimer = setTimeout(() => {
      const [first, last] = this.visibleRange();
      this.controller.window.need(Math.max(0, first - OVERSCAN), last + OVERSCAN);
    }, FETCH_DELAY_MS);
  }

  private selectedIndex(): number | null {
    const selected = this.controller.selected.value;
    if (!selected) return null;
    return this.controller.window.indexOf(selected.id) ?? null;
  }

  private onKey(event: KeyboardEvent): void {
    const total = this.total();
    if (total === 0) return;
    const page = this.rowsPerView();
    const current = this.selectIndex ?? this.selectedIndex() ?? Math.floor(this.top) - 1;
    let target: number;
    switch (event.key) {
      case "ArrowDown":
        target = current + 1;
        break;
      case "ArrowUp":
        target = current - 1;
        break;
      case "PageDown":
        target = current + page;
        break;
      case "PageUp":
        target = current - page;
        break;
      case "Home":
        target = 0;
        break;
      case "End":
        target = total - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    target = Math.min(Math.max(0, target), total - 1);
    if (target < this.top) this.setTop(target);
    else if (target > this.top + page - 1) this.setTop(target - page + 1);
    if (this.atTop()) this.controller.reachedTop();
    this.select(target);
    this.scheduleFetch();
  }

  private select(index: number): void {
    const row = this.controller.window.rowAt(index);
    if (row) {
      this.selectIndex = null;
      this.controller.selected.value = row;
    } else {
      this.selectIndex = index;
    }
    this.invalidate();
  }

  private onClick(event: MouseEvent): void {
    const element = (event.target as HTMLElement).closest<HTMLElement>(".traffic-row");
    if (!element) return;
    const index = Number(element.dataset.index);
    if (Number.isFinite(index)) this.select(index);
  }

  private buildPool(): void {
    const wanted = Math.ceil(this.viewportHeight / ROW_HEIGHT) + 2 * OVERSCAN + 1;
    while (this.pool.length < wanted) {
      const element = document.createElement("div");
      element.className = "traffic-row";
      // Hidden until it has a row to show: an empty row would still take the clicks.
      element.style.display = "none";
      element.setAttribute("role", "row");
      const cells: Text[] = [];
      for (const column of COLUMNS) {
        const cell = document.createElement("span");
        cell.className = `cell cell-${column.key}`;
        const text = document.createTextNode("");
        cell.appendChild(text);
        cells.push(text);
        element.appendChild(cell);
      }
      this.spacer.appendChild(element);
      // No row drawn yet: the first fill always writes.
      this.pool.push({ element, cells, index: -1, id: "\0" });
    }
    while (this.pool.length > wanted) this.pool.pop()!.element.remove();
  }

  private render(): void {
    const window = this.controller.window;
    this.updateHeight();
    if (this.pendingShift !== 0) {
      // Rows arrived above the shown ones: move down with them.
      const shift = this.pendingShift;
      this.pendingShift = 0;
      this.setTop(this.top + shift);
    } else if (this.top > this.maxTop()) {
      this.setTop(this.maxTop());
    }
    if (this.selectIndex !== null && window.rowAt(this.selectIndex)) this.select(this.selectIndex);
    const total = this.total();
    const first = Math.floor(this.top) - OVERSCAN;
    const selectedId = this.controller.selected.value?.id ?? null;
    let missing = false;
    for (let slot = 0; slot < this.pool.length; slot++) {
      const item = this.pool[slot]!;
      const index = first + slot;
      if (index < 0 || index >= total) {
        if (item.index !== -1) {
          item.element.style.display = "none";
          item.index = -1;
          this.fill(item, undefined);
          delete item.element.dataset.index;
        }
        continue;
      }
      const y = this.scrollPosition + (index - this.top) * ROW_HEIGHT;
      if (item.index === -1) item.element.style.display = "";
      item.element.style.transform = `translateY(${y}px)`;
      if (item.index !== index) {
        item.index = index;
        item.element.dataset.index = String(index);
      }
      const row = window.rowAt(index);
      if (!row) missing = true;
      this.fill(item, row);
      item.element.classList.toggle("selected", row !== undefined && row.id === selectedId);
    }
    this.root.dataset.total = String(total);
    this.root.dataset.heldRows = String(window.heldRows);
    this.root.dataset.top = String(Math.floor(this.top));
    this.root.dataset.busy = String(this.controller.busy());
    if (missing) this.scheduleFetch();
  }

  private fill(item: RowElement, row: ExchangeSummary | undefined): void {
    const id = row?.id ?? null;
    if (item.id === id) return;
    item.id = id;
    if (row) {
      const texts = rowTexts(row);
      for (let i = 0; i < texts.length; i++) item.cells[i]!.data = texts[i]!;
      item.element.dataset.id = row.id;
      item.element.classList.remove("placeholder");
      item.element.classList.toggle("failed", row.state !== "completed" || (row.statusCode ?? 0) >= 400);
    } else {
      for (const cell of item.cells) cell.data = "";
      delete item.element.dataset.id;
      item.element.classList.add("placeholder");
      item.element.classList.remove("failed");
    }
  }

  private applyWidths(): void {
    this.root.style.setProperty("--columns", this.widths.map((w) => `${w}px`).join(" "));
  }

  private startResize(event: PointerEvent, column: number): void {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = this.widths[column]!;
    const move = (e: PointerEvent) => {
      this.widths[column] = Math.max(40, startWidth + e.clientX - startX);
      this.applyWidths();
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  }
}
