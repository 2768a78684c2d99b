// The traffic list's DOM on the shared virtual list: fixed 24 px rows, only the shown rows (and a
// few more) as elements, every change drawn once per animation frame. Captured texts only ever
// enter text nodes.

import { readStored, writeStored } from "../components/stored";
import { type PooledRow, VirtualList } from "../components/virtualList";
import { clampWidth, keyedWidth, MIN_WIDTH, widthsFrom, WIDTHS_KEY, widthsRecord } from "./columns";
import type { ListViewport, TrafficController } from "./controller";
import { COLUMNS, rowTexts } from "./format";
import type { ExchangeSummary } from "./model";

export const ROW_HEIGHT = 24;
const OVERSCAN = 6;
const FETCH_DELAY_MS = 50;

interface RowElement extends PooledRow {
  readonly element: HTMLDivElement;
  cells: Text[];
  // The row drawn, by identity: a newer state of the same exchange is a new object. Undefined
  // until the first fill.
  row: ExchangeSummary | null | undefined;
  selected: boolean;
}

let pooled = 0;

export class ListView implements ListViewport {
  readonly root: HTMLElement;
  private readonly scroller: HTMLDivElement;
  private readonly header: HTMLDivElement;
  private readonly handles: HTMLElement[] = [];
  private readonly list: VirtualList<RowElement>;
  private fetchTimer: ReturnType<typeof setTimeout> | undefined;
  private widths: number[] = widthsFrom(readStored(WIDTHS_KEY, (v) => v));
  // A row to select once it is loaded (keyboard moves onto rows not fetched yet).
  private selectIndex: number | null = null;
  private selectedId: string | null = null;
  // The pooled element that shows the selected row in this draw.
  private activeRow: string | null = null;

  constructor(
    root: HTMLElement,
    private readonly controller: TrafficController,
  ) {
    this.root = root;
    root.classList.add("traffic-list");
    this.header = document.createElement("div");
    this.header.className = "traffic-list-header";
    this.header.setAttribute("role", "row");
    this.header.setAttribute("aria-rowindex", "1");
    this.header.id = "traffic-list-header";
    COLUMNS.forEach((column, i) => {
      const cell = document.createElement("div");
      cell.className = "traffic-list-head-cell";
      cell.setAttribute("role", "columnheader");
      cell.setAttribute("aria-colindex", String(i + 1));
      cell.textContent = column.title;
      const handle = document.createElement("span");
      handle.className = "traffic-col-resize";
      handle.tabIndex = 0;
      handle.dataset.column = column.key;
      handle.setAttribute("role", "separator");
      handle.setAttribute("aria-orientation", "vertical");
      handle.setAttribute("aria-label", `Resize ${column.title} column`);
      handle.setAttribute("aria-valuemin", String(MIN_WIDTH));
      handle.addEventListener("pointerdown", (e) => this.startResize(e, i));
      handle.addEventListener("keydown", (e) => this.keyResize(e, i));
      cell.appendChild(handle);
      this.handles.push(handle);
      this.header.appendChild(cell);
    });
    this.scroller = document.createElement("div");
    this.scroller.className = "traffic-list-scroller";
    this.scroller.tabIndex = 0;
    this.scroller.setAttribute("role", "grid");
    this.scroller.setAttribute("aria-label", "Traffic");
    // Only the shown rows exist: the grid says how many there are (the header is row 1), each row
    // where it stands, and the focus stays on the grid with the selected row as its active
    // descendant.
    this.scroller.setAttribute("aria-rowcount", "1");
    this.scroller.setAttribute("aria-owns", this.header.id);
    root.append(this.header, this.scroller);
    this.applyWidths();

    this.list = new VirtualList<RowElement>(this.scroller, {
      rowHeight: ROW_HEIGHT,
      overscan: OVERSCAN,
      count: () => this.total(),
      createRow: () => this.createRow(),
      drawRow: (row, index) => this.drawRow(row, index),
      clearRow: (row) => {
        this.fill(row, undefined);
        delete row.element.dataset.index;
        row.element.removeAttribute("aria-rowindex");
        this.mark(row, false);
      },
      beforeDraw: () => {
        if (this.selectIndex !== null && this.controller.window.rowAt(this.selectIndex)) this.select(this.selectIndex);
        this.selectedId = this.controller.selected.value?.id ?? null;
        this.activeRow = null;
      },
      afterDraw: () => this.drawn(),
      onScroll: () => {
        if (this.atTop()) this.controller.reachedTop();
        this.scheduleFetch();
      },
      onResize: () => this.scheduleFetch(),
    });
    this.list.spacer.classList.add("traffic-list-spacer");
    this.scroller.addEventListener("scroll", () => {
      if (this.header.scrollLeft !== this.scroller.scrollLeft) this.header.scrollLeft = this.scroller.scrollLeft;
    });
    this.scroller.addEventListener("keydown", (e) => this.onKey(e));
    this.scroller.addEventListener("click", (e) => this.onClick(e));
    controller.attach(this);
  }

