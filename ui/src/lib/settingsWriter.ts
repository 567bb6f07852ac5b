// The one way settings change in the page: merge the partial edit and keep the HDR choice
// consistent with the chosen models.
import { canPreserveHdr } from './modelHelpers';
import type { AppSnapshot, UiSettings } from './types';

export function mergeSettings(
  snapshot: Pick<AppSnapshot, 'catalog'>,
  current: UiSettings,
  partial: Partial<UiSettings>,
): UiSettings {
  const merged: UiSettings = { ...current, ...partial };
  if (merged.task === 'video' && merged.video_hdr_mode === 'preserve') {
    if (canPreserveHdr(snapshot, merged)) {
      merged.precision = 'fp32';
      merged.deflicker = false;
    } else {
      merged.video_hdr_mode = 'tone_map';
    }
  }
  return merged;
}
