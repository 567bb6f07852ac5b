// The root's request for an image comparison: whenever the selected image's newest result changes,
// ask the engine once for a comparison picture and reload the snapshot when it is ready.
import { api, errorText, isDesktopShell } from '../api';

export class ImageComparisonRequest {
  localError = $state('');
  private lastKey = '';

  constructor(private readonly reloadSnapshot: () => Promise<void>) {}

  /** `key` is empty or "{mediaId}:{output path}". */
  update(key: string, mediaId: string, resultPreview: string): void {
    if (key === this.lastKey) return;
    this.lastKey = key;
    this.localError = '';
    if (!key || resultPreview || !isDesktopShell()) return;
    api.requestImageComparison(mediaId).then(
      () => {
        if (this.lastKey === key) void this.reloadSnapshot();
      },
      (error) => {
        if (this.lastKey === key) this.localError = errorText(error);
      },
    );
  }
}