  destroy(): void {
    this.controller.attach(null);
    this.list.destroy();
    clearTimeout(this.fetchTimer);
  }

  // ListViewport

  visibleRange(): [number, number] {
    return this.list.visibleRange();
  }

  atTop(): boolean {
    return this.list.atTop();
  }

  shiftBy(rows: number): void {
    this.list.shiftBy(rows);
  }

  invalidate(): void {
    this.list.invalidate();
  }

  // Back to the newest row, following live rows again.
  scrollToTop(): void {
    this.list.scrollToIndex(0);
    this.controller.reachedTop();
    this.scheduleFetch();
  }

  // Scrolls so that `index` is the top row (for jumps and tests).
  scrollToIndex(index: number): void {
    this.list.scrollToIndex(index);
    this.scheduleFetch();
  }

  focus(): void {
    this.scroller.focus();
  }

  private total(): number {
    return this.controller.window.total ?? 0;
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
    const page = this.list.rowsPerView();
    const current = this.selectIndex ?? this.selectedIndex() ?? Math.floor(this.list.top) - 1;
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
    this.list.reveal(target);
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

  private createRow(): RowElement {
    const element = document.createElement("div");
    element.className = "traffic-row";
    element.setAttribute("role", "row");
    element.setAttribute("aria-selected", "false");
    element.id = `traffic-row-${++pooled}`;
    const cells: Text[] = [];
    for (const column of COLUMNS) {
      const cell = document.createElement("span");
      cell.setAttribute("role", "gridcell");
      cell.className = `traffic-cell traffic-cell-${column.key}`;
      const text = document.createTextNode("");
      cell.appendChild(text);
      cells.push(text);
      element.appendChild(cell);
    }
    return { element, cells, index: -1, row: undefined, selected: false };
  }

  private drawRow(item: RowElement, index: number): void {
    if (item.index !== index) {
      item.element.dataset.index = String(index);
      item.element.setAttribute("aria-rowindex", String(index + 2));
    }
    const row = this.controller.window.rowAt(index);
    this.fill(item, row);
    const selected = row !== undefined && row.id === this.selectedId;
    item.element.classList.toggle("selected", selected);
    this.mark(item, selected);
    if (selected) this.activeRow = item.element.id;
  }

  private mark(item: RowElement, selected: boolean): void {
    if (item.selected === selected) return;
    item.selected = selected;
    item.element.setAttribute("aria-selected", String(selected));
  }

  private drawn(): void {
    const rowCount = String(this.total() + 1);
    if (this.scroller.getAttribute("aria-rowcount") !== rowCount) this.scroller.setAttribute("aria-rowcount", rowCount);
    if (this.activeRow) this.scroller.setAttribute("aria-activedescendant", this.activeRow);
    else this.scroller.removeAttribute("aria-activedescendant");
    const window = this.controller.window;
    this.root.dataset.total = String(this.total());
    this.root.dataset.heldRows = String(window.heldRows);
    this.root.dataset.top = String(Math.floor(this.list.top));
    this.root.dataset.busy = String(this.controller.busy());
    if (this.list.rows.some((item) => item.index !== -1 && item.row === null)) this.scheduleFetch();
  }

  private fill(item: RowElement, row: ExchangeSummary | undefined): void {
    const shown = row ?? null;
    if (item.row === shown) return;
    item.row = shown;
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
    this.handles.forEach((handle, i) => handle.setAttribute("aria-valuenow", String(this.widths[i])));
  }

  private saveWidths(): void {
    writeStored(WIDTHS_KEY, widthsRecord(this.widths));
  }

  private keyResize(event: KeyboardEvent, column: number): void {
    const width = keyedWidth(this.widths[column]!, event.key, event.shiftKey);
    if (width === null) return;
    event.preventDefault();
    this.widths[column] = width;
    this.applyWidths();
    this.saveWidths();
  }

  private startResize(event: PointerEvent, column: number): void {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = this.widths[column]!;
    const move = (e: PointerEvent) => {
      this.widths[column] = clampWidth(startWidth + e.clientX - startX);
      this.applyWidths();
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      this.saveWidths();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  }
}
