// Pure helpers over the catalog that several interface areas share.
import type { AppSnapshot, UiSettings } from './types';

export const CUSTOM_MODEL_ID = '__custom__';

/** HDR survives only frame by frame through a HAT model (or a custom checkpoint, checked at load). */
export function canPreserveHdr(snapshot: Pick<AppSnapshot, 'catalog'>, settings: UiSettings): boolean {
  if (settings.selected_video_model_id !== 'frame_by_frame') return false;
  if (settings.selected_model_id === CUSTOM_MODEL_ID) return true;
  const model = snapshot.catalog.models.find((m) => m.model_id === settings.selected_model_id);
  return model?.architecture === 'HAT';
}

export const NOT_DOWNLOADABLE = 'Not downloadable';

/** Why this build can never obtain a model that is not installed (the native refusal's text), or ''. */
export function unobtainableReason(model: { installed: boolean; unavailable_reason?: unknown }): string {
  return !model.installed && typeof model.unavailable_reason === 'string' ? model.unavailable_reason : '';
}

/** The refusal as a sentence: "This build has no published checksum for x.pth." */
export const unobtainableSentence = (reason: string): string =>
  reason ? `${reason[0].toUpperCase()}${reason.slice(1)}.` : '';

/** Why this build could not obtain the model again, installed or not (native text), or ''. */
export const obtainableAgainReason = (model: { unavailable_reason?: unknown }): string =>
  typeof model.unavailable_reason === 'string' ? model.unavailable_reason : '';

/** Whether every file of the model has a published SHA-256 digest (an unpublished one is all
 * zeros): only then is an installed copy checked. A record without digests counts as published. */
export function digestPublished(model: object): boolean {
  const { sha256, files } = model as { sha256?: unknown; files?: unknown };
  const digests = Array.isArray(files) ? files.map((file) => (file as { sha256?: unknown } | null)?.sha256) : [sha256];
  return digests.every((digest) => typeof digest !== 'string' || !/^0*$/.test(digest));
}
