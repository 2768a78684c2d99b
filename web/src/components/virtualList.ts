// Usage: `new VirtualList(scroller, { rowHeight, count, createRow, drawRow })`, then `invalidate()`
// whenever the rows change and `destroy()` when done; `drawRow` fills one pooled row for an index.

// A list of fixed-height rows of which only the shown ones (and a few more) exist as elements:
// a pool placed by `translateY`, drawn once per animation frame. WebKit lays out in 1/64 px in
// 32 bits, so no box can be taller than about 33.5 million px: taller lists map the scroll
// position onto the row index instead, and move by rows under the wheel.

export const MAX_SCROLL_HEIGHT = 30_000_000;

export interface PooledRow {
  readonly element: HTMLElement;
  // The list index the row shows, -1 while hidden.
  index: number;
}

export interface VirtualListOptions<R extends PooledRow> {
  rowHeight: number;
  // Rows kept drawn beyond each edge of the viewport.
  overscan?: number;
  count(): number;
  // A new pool row; its element is placed and shown by the list.
  createRow(): R;
  // Draws `index` into a pooled row (whose `index` is still the one it showed before): on every
  // frame, so it should skip work when nothing changed.
  drawRow(row: R, index: number): void;
  // The row's slot is past the end of the list: forget what it showed.
  clearRow?(row: R): void;
  // Before the rows of a frame are drawn, after the position settled.
  beforeDraw?(): void;
  afterDraw?(): void;
  // The user moved the list (scroll bar, wheel); not called for moves made through the API.
  onScroll?(): void;
  // The viewport changed size and the pool was rebuilt.
  onResize?(): void;
}

export class VirtualList<R extends PooledRow> {
  readonly spacer: HTMLDivElement;
  private pool: R[] = [];
  // The row index at the top of the viewport, with the fraction of the row scrolled past.
  private topRow = 0;
  private scrollPosition = 0;
  private expectedScroll = -1;
  private viewportHeight = 0;
  private contentHeight = 0;
  private pendingShift = 0;
  private frame = 0;
  private readonly overscan: number;
  private readonly observer: ResizeObserver | null;
  private readonly onScrollEvent = () => this.scrolled();
  private readonly onWheelEvent = (event: WheelEvent) => this.wheel(event);

