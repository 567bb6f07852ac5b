import { describe, expect, it } from 'vitest';
import { thumbnailAddress } from '../../../src/lib/preview/previewAddress';

describe('thumbnailAddress', () => {
  it.each([
    ['/media-preview/a?v=3', '/media-preview/a?v=3&size=thumb'],
    ['/media-preview/a?live=2', '/media-preview/a?live=2&size=thumb'],
    ['/media-preview/a', '/media-preview/a?size=thumb'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['', ''],
  ])('%s → %s', (address, expected) => {
    expect(thumbnailAddress(address)).toBe(expected);
  });
});
