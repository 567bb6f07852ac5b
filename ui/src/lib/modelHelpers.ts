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
