// Comparison geometry shared by the image comparison and the video comparison player: fitting a
// picture into the canvas, zoom and pan limits, zoom around an anchor and the divider's position.
// All sizes are CSS pixels; a size that is not a finite positive number counts as 1.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface ZoomLimits {
  min: number;
  max: number;
  /** The zoom that shows one source pixel per CSS pixel. */
  oneToOne: number;
}

export interface DividerGeometry {
  x: number;
  xPercent: number;
  left: number;
  right: number;
  top: number;
  bottom: number;
  handleY: number;
  /** The divider's position within the whole displayed image, 0 to 100. */
  imagePercent: number;
  /** The share of the visible width right of the divider, 0 to 100. */
  enhancedPercent: number;
}

export const FIT_MARGIN = 56;
export const HANDLE_MARGIN = 19;
export const MAX_ZOOM_CAP = 64;

const positive = (value: number): number => (Number.isFinite(value) && value > 0 ? value : 1);
const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

/** The natural size scaled to fit the viewport less the margin on each axis, enlarged when small. */
export function fitSize(viewport: Size, natural: Size, margin = FIT_MARGIN): Size {
  const spaceW = Math.max(1, positive(viewport.width) - margin);
  const spaceH = Math.max(1, positive(viewport.height) - margin);
  const w = positive(natural.width);
  const h = positive(natural.height);
  const scale = Math.min(spaceW / w, spaceH / h);
  return { width: Math.max(1, w * scale), height: Math.max(1, h * scale) };
}

export function zoomLimits(natural: Size, fitted: Size): ZoomLimits {
  const oneToOne = Math.max(positive(natural.width) / positive(fitted.width), positive(natural.height) / positive(fitted.height));
  return { min: Math.min(1, oneToOne), max: Math.min(MAX_ZOOM_CAP, Math.max(8, 2 * oneToOne)), oneToOne };
}

export function panLimits(viewport: Size, fitted: Size, zoom: number): Point {
  return {
    x: Math.max(0, (positive(fitted.width) * zoom - positive(viewport.width)) / 2),
    y: Math.max(0, (positive(fitted.height) * zoom - positive(viewport.height)) / 2),
  };
}

export function clampPan(pan: Point, limits: Point): Point {
  return { x: clamp(pan.x, -limits.x, limits.x), y: clamp(pan.y, -limits.y, limits.y) };
}

/** The pan that keeps the point under the anchor (an offset from the viewport centre) in place. */
export function anchorZoomPan(pan: Point, anchor: Point, oldZoom: number, newZoom: number, limits: Point): Point {
  const ratio = newZoom / oldZoom;
  return clampPan(
    { x: anchor.x - (anchor.x - pan.x) * ratio, y: anchor.y - (anchor.y - pan.y) * ratio },
    limits,
  );
}

export function dividerGeometry(
  viewport: Size,
  fitted: Size,
  zoom: number,
  pan: Point,
  percent: number,
  margin = HANDLE_MARGIN,
): DividerGeometry {
  const vw = positive(viewport.width);
  const vh = positive(viewport.height);
  const shownW = positive(fitted.width) * zoom;
  const shownH = positive(fitted.height) * zoom;
  const imageLeft = vw / 2 + pan.x - shownW / 2;
  const imageTop = vh / 2 + pan.y - shownH / 2;
  const left = clamp(imageLeft, 0, vw);
  const right = clamp(imageLeft + shownW, 0, vw);
  const top = clamp(imageTop, 0, vh);
  const bottom = clamp(imageTop + shownH, 0, vh);
  const wanted = Number.isFinite(percent) ? percent : 50;
  const x = clamp((wanted * vw) / 100, left, right);
  const handleY = bottom - top < 2 * margin ? (top + bottom) / 2 : clamp(vh / 2, top + margin, bottom - margin);
  const visible = right - left;
  return {
    x,
    xPercent: (x / vw) * 100,
    left,
    right,
    top,
    bottom,
    handleY,
    imagePercent: clamp(((x - imageLeft) / shownW) * 100, 0, 100),
    enhancedPercent: visible > 0 ? clamp(((right - x) / visible) * 100, 0, 100) : 0,
  };
}

export function percentFromPointer(pointerX: number, canvasLeft: number, canvasWidth: number): number {
  const value = ((pointerX - canvasLeft) / canvasWidth) * 100;
  return Number.isFinite(value) ? clamp(value, 0, 100) : 50;
}

const KEY_STEPS: Record<string, (value: number) => number> = {
  ArrowLeft: (v) => v - 1,
  ArrowDown: (v) => v - 1,
  ArrowRight: (v) => v + 1,
  ArrowUp: (v) => v + 1,
  PageDown: (v) => v - 10,
  PageUp: (v) => v + 10,
  Home: () => 0,
  End: () => 100,
};

/** The slider value after a key press, or null for a key the divider does not handle. */
export function keyboardPercent(value: number, key: string): number | null {
  const step = KEY_STEPS[key];
  return step ? clamp(step(value), 0, 100) : null;
}

/** Position on the visible part of the image for a slider value (the original's share). */
export function percentFromSliderValue(geometry: DividerGeometry, value: number, viewportWidth: number): number {
  const x = geometry.left + ((geometry.right - geometry.left) * value) / 100;
  return (x / positive(viewportWidth)) * 100;
}
