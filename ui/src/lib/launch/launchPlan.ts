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

export const mixesKinds = (items: readonly MediaItem[]): boolean =>
  items.some((item) => item.kind === 'video') && items.some((item) => item.kind !== 'video');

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

/**
 * The next step of a pending automatic start. Items removed meanwhile are left out; the rest still
 * start. 'check' hands the items to the Start button's readiness check.
 */
export function autoStartStep(snapshot: AppSnapshot, pending: readonly string[], ffmpegNoticeOpen: boolean): AutoStartStep {
  if (pending.length === 0) return { kind: 'idle' };
  const items = pending.flatMap((id) => snapshot.media.find((item) => item.id === id) ?? []);
  if (items.length === 0) return { kind: 'refuse', refusal: REQUESTED_MEDIA_REMOVED };
  if (items.some((item) => item.probe_status === 'pending')) return { kind: 'wait' };
  if (items.some((item) => item.probe_status === 'failed')) {
    return { kind: 'refuse', refusal: ffmpegNoticeOpen ? null : PROBE_FAILED };
  }
  if (mixesKinds(items)) return { kind: 'refuse', refusal: MIXED_PENDING };
  const task = snapshot.settings.task;
  if (items.some((item) => !matchesTask(item, task))) return { kind: 'refuse', refusal: TASK_MISMATCH };
  return { kind: 'check', items };
}
