// Geometry of a windowed list of fixed-height rows: which rows to create for a scroll position,
// where to scroll so a row is in view, and which row a navigation key moves to. Pure, so the list
// component only wires them to the DOM.

export interface ListGeometry {
  rowHeight: number;
  /** Space inside the scroller above the first row (room for a focus ring) and below the last one. */
  paddingTop: number;
  paddingBottom: number;
  /** Rows created beyond each edge of the view, so a quick scroll rarely shows a gap. */
  overscan: number;
}

export interface RowRange {
  /** Index of the first row to create; `last` < `first` when there is none. */
  first: number;
  last: number;
}

export function contentHeight(count: number, g: ListGeometry): number {
  return g.paddingTop + count * g.rowHeight + g.paddingBottom;
}

/** The rows that intersect the view, widened by the overscan and clamped to the list. */
export function visibleRange(scrollTop: number, viewportHeight: number, count: number, g: ListGeometry): RowRange {
  if (count <= 0) return { first: 0, last: -1 };
  // A scroll offset left over from a longer list is clamped as the browser clamps it.
  const maxScroll = Math.max(0, contentHeight(count, g) - viewportHeight);
  const top = Math.min(Math.max(0, scrollTop), maxScroll) - g.paddingTop;
  const first = Math.floor(top / g.rowHeight) - g.overscan;
  const last = Math.ceil((top + viewportHeight) / g.rowHeight) - 1 + g.overscan;
  return { first: Math.max(0, first), last: Math.min(count - 1, last) };
}

/** The scroll offset that brings a row fully into view, moving as little as possible. */
export function revealScrollTop(index: number, scrollTop: number, viewportHeight: number, g: ListGeometry): number {
  // The top padding's worth of room on either side of the row keeps its focus ring in view.
  const top = index * g.rowHeight;
  const bottom = top + g.rowHeight + 2 * g.paddingTop;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewportHeight) return Math.max(0, bottom - viewportHeight);
  return scrollTop;
}

/** The row a navigation key moves to from `index`, or null for a key that does not navigate. */
export function navigationTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, index + 1);
    case 'ArrowUp':
      return Math.max(0, index - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
