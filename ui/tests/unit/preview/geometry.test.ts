import { describe, expect, it } from 'vitest';
import {
  anchorZoomPan,
  dividerGeometry,
  fitSize,
  keyboardPercent,
  panLimits,
  percentFromPointer,
  percentFromSliderValue,
  zoomLimits,
} from '../../../src/lib/preview/geometry';

const canvas = { width: 1000, height: 700 };

describe('fit and zoom limits', () => {
  it.each([
    // natural, scale, 1:1 level, min, max
    [{ width: 300, height: 200 }, 3.147, 0.318, 0.318, 8],
    [{ width: 6000, height: 4000 }, 0.157, 6.356, 1, 12.712],
    [{ width: 944, height: 644 }, 1, 1, 1, 8],
    [{ width: 200000, height: 100 }, 0.00472, 211.86, 1, 64],
    [{ width: Number.NaN, height: -5 }, 644, 0.00155, 0.00155, 8],
  ])('%o', (natural, scale, oneToOne, min, max) => {
    const fitted = fitSize(canvas, natural);
    const w = Number.isFinite(natural.width) && natural.width > 0 ? natural.width : 1;
    expect(fitted.width / w).toBeCloseTo(scale, 2);
    const limits = zoomLimits(natural, fitted);
    expect(limits.oneToOne).toBeCloseTo(oneToOne, 2);
    expect(limits.min).toBeCloseTo(min, 2);
    expect(limits.max).toBeCloseTo(max, 2);
  });

  it('keeps at least one pixel of space in a tiny viewport', () => {
    expect(fitSize({ width: 10, height: 10 }, { width: 300, height: 200 }).width).toBeCloseTo(1, 5);
  });
});

describe('pan', () => {
  const fitted = fitSize(canvas, { width: 300, height: 200 });

  it('has no room at zoom 1 and room once the image outgrows the canvas', () => {
    expect(panLimits(canvas, fitted, 1)).toEqual({ x: 0, y: 0 });
    const room = panLimits(canvas, fitted, 2);
    expect(room.x).toBeCloseTo((944 * 2 - 1000) / 2, 5);
    expect(room.y).toBeCloseTo((629.33 * 2 - 700) / 2, 1);
  });

  it('keeps the point under the anchor in place and holds the pan within its limits', () => {
    const limits = { x: 500, y: 500 };
    expect(anchorZoomPan({ x: 0, y: 0 }, { x: 100, y: -50 }, 1, 2, limits)).toEqual({ x: -100, y: 50 });
    expect(anchorZoomPan({ x: 20, y: 0 }, { x: 100, y: 0 }, 2, 1, limits)).toEqual({ x: 60, y: 0 });
    expect(anchorZoomPan({ x: 0, y: 0 }, { x: 400, y: 0 }, 1, 4, limits)).toEqual({ x: -500, y: 0 });
  });
});

describe('divider', () => {
  const fitted = fitSize(canvas, { width: 300, height: 200 }); // 944 × 629.3, 28 px from the left
  const at = (percent: number, zoom = 1, pan = { x: 0, y: 0 }) => dividerGeometry(canvas, fitted, zoom, pan, percent);

  it.each([
    // wanted percent, x, image percent, enhanced percent
    [50, 500, 50, 50],
    [0, 28, 0, 100],
    [-40, 28, 0, 100],
    [100, 972, 100, 0],
    [Number.NaN, 500, 50, 50],
  ])('at %s %% sits on the visible image', (percent, x, imagePercent, enhanced) => {
    const g = at(percent);
    expect(g.x).toBeCloseTo(x, 5);
    expect(g.imagePercent).toBeCloseTo(imagePercent, 5);
    expect(g.enhancedPercent).toBeCloseTo(enhanced, 5);
  });

  it('clips to the viewport when zoomed and panned', () => {
    const g = at(10, 2, { x: 300, y: 0 }); // image spans -144 … 1744
    expect(g.left).toBe(0);
    expect(g.right).toBe(1000);
    expect(g.top).toBe(0);
    expect(g.bottom).toBe(700);
    expect(g.x).toBe(100);
    expect(g.imagePercent).toBeCloseTo((244 / 1888) * 100, 5);
    expect(g.enhancedPercent).toBeCloseTo(90, 5);
  });

  it('keeps the handle 19 px inside the image, or centred on a thin strip', () => {
    const tall = dividerGeometry(canvas, fitted, 1, { x: 0, y: 330 }, 50);
    expect(tall.top).toBeCloseTo(365.3, 1);
    expect(tall.handleY).toBeCloseTo(tall.top + 19, 5);
    const thin = dividerGeometry(canvas, fitted, 1, { x: 0, y: 640 }, 50);
    expect(thin.bottom - thin.top).toBeLessThan(38);
    expect(thin.handleY).toBeCloseTo((thin.top + thin.bottom) / 2, 5);
    expect(dividerGeometry(canvas, fitted, 1, { x: 2000, y: 0 }, 50).enhancedPercent).toBe(0);
  });

  it('turns pointer positions and slider values into divider positions', () => {
    expect(percentFromPointer(350, 100, 500)).toBe(50);
    expect(percentFromPointer(-900, 100, 500)).toBe(0);
    expect(percentFromPointer(900, 100, 0)).toBe(50);
    expect(percentFromPointer(Number.NaN, 100, 500)).toBe(50);
    const g = at(50);
    expect(percentFromSliderValue(g, 0, 1000)).toBeCloseTo(2.8, 5);
    expect(percentFromSliderValue(g, 100, 1000)).toBeCloseTo(97.2, 5);
  });

  it.each([
    ['ArrowLeft', 50, 49],
    ['ArrowDown', 0, 0],
    ['ArrowRight', 50, 51],
    ['ArrowUp', 100, 100],
    ['PageDown', 5, 0],
    ['PageUp', 50, 60],
    ['Home', 73, 0],
    ['End', 12, 100],
    ['Enter', 50, null],
  ])('%s from %s gives %s', (key, value, expected) => {
    expect(keyboardPercent(value, key)).toBe(expected);
  });
});
