// What a launch request starts and when: the pure rules over the snapshot, so that the request
// handler only sequences commands and dialogs.
import { compatibleMedia, matchesTask } from '../start/startReadiness';
import type { AppSnapshot, MediaItem, Recipe } from '../types';

export interface Refusal {
  title: string;
  message: string;
}

export const NOTHING_TO_START: Refusal = {
  title: 'Nothing to start',
  message: 'The launch request did not contain compatible media.',
};
export const MIXED_REQUEST: Refusal = {
  title: 'Mixed media needs two runs',
  message: 'Images and videos use different tasks. They were added safely; choose one media type and start it from Quellora.',
};
export const MIXED_PENDING: Refusal = {
  title: 'Mixed media needs two runs',
  message: 'Images and videos use different tasks. They remain in the media list; choose one type and start it from Quellora.',
};
export const PROBE_FAILED: Refusal = {
  title: 'Could not inspect requested media',
  message: 'At least one file could not be read, so automatic processing was cancelled.',
};
export const TASK_MISMATCH: Refusal = {
  title: 'Task does not match the requested media',
  message: 'The files remain in Quellora. Choose a compatible task or recipe, then start them manually.',
};
// Every requested item left the library before it could start; waiting would never end.
export const REQUESTED_MEDIA_REMOVED: Refusal = {
  title: 'Nothing to start',
  message: 'The requested media were removed before processing could start.',
};

export const recipeNotFound = (name: string): Refusal => ({
  title: 'Recipe not found',
  message: `No saved recipe named “${name}” exists.`,
});

/** The first saved recipe with this name, letter case aside. */
export function findRecipeByName(recipes: readonly Recipe[], name: string): Recipe | null {
  const wanted = name.toLowerCase();
  return recipes.find((recipe) => recipe.name.toLowerCase() === wanted) ?? null;
}

export function mixesKinds(items: readonly MediaItem[]): boolean {
  let video = false;
  let still = false;
  for (const item of items) {
    if (item.kind === 'video') video = true;
    else still = true;
    if (video && still) return true;
  }
  return false;
}

/**
 * What an automatic request starts: the media it added; else in batch mode every item of the
 * task's kind; else the selected item; else nothing.
 */
export function launchTargets(snapshot: AppSnapshot, added: MediaItem[], selected: MediaItem | null): MediaItem[] {
  if (added.length > 0) return added;
  if (snapshot.settings.batch_mode) return compatibleMedia(snapshot);
  return selected ? [selected] : [];
}

export type AutoStartStep =
  | { kind: 'idle' }
  | { kind: 'wait' }
  | { kind: 'refuse'; refusal: Refusal | null }
  | { kind: 'check'; items: MediaItem[] };

/** The pending items still in the library, in request order, found in one walk over it. */
function pendingItems(media: readonly MediaItem[], pending: readonly string[]): MediaItem[] {
  const wanted = new Set(pending);
  const found = new Map<string, MediaItem>();
  for (const item of media) {
    if (wanted.has(item.id) && !found.has(item.id)) found.set(item.id, item);
  }
  return pending.flatMap((id) => found.get(id) ?? []);
}

/**
 * The next step of a pending automatic start. Items removed meanwhile are left out; the rest still
 * start. 'check' hands the items to the Start button's readiness check.
 */
export function autoStartStep(snapshot: AppSnapshot, pending: readonly string[], ffmpegNoticeOpen: boolean): AutoStartStep {
  if (pending.length === 0) return { kind: 'idle' };
  const items = pendingItems(snapshot.media, pending);
  if (items.length === 0) return { kind: 'refuse', refusal: REQUESTED_MEDIA_REMOVED };
  const task = snapshot.settings.task;
  let probing = false;
  let failed = false;
  let mismatch = false;
  for (const item of items) {
    if (item.probe_status === 'pending') probing = true;
    else if (item.probe_status === 'failed') failed = true;
    if (!matchesTask(item, task)) mismatch = true;
  }
  if (probing) return { kind: 'wait' };
  if (failed) return { kind: 'refuse', refusal: ffmpegNoticeOpen ? null : PROBE_FAILED };
  if (mixesKinds(items)) return { kind: 'refuse', refusal: MIXED_PENDING };
  if (mismatch) return { kind: 'refuse', refusal: TASK_MISMATCH };
  return { kind: 'check', items };
}
