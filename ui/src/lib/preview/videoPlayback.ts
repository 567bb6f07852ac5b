// Pure rules of the video comparison player: time texts, the sync correction of the muted source
// against the master video, the rate cycle, the Space key, and the texts of the preparation box.
import type { JsonValue, MediaItem } from '../types';

export const RATES = [0.5, 1, 1.5, 2] as const;
/** Beyond this drift (seconds) the source is moved to the master's time. */
export const SEEK_DRIFT = 0.09;
/** Under this drift the source simply plays at the chosen rate. */
export const SETTLED_DRIFT = 0.025;
export const NUDGE = 0.03;
const MIN_RATE = 0.25;
const MAX_RATE = 4;

const clampRate = (rate: number) => Math.min(MAX_RATE, Math.max(MIN_RATE, rate));

/** "m:ss"; with a duration under one second both fields read "0.48 s". */
export function formatVideoTime(value: number, duration: number): string {
  if (!Number.isFinite(value) || value < 0) value = 0;
  if (duration > 0 && duration < 1) return `${value.toFixed(2)} s`;
  const whole = Math.floor(value);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export interface SyncAction {
  /** Where to move the source, when it must jump. */
  seekTo: number | null;
  rate: number;
}

/** What the muted source does on a time update of the master. */
export function syncSource(
  masterTime: number,
  sourceTime: number,
  chosenRate: number,
  masterPaused: boolean,
  sourceDuration: number,
): SyncAction {
  const rate = clampRate(chosenRate);
  const drift = masterTime - sourceTime;
  if (!Number.isFinite(drift) || Math.abs(drift) > SEEK_DRIFT) {
    let target = Number.isFinite(masterTime) ? masterTime : 0;
    if (Number.isFinite(sourceDuration) && sourceDuration > 0) target = Math.min(target, sourceDuration);
    return { seekTo: target, rate };
  }
  if (masterPaused || Math.abs(drift) < SETTLED_DRIFT) return { seekTo: null, rate };
  return { seekTo: null, rate: clampRate(drift > 0 ? rate + NUDGE : rate - NUDGE) };
}

export function nextRate(rate: number): number {
  const at = RATES.indexOf(rate as (typeof RATES)[number]);
  return RATES[(at + 1) % RATES.length];
}

/** The shortest finite positive duration of the videos, else 0. */
export function combinedDuration(...durations: number[]): number {
  const known = durations.filter((d) => Number.isFinite(d) && d > 0);
  return known.length ? Math.min(...known) : 0;
}

/** Where one video goes for a seek to `position`: within its own length, 0 while that is unknown. */
export function seekPosition(position: number, duration: number, ownDuration: number): number {
  const held = Math.min(Math.max(0, position), Math.max(0, duration));
  return Number.isFinite(ownDuration) && ownDuration > 0 ? Math.min(held, ownDuration) : 0;
}

const EDITABLE = 'button, input, textarea, select, [contenteditable=""], [contenteditable="true"]';

/** Whether Space toggles playback: no Command, Control or Alt, focus on the body or in the player,
 * and not on a control that uses the key itself. */
export function spaceTogglesPlayback(
  event: Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'altKey'>,
  focused: Element | null,
  player: Element | null,
): boolean {
  if (event.key !== ' ' && event.code !== 'Space') return false;
  if (event.metaKey || event.ctrlKey || event.altKey) return false;
  if (!focused || focused === focused.ownerDocument?.body) return true;
  if (!player || !player.contains(focused)) return false;
  return !focused.closest(EDITABLE) && !(focused as HTMLElement).isContentEditable;
}

/** The comparison a video item asks for: its source and newest result, the source alone, or none
 * (still processing or not probed). */
export function videoComparisonKey(item: MediaItem | null, completedOutput: string, processing: boolean): string {
  if (!item || item.kind !== 'video') return '';
  if (completedOutput) return `${item.id}:${completedOutput}`;
  if (processing || item.probe_status !== 'ready') return '';
  return `${item.id}:source`;
}

export interface ComparisonProgress {
  stage: string;
  frame: number;
  total: number;
}

/** A progress event of the codec helper, kept only for the pending request and selected item. */
export function matchingProgress(payload: JsonValue, requestId: string, mediaId: string): ComparisonProgress | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  if (payload.request_id !== requestId || payload.media_id !== mediaId) return null;
  const number = (v: JsonValue | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    stage: typeof payload.stage === 'string' ? payload.stage : '',
    frame: number(payload.frame),
    total: number(payload.total),
  };
}

/** The text of the preparation box. */
export function preparingLine(progress: ComparisonProgress | null, elapsedSeconds: number): string {
  const head = `${progress?.stage || 'Preparing video comparison…'} · ${elapsedSeconds}s `;
  if (!progress) return head;
  return `${head}${progress.total > 0 ? `· ${progress.frame} / ~${progress.total} frames` : `· ${progress.frame} frames`}`;
}

export function isSourceOnlyKey(key: string): boolean {
  return key.endsWith(':source');
}

export function preparationErrorText(key: string, error: string): string {
  return isSourceOnlyKey(key)
    ? `Video playback is unavailable: ${error}`
    : `Completed video comparison is unavailable: ${error}`;
}

export function cancelledText(key: string): string {
  return isSourceOnlyKey(key)
    ? 'Playback conversion cancelled.'
    : 'Playback conversion cancelled. Your saved export is still available.';
}

/** The player's text for a video that failed to load. */
export function mediaErrorText(which: 'Original' | 'Enhanced' | 'The', code: number): string {
  return `${which} video could not be loaded in this player (media error ${code}). Retry the comparison or open the saved file.`;
}
