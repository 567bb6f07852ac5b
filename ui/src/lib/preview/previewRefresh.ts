// When to ask the engine for a fresh preview picture of the selected item: once per item while it
// has none, and once more when its picture fails to load. A picture that fails again is not
// probed a third time: the same broken picture would come back and the probes would never end.
import type { MediaItem } from '../types';

export type PictureFailure = 'reprobe' | 'failed';

/** "{item id}\n{picture}": one picture of one item, the unit a load failure is remembered by. */
export const pictureKey = (item: MediaItem): string => `${item.id}\n${item.preview_data_url}`;

export class PreviewRefresh {
  /** The item for which a probe was requested and has not been answered by a picture yet. */
  private marker = '';
  private reprobed = new Set<string>();
  /** A picture failed and a fresh probe is out: its answer must be tried again. */
  private awaitingReprobe = false;

  /** True when the caller should probe the item now; the item is then marked. */
  shouldProbe(item: MediaItem | null, desktop: boolean): boolean {
    if (!item || !desktop || item.probe_status !== 'ready' || item.preview_data_url !== '') return false;
    if (this.marker === item.id) return false;
    this.marker = item.id;
    return true;
  }

  /** A picture that failed to load: probe once more, or give up on this picture. */
  pictureFailed(item: MediaItem): PictureFailure {
    const key = pictureKey(item);
    if (this.reprobed.has(key)) return 'failed';
    this.reprobed.add(key);
    this.marker = item.id;
    this.awaitingReprobe = true;
    return 'reprobe';
  }

  /** The user asks again: the probe's answer is loaded afresh when it comes. */
  tryAgain(item: MediaItem): void {
    this.marker = item.id;
    this.awaitingReprobe = true;
  }

  /** Clears the marker; true when a fresh picture answers a re-probe and must be loaded again. */
  allowRetry(): boolean {
    this.marker = '';
    const reload = this.awaitingReprobe;
    this.awaitingReprobe = false;
    return reload;
  }
}

/** True when the M key should peek: not while typing and not inside a modal dialog. */
export function peekAllowed(target: Element | null): boolean {
  if (!target) return true;
  if (target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], [aria-modal="true"]')) {
    return false;
  }
  return !(target instanceof HTMLElement && target.isContentEditable);
}

export function isPeekKey(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>): boolean {
  return (event.key === 'm' || event.key === 'M') && !event.metaKey && !event.ctrlKey && !event.altKey;
}
