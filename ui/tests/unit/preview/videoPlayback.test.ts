import { describe, expect, it } from 'vitest';
import {
  combinedDuration,
  formatVideoTime,
  matchingProgress,
  nextRate,
  preparingLine,
  seekPosition,
  spaceTogglesPlayback,
  syncSource,
  videoComparisonKey,
} from '../../../src/lib/preview/videoPlayback';
import { media } from '../../fixtures/snapshots';

describe('video time text', () => {
  it.each([
    [0, 10, '0:00'],
    [-1, 10, '0:00'],
    [NaN, 10, '0:00'],
    [Infinity, 10, '0:00'],
    [9.99, 10, '0:09'],
    [75.4, 120, '1:15'],
    [3600, 4000, '60:00'],
    [0, 0.48, '0.00 s'],
    [0.48, 0.48, '0.48 s'],
    [1, 1, '0:01'],
  ])('%s of %s reads %s', (value, duration, text) => {
    expect(formatVideoTime(value, duration)).toBe(text);
  });
});

describe('keeping the source in step with the master', () => {
  it.each([
    ['in step', 5, 5, 1, false, { seekTo: null, rate: 1 }],
    ['behind by 0.05 s: a little faster', 5.05, 5, 1, false, { seekTo: null, rate: 1.03 }],
    ['ahead by 0.05 s: a little slower', 5, 5.05, 1, false, { seekTo: null, rate: 0.97 }],
    ['behind by 0.02 s: settled', 5.02, 5, 1, false, { seekTo: null, rate: 1 }],
    ['behind by 0.10 s: jumps', 5.1, 5, 1, false, { seekTo: 5.1, rate: 1 }],
    ['paused with a small drift', 5.05, 5, 1, true, { seekTo: null, rate: 1 }],
    ['at rate 2, behind', 5.05, 5, 2, false, { seekTo: null, rate: 2.03 }],
    ['at rate 0.5, ahead', 5, 5.05, 0.5, false, { seekTo: null, rate: 0.47 }],
    ['master time unknown', NaN, 5, 1, false, { seekTo: 0, rate: 1 }],
    ['beyond the source end', 12, 5, 1, false, { seekTo: 10, rate: 1 }],
  ])('%s', (_name, master, source, rate, paused, expected) => {
    const action = syncSource(master, source, rate, paused, 10);
    expect(action.seekTo).toBe(expected.seekTo);
    expect(action.rate).toBeCloseTo(expected.rate, 10);
  });

  it('cycles the rate and seeks each video within its own length', () => {
    expect([0.5, 1, 1.5, 2].map(nextRate)).toEqual([1, 1.5, 2, 0.5]);
    expect(combinedDuration(10, 9.5)).toBe(9.5);
    expect(combinedDuration(NaN, 4, Infinity, 0)).toBe(4);
    expect(combinedDuration(NaN)).toBe(0);
    expect(seekPosition(8, 9.5, 7)).toBe(7);
    expect(seekPosition(-2, 9.5, 7)).toBe(0);
    expect(seekPosition(20, 9.5, 12)).toBe(9.5);
    expect(seekPosition(3, 9.5, NaN)).toBe(0);
  });
});

describe('Space toggles playback', () => {
  document.body.innerHTML = `<div id="player"><div id="inside" tabindex="0"></div><button id="btn"></button></div>
    <input id="field" /><div id="outside" tabindex="0"></div>`;
  const player = document.getElementById('player');
  const at = (id: string) => document.getElementById(id);
  const space = { key: ' ', code: 'Space', metaKey: false, ctrlKey: false, altKey: false };
  it.each([
    ['on the page body', space, document.body, true],
    ['inside the player', space, at('inside'), true],
    ['on a button of the player', space, at('btn'), false],
    ['typed in a text field', space, at('field'), false],
    ['focus elsewhere', space, at('outside'), false],
    ['with Control', { ...space, ctrlKey: true }, document.body, false],
    ['another key', { ...space, key: 'k', code: 'KeyK' }, document.body, false],
  ])('%s', (_name, event, focused, toggles) => {
    expect(spaceTogglesPlayback(event, focused, player)).toBe(toggles);
  });
});

describe('the comparison request', () => {
  const video = media('v', { kind: 'video', probe_status: 'ready' });
  it.each([
    ['source and result', video, '/out/v.webm', false, 'v:/out/v.webm'],
    ['the source alone', video, '', false, 'v:source'],
    ['still processing', video, '', true, ''],
    ['not yet probed', media('v', { kind: 'video', probe_status: 'pending' }), '', false, ''],
    ['an image', media('a'), '/out/a.png', false, ''],
  ])('%s', (_name, item, output, processing, key) => {
    expect(videoComparisonKey(item, output, processing)).toBe(key);
  });

  it('keeps only progress of the pending request and item, and words it', () => {
    const event = { request_id: 'r', media_id: 'v', stage: 'converting', frame: 12, total: 90 };
    expect(matchingProgress(event, 'r', 'v')).toEqual({ stage: 'converting', frame: 12, total: 90 });
    expect(matchingProgress(event, 'old', 'v')).toBeNull();
    expect(matchingProgress(event, 'r', 'other')).toBeNull();
    expect(matchingProgress([1], 'r', 'v')).toBeNull();
    expect(preparingLine(null, 3)).toBe('Preparing video comparison… · 3s ');
    expect(preparingLine({ stage: 'converting', frame: 12, total: 90 }, 4)).toBe('converting · 4s · 12 / ~90 frames');
    expect(preparingLine({ stage: '', frame: 7, total: 0 }, 0)).toBe('Preparing video comparison… · 0s · 7 frames');
  });
});
