import { describe, expect, it } from 'vitest';
import { navigationTarget, revealScrollTop, visibleRange, type ListGeometry } from '../../src/lib/virtualRows';

const g: ListGeometry = { rowHeight: 64, paddingTop: 3, paddingBottom: 10, overscan: 2 };

describe('visibleRange', () => {
  it.each([
    // scrollTop, viewport, count, first, last
    ['top of a long list', 0, 640, 10_000, 0, 11],
    ['a row boundary inside the view', 3 + 64 * 100, 640, 10_000, 98, 111],
    ['half a row scrolled', 3 + 64 * 100 + 32, 640, 10_000, 98, 112],
    ['the end of the list', 3 + 64 * 10_000 + 10 - 640, 640, 10_000, 9988, 9999],
    ['a stale offset from a longer list is clamped', 500_000, 640, 30, 18, 29],
    ['a list shorter than the view', 0, 640, 3, 0, 2],
    ['a negative overscroll', -40, 640, 10_000, 0, 11],
  ])('%s', (_, scrollTop, viewport, count, first, last) => {
    expect(visibleRange(scrollTop, viewport, count, g)).toEqual({ first, last });
  });

  it('an empty list has no rows', () => {
    const { first, last } = visibleRange(0, 640, 0, g);
    expect(last).toBeLessThan(first);
  });
});

describe('revealScrollTop', () => {
  it.each([
    ['a row above the view scrolls up to it with room for its ring', 5, 1000, 640, 320],
    ['a row below the view scrolls down just enough', 30, 0, 640, 31 * 64 + 6 - 640],
    ['a row in view leaves the offset alone', 12, 500, 640, 500],
    ['the first row goes back to the top', 0, 64 * 50, 640, 0],
  ])('%s', (_, index, scrollTop, viewport, expected) => {
    expect(revealScrollTop(index, scrollTop, viewport, g)).toBe(expected);
  });
});

describe('navigationTarget', () => {
  it.each([
    ['ArrowDown', 4, 5],
    ['ArrowDown', 9, 9],
    ['ArrowUp', 4, 3],
    ['ArrowUp', 0, 0],
    ['Home', 7, 0],
    ['End', 2, 9],
    ['Enter', 2, null],
    ['a', 2, null],
  ])('%s from row %i of ten → %s', (key, from, target) => {
    expect(navigationTarget(key, from, 10)).toBe(target);
  });

  it('does nothing in an empty list', () => {
    expect(navigationTarget('End', 0, 0)).toBeNull();
  });
});
