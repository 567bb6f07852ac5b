// Addresses of stored media previews. The native side serves each row's preview under the page's
// own origin ("/media-preview/{id}?v={revision}"); snapshots carry these addresses, never pictures.

export const MEDIA_PREVIEW_PATH = '/media-preview/';

const isPreviewAddress = (url: string): boolean => url.startsWith(MEDIA_PREVIEW_PATH);

/** The list-size variant of a preview address; other pictures (data URLs) stay as they are. */
export function thumbnailAddress(url: string): string {
  if (!isPreviewAddress(url)) return url;
  return `${url}${url.includes('?') ? '&' : '?'}size=thumb`;
}

let liveCount = 0;

/**
 * A fresh address for a row whose picture an engine event announced: the native side stored it
 * before the event arrived, and the next snapshot names its revision.
 */
export function livePreviewAddress(mediaId: string): string {
  liveCount += 1;
  return `${MEDIA_PREVIEW_PATH}${encodeURIComponent(mediaId)}?live=${liveCount}`;
}
