// Dialogs and sheets own the keyboard. Every open one is a layer on one stack: the topmost layer
// holds the focus (Tab and Shift+Tab cycle inside it), the rest of the page, lower layers
// included, is inert, Escape reaches the topmost layer only, and closing a layer hands the focus
// back to the control that had it when the layer opened.
//
// Which layer is on top follows the painting order: the higher z-index of the layer's root, then
// the later one in the document. So the stack never disagrees with what the user sees.

export interface LayerOptions {
  /** What Escape does while this layer is on top; without it Escape leaves the layer open. */
  onEscape?: () => void;
}

interface Layer {
  root: HTMLElement;
  options: LayerOptions;
  /** The element that had the focus when the layer opened; it gets the focus back. */
  opener: HTMLElement | null;
  z: number;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), summary, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

const layers: Layer[] = [];
/** Told each time the last open layer closes. */
const clearedListeners = new Set<() => void>();
/** Elements this module made inert, so that only those are released again. */
const inerted = new Set<Element>();
let observer: MutationObserver | null = null;

function paintedAbove(a: Layer, b: Layer): boolean {
  if (a.z !== b.z) return a.z > b.z;
  return (b.root.compareDocumentPosition(a.root) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

function topLayer(): Layer | null {
  let top: Layer | null = null;
  for (const layer of layers) if (!top || paintedAbove(layer, top)) top = layer;
  return top;
}

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert]'),
  );
}

/** A layer's default control: the button that Enter should answer at once (a message's OK). */
const DEFAULT_CONTROL = 'data-layer-default';

/** The element that takes the focus when a layer gets it: its default control, else the dialog itself. */
function focusTargetOf(root: HTMLElement): HTMLElement {
  const preferred = root.querySelector<HTMLElement>(`[${DEFAULT_CONTROL}]`);
  if (preferred && focusables(root).includes(preferred)) return preferred;
  const dialog = root.matches('[role="dialog"]') ? root : root.querySelector<HTMLElement>('[role="dialog"]');
  const target = dialog ?? root;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  return target;
}

function focusInto(layer: Layer): void {
  focusTargetOf(layer.root).focus({ preventScroll: true });
}

/** Marks everything but the top layer and its ancestors inert; releases what it marked before. */
function applyInert(): void {
  for (const el of inerted) el.removeAttribute('inert');
  inerted.clear();
  observer?.disconnect();
  const top = topLayer();
  if (!top) return;
  observer ??= new MutationObserver(applyInert);
  for (let node: Element = top.root; node.parentElement && node !== document.body; node = node.parentElement) {
    const parent = node.parentElement;
    for (const sibling of parent.children) {
      if (sibling === node || sibling.hasAttribute('inert') || sibling instanceof HTMLScriptElement) continue;
      if (sibling instanceof HTMLStyleElement || sibling instanceof HTMLLinkElement) continue;
      sibling.setAttribute('inert', '');
      inerted.add(sibling);
    }
    // Content added beside a layer's ancestors later (a notice, a toast) is made inert too.
    observer.observe(parent, { childList: true });
  }
}

function cycleFocus(layer: Layer, backwards: boolean): void {
  const list = focusables(layer.root);
  if (list.length === 0) return focusInto(layer);
  const at = list.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (at < 0) next = backwards ? list.length - 1 : 0;
  else next = (at + (backwards ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

function onKeydown(event: KeyboardEvent): void {
  const top = topLayer();
  if (!top || event.isComposing) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    top.options.onEscape?.();
  } else if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) {
    event.preventDefault();
    event.stopPropagation();
    cycleFocus(top, event.shiftKey);
  } else if (!(event.target instanceof Node) || !top.root.contains(event.target)) {
    // A key aimed at anything outside the top layer (the page itself, when the focus was lost)
    // acts on nothing; the focus goes back into the layer.
    event.preventDefault();
    event.stopPropagation();
    focusInto(top);
  }
}

function onFocusIn(event: FocusEvent): void {
  const top = topLayer();
  if (top && event.target instanceof Node && !top.root.contains(event.target)) focusInto(top);
}

// A press on the backdrop itself must not take the focus out of the layer.
function keepFocusOnBackdrop(event: MouseEvent): void {
  if (event.target === event.currentTarget) event.preventDefault();
}

function listen(on: boolean): void {
  const method = on ? 'addEventListener' : 'removeEventListener';
  window[method]('keydown', onKeydown as EventListener, true);
  document[method]('focusin', onFocusIn as EventListener, true);
}

function openLayer(root: HTMLElement, options: LayerOptions): Layer {
  const active = document.activeElement;
  const layer: Layer = {
    root,
    options,
    opener: active instanceof HTMLElement && active !== document.body ? active : null,
    z: Number.parseInt(getComputedStyle(root).zIndex, 10) || 0,
  };
  if (layers.length === 0) listen(true);
  layers.push(layer);
  root.addEventListener('mousedown', keepFocusOnBackdrop);
  applyInert();
  if (topLayer() === layer) focusInto(layer);
  return layer;
}

function closeLayer(layer: Layer): void {
  const index = layers.indexOf(layer);
  if (index < 0) return;
  const wasTop = topLayer() === layer;
  layers.splice(index, 1);
  layer.root.removeEventListener('mousedown', keepFocusOnBackdrop);
  // A layer opened from inside this one returns the focus where this one would have.
  for (const other of layers) {
    if (other.opener && layer.root.contains(other.opener)) other.opener = layer.opener;
  }
  applyInert();
  if (layers.length === 0) {
    listen(false);
    observer?.disconnect();
  }
  if (wasTop) {
    const top = topLayer();
    const opener = layer.opener;
    if (opener?.isConnected && (!top || top.root.contains(opener))) opener.focus({ preventScroll: true });
    else if (top && !top.root.contains(document.activeElement)) focusInto(top);
  }
  if (layers.length === 0) for (const listener of clearedListeners) listener();
}

/** Whether a dialog or sheet is open: the page behind it then takes no commands. */
export const layerOpen = (): boolean => layers.length > 0;

/** Calls `listener` each time the last open dialog or sheet closes; answers how to stop that. */
export function onLayersClosed(listener: () => void): () => void {
  clearedListeners.add(listener);
  return () => clearedListeners.delete(listener);
}

/** The action every dialog and sheet puts on its root (the backdrop that holds it). */
export function layer(root: HTMLElement, options: LayerOptions = {}) {
  const entry = openLayer(root, options);
  return {
    update(next: LayerOptions = {}) {
      entry.options = next;
    },
    destroy() {
      closeLayer(entry);
    },
  };
}