  constructor(
    readonly scroller: HTMLElement,
    private readonly options: VirtualListOptions<R>,
  ) {
    this.overscan = options.overscan ?? 6;
    this.spacer = document.createElement("div");
    this.spacer.className = "vlist-spacer";
    scroller.appendChild(this.spacer);
    scroller.addEventListener("scroll", this.onScrollEvent, { passive: true });
    scroller.addEventListener("wheel", this.onWheelEvent, { passive: false });
    this.observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => this.resized());
    this.observer?.observe(scroller);
    this.resized();
  }

  destroy(): void {
    this.observer?.disconnect();
    this.scroller.removeEventListener("scroll", this.onScrollEvent);
    this.scroller.removeEventListener("wheel", this.onWheelEvent);
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.spacer.remove();
  }

  // The fractional row index at the top of the viewport.
  get top(): number {
    return this.topRow;
  }

  get rows(): readonly R[] {
    return this.pool;
  }

  // Reads the viewport's height again and sizes the pool to it (the resize observer calls it).
  resized(): void {
    this.viewportHeight = this.scroller.clientHeight;
    this.buildPool();
    this.invalidate();
    this.options.onResize?.();
  }

  visibleRange(): [number, number] {
    const first = Math.floor(this.topRow);
    return [first, first + this.rowsPerView()];
  }

  rowsPerView(): number {
    return Math.max(1, Math.floor(this.viewportHeight / this.options.rowHeight));
  }

  atTop(): boolean {
    return this.topRow < 0.5 && this.pendingShift === 0;
  }

  // Rows were inserted above the shown ones: the next frame moves down with them.
  shiftBy(rows: number): void {
    this.pendingShift += rows;
    this.invalidate();
  }

  invalidate(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Makes `index` the top row (clamped to the list).
  scrollToIndex(index: number): void {
    this.pendingShift = 0;
    this.setTop(index);
  }

  // Scrolls the least that shows `index` whole.
  reveal(index: number): void {
    const page = this.rowsPerView();
    if (index < this.topRow) this.setTop(index);
    else if (index > this.topRow + page - 1) this.setTop(index - page + 1);
  }

  private maxTop(): number {
    return Math.max(0, this.options.count() - this.rowsPerView());
  }

  private scaled(): boolean {
    return this.options.count() * this.options.rowHeight > MAX_SCROLL_HEIGHT;
  }

  private scrollFor(top: number): number {
    if (!this.scaled()) return top * this.options.rowHeight;
    const range = this.contentHeight - this.viewportHeight;
    const maxTop = this.maxTop();
    return maxTop === 0 ? 0 : (top / maxTop) * range;
  }

  private setTop(top: number): void {
    this.topRow = Math.min(Math.max(0, top), this.maxTop());
    this.updateHeight();
    this.scrollPosition = this.scrollFor(this.topRow);
    this.expectedScroll = this.scrollPosition;
    this.scroller.scrollTop = this.scrollPosition;
    this.invalidate();
  }

  private updateHeight(): void {
    const height = Math.min(this.options.count() * this.options.rowHeight, MAX_SCROLL_HEIGHT);
    if (height !== this.contentHeight) {
      this.contentHeight = height;
      this.spacer.style.height = `${height}px`;
    }
  }

  private scrolled(): void {
    const position = this.scroller.scrollTop;
    // Our own move (or a horizontal scroll) comes back as an event too.
    if (Math.abs(position - this.expectedScroll) < 1 || position === this.scrollPosition) return;
    this.expectedScroll = -1;
    this.scrollPosition = position;
    if (this.scaled()) {
      const range = this.contentHeight - this.viewportHeight;
      this.topRow = range <= 0 ? 0 : (position / range) * this.maxTop();
    } else {
      this.topRow = position / this.options.rowHeight;
    }
    this.invalidate();
    this.options.onScroll?.();
  }

  // A scaled list moves by rows under the wheel, not by its compressed pixels.
  private wheel(event: WheelEvent): void {
    if (!this.scaled()) return;
    event.preventDefault();
    const rows = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? event.deltaY : event.deltaY / this.options.rowHeight;
    this.setTop(this.topRow + rows);
    this.options.onScroll?.();
  }

  private buildPool(): void {
    const wanted = Math.ceil(this.viewportHeight / this.options.rowHeight) + 2 * this.overscan + 1;
    while (this.pool.length < wanted) {
      const row = this.options.createRow();
      row.index = -1;
      // Hidden until it has a row to show: an empty row would still take the clicks.
      row.element.style.display = "none";
      this.spacer.appendChild(row.element);
      this.pool.push(row);
    }
    while (this.pool.length > wanted) this.pool.pop()!.element.remove();
  }

  private draw(): void {
    this.updateHeight();
    if (this.pendingShift !== 0) {
      const shift = this.pendingShift;
      this.pendingShift = 0;
      this.setTop(this.topRow + shift);
    } else if (this.topRow > this.maxTop()) {
      this.setTop(this.maxTop());
    }
    this.options.beforeDraw?.();
    const total = this.options.count();
    const first = Math.floor(this.topRow) - this.overscan;
    const height = this.options.rowHeight;
    for (let slot = 0; slot < this.pool.length; slot++) {
      const row = this.pool[slot]!;
      const index = first + slot;
      if (index < 0 || index >= total) {
        if (row.index !== -1) {
          row.element.style.display = "none";
          row.index = -1;
          this.options.clearRow?.(row);
        }
        continue;
      }
      if (row.index === -1) row.element.style.display = "";
      row.element.style.transform = `translateY(${this.scrollPosition + (index - this.topRow) * height}px)`;
      this.options.drawRow(row, index);
      row.index = index;
    }
    this.options.afterDraw?.();
  }
}
