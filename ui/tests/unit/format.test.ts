import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration } from '../../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [0, '—'],
    [-5, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1024 ** 2, '1 MB'],
    [1024 ** 2 - 1, '1024 KB'],
    [81_089_561, '77 MB'],
    [1024 ** 3, '1.0 GB'],
    [7_468_022_368, '7.0 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024.0 TB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '—'],
    [-1, '—'],
    [Number.NaN, '—'],
    [0.4, '0s'],
    [42.4, '42s'],
    [59.4, '59s'],
    [59.6, '1:00'],
    [95.4, '1:35'],
    [3_599.6, '1h 0m'],
    [3_725, '1h 2m'],
    [86_399, '23h 59m'],
    [90_061, '1d 1h'],
  ])('%d s → %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});
