// Zoom, pan and divider dragging over one comparison viewport, shared by the still preview and the
// video player: the owner supplies the viewport's measurements and the divider position.
import {
  anchorZoomPan,
  clampPan,
  dividerGeometry,
  keyboardPercent,
  panLimits,
  percentFromPointer,
  percentFromSliderValue,
  type Point,
  type Size,
  type ZoomLimits,
} from './geometry';

const DIVIDER_GRAB_PX = 32;
const WHEEL_FACTOR = 1.12;

/** The owner's current measurements and divider position. */
export interface GestureFrame {
  viewport: Size;
  fitted: Size;
  limits: Pick<ZoomLimits, 'min' | 'max'>;
  compare: number;
  /** False until the viewport has been measured: zooming then keeps the picture centred. */
  measured?: boolean;
}

/** What a primary press may start. */
export interface PressRules {
  divider: boolean;
  pan: boolean;
}

export class ViewGestures {
  zoom = $state(1);
  pan = $state<Point>({ x: 0, y: 0 });
  panning = $state(false);
  draggingDivider = $state(false);
  private panStart = { pointer: { x: 0, y: 0 }, pan: { x: 0, y: 0 } };

  readonly geometry = $derived.by(() => {
    const { viewport, fitted, compare } = this.frame();
    return dividerGeometry(viewport, fitted, this.zoom, this.pan, compare);
  });
  readonly canPan = $derived.by(() => {
    const room = this.roomAt(this.zoom);
    return room.x > 0 || room.y > 0;
  });

  constructor(
    private readonly frame: () => GestureFrame,
    private readonly setCompare: (percent: number) => void,
  ) {}

  private roomAt(zoom: number): Point {
    const { viewport, fitted } = this.frame();
    return panLimits(viewport, fitted, zoom);
  }

  /** Holds zoom and pan within what the current measurements allow. */
  clampToView(): void {
    const { min, max } = this.frame().limits;
    this.zoom = Math.min(max, Math.max(min, this.zoom));
    this.pan = clampPan(this.pan, this.roomAt(this.zoom));
  }

  fit(): void {
    this.zoom = 1;
    this.pan = { x: 0, y: 0 };
  }

  /** Zooms within the limits around `anchor` (relative to the viewport's centre). */
  zoomTo(requested: number, anchor?: Point): void {
    const { min, max } = this.frame().limits;
    const next = Math.min(max, Math.max(min, requested));
    if (next === this.zoom) return;
    if (next === 1 || !(this.frame().measured ?? true)) this.pan = { x: 0, y: 0 };
    else this.pan = anchorZoomPan(this.pan, anchor ?? { x: 0, y: 0 }, this.zoom, next, this.roomAt(next));
    this.zoom = next;
  }

  /** The pointer's place relative to the centre of `element`. */
  static anchor(event: { clientX: number; clientY: number }, element: Element): Point {
    const box = element.getBoundingClientRect();
    return { x: event.clientX - box.left - box.width / 2, y: event.clientY - box.top - box.height / 2 };
  }

  wheel(event: WheelEvent, element: Element): void {
    event.preventDefault();
    this.zoomTo(event.deltaY < 0 ? this.zoom * WHEEL_FACTOR : this.zoom / WHEEL_FACTOR, ViewGestures.anchor(event, element));
  }

  /** A press on or near the divider drags it; elsewhere it pans when there is room. */
  press(event: PointerEvent, element: HTMLElement, rules: PressRules): void {
    if (event.button !== 0) return;
    const box = element.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    const { geometry } = this;
    const onDivider = (event.target as Element | null)?.closest?.('.divider') != null;
    const nearDivider = Math.abs(x - geometry.x) <= DIVIDER_GRAB_PX && y >= geometry.top && y <= geometry.bottom;
    if (rules.divider && (onDivider || nearDivider)) {
      this.draggingDivider = true;
    } else if (rules.pan && this.canPan) {
      this.panning = true;
      this.panStart = { pointer: { x: event.clientX, y: event.clientY }, pan: { ...this.pan } };
    } else {
      return;
    }
    element.setPointerCapture?.(event.pointerId);
    event.preventDefault();
  }

  move(event: PointerEvent, element: HTMLElement): void {
    if (this.draggingDivider) {
      const box = element.getBoundingClientRect();
      const wanted = percentFromPointer(event.clientX, box.left, box.width);
      const { viewport, fitted } = this.frame();
      this.setCompare(dividerGeometry(viewport, fitted, this.zoom, this.pan, wanted).xPercent);
    } else if (this.panning) {
      const { pointer, pan } = this.panStart;
      this.pan = clampPan(
        { x: pan.x + event.clientX - pointer.x, y: pan.y + event.clientY - pointer.y },
        this.roomAt(this.zoom),
      );
    }
  }

  release(event: PointerEvent, element: HTMLElement | undefined): void {
    if (!this.draggingDivider && !this.panning) return;
    this.draggingDivider = false;
    this.panning = false;
    if (element?.hasPointerCapture?.(event.pointerId)) element.releasePointerCapture(event.pointerId);
  }

  /** Arrow, page and Home/End keys on the focused divider. */
  dividerKey(event: KeyboardEvent): void {
    const next = keyboardPercent(100 - this.geometry.enhancedPercent, event.key);
    if (next === null) return;
    event.preventDefault();
    this.setCompare(percentFromSliderValue(this.geometry, next, this.frame().viewport.width));
  }
}
