import { describe, expect, it } from 'vitest';
import { activityLine, dimensionsLine, editTrackPercent, elapsedSeconds, probePhaseText } from '../../../src/lib/preview/activity';
import { isPeekKey, peekAllowed, PreviewRefresh } from '../../../src/lib/preview/previewRefresh';
import {
  comparisonErrorFor,
  completedVideoOutput,
  imageComparisonKey,
  previewModelLabel,
  resultPreviewFor,
} from '../../../src/lib/preview/results';
import type { AppSnapshot } from '../../../src/lib/types';
import { editModel, job, media, snapshot } from '../../fixtures/snapshots';

function library(runtime: Partial<AppSnapshot['runtime']> = {}): AppSnapshot {
  const base = snapshot({
    media: [media('a', { selected: true }), media('v', { kind: 'video' })],
    jobs: [
      job('new', 'a', { status: 'completed', output_path: '/out/a-2.png' }),
      job('old', 'a', { status: 'completed', output_path: '/out/a-1.png' }),
      job('vid', 'v', { status: 'completed', output_path: '/out/v.mkv' }),
    ],
  });
  base.runtime = { ...base.runtime, ...runtime };
  return base;
}

describe('result preview', () => {
  const a = media('a');
  it.each([
    ['the prepared comparison of the newest output', { comparison_media_id: 'a', comparison_output_path: '/out/a-2.png', comparison_preview_data_url: 'cmp' }, null, 'cmp'],
    ['nothing for an older output’s comparison without a live result', { comparison_media_id: 'a', comparison_output_path: '/out/a-1.png', comparison_preview_data_url: 'cmp' }, null, ''],
    ['the live result of the item’s last output', { result_preview_data_url: 'live', last_output_path: '/out/a-1.png' }, null, 'live'],
    ['nothing while a job is active', { result_preview_data_url: 'live', last_output_path: '/out/a-1.png', active_job_id: 'x' }, null, ''],
    ['nothing when the last output is another item’s', { result_preview_data_url: 'live', last_output_path: '/out/v.mkv' }, null, ''],
    ['nothing for the active job’s own item', { comparison_media_id: 'a', comparison_output_path: '/out/a-2.png', comparison_preview_data_url: 'cmp' }, 'a', ''],
  ])('%s', (_name, runtime, activeMediaId, expected) => {
    expect(resultPreviewFor(library(runtime), a, activeMediaId)).toBe(expected);
  });

  it('asks for a comparison only for a ready engine and an idle image with an output', () => {
    const ready = library();
    expect(imageComparisonKey(ready, media('a'), null)).toBe('a:/out/a-2.png');
    expect(imageComparisonKey(ready, media('a'), 'a')).toBe('');
    expect(imageComparisonKey(ready, media('v', { kind: 'video' }), null)).toBe('');
    expect(imageComparisonKey(ready, media('b'), null)).toBe('');
    expect(imageComparisonKey(library({ worker: 'starting' }), media('a'), null)).toBe('');
  });

  it('shows the local comparison error first, else the runtime’s for the selected item', () => {
    const failed = library({ comparison_media_id: 'a', comparison_error: 'engine said no' });
    expect(comparisonErrorFor('request failed', failed, media('a'))).toBe('request failed');
    expect(comparisonErrorFor('', failed, media('a'))).toBe('engine said no');
    expect(comparisonErrorFor('', failed, media('v'))).toBe('');
  });

  it('finds the newest video output unless the video is being processed', () => {
    const s = library();
    expect(completedVideoOutput(s, media('v', { kind: 'video' }), null)).toBe('/out/v.mkv');
    expect(completedVideoOutput(s, media('v', { kind: 'video' }), 'v')).toBe('');
    expect(completedVideoOutput(s, media('a'), null)).toBe('');
  });

  it.each([
    ['edit', { edit_model_id: 'e1' }, 'Flux edit'],
    ['edit', { edit_model_id: 'missing' }, 'Editing model'],
    ['video', { selected_video_model_id: 'tv' }, 'Temporal'],
    ['video', { selected_video_model_id: 'missing' }, 'Video model'],
    ['video', { selected_video_model_id: 'frame_by_frame', selected_model_id: 'm1' }, 'Span ×4'],
    ['upscale', { selected_model_id: 'missing' }, 'Model'],
  ])('model label for %s %o', (task, settings, label) => {
    const s = snapshot();
    s.settings = { ...s.settings, task, ...settings };
    s.edit = { models: [editModel('e1', { name: 'Flux edit', family: 'Flux', installed: true })], runtime_path: '' };
    s.catalog = {
      ...s.catalog,
      models: [{ model_id: 'm1', name: 'Span ×4', architecture: 'SPAN', native_scale: 4, purposes: [], installed: true }],
      video_models: [{ model_id: 'tv', name: 'Temporal', total_size_bytes: 0, installed: true }],
    };
    expect(previewModelLabel(s)).toBe(label);
  });
});

describe('preview refresh', () => {
  const bare = media('a');
  const pictured = media('b', { preview_data_url: 'data:image/jpeg;base64,x' });

  it('probes a ready item without a picture once until it is allowed again', () => {
    const refresh = new PreviewRefresh();
    expect(refresh.shouldProbe(bare, false)).toBe(false);
    expect(refresh.shouldProbe(media('p', { probe_status: 'pending' }), true)).toBe(false);
    expect(refresh.shouldProbe(pictured, true)).toBe(false);
    expect(refresh.shouldProbe(bare, true)).toBe(true);
    expect(refresh.shouldProbe(bare, true)).toBe(false);
    expect(refresh.allowRetry()).toBe(false);
    expect(refresh.shouldProbe(bare, true)).toBe(true);
  });

  it('re-probes a picture that fails to load once, then gives up on that picture', () => {
    const refresh = new PreviewRefresh();
    expect(refresh.pictureFailed(pictured)).toBe('reprobe');
    expect(refresh.allowRetry()).toBe(true);
    expect(refresh.pictureFailed(pictured)).toBe('failed');
    expect(refresh.pictureFailed({ ...pictured, preview_data_url: 'data:image/jpeg;base64,y' })).toBe('reprobe');
    refresh.tryAgain(pictured);
    expect(refresh.allowRetry()).toBe(true);
    expect(refresh.pictureFailed(pictured)).toBe('failed');
  });

  it('peeks on M without modifiers and not while typing or inside a modal dialog', () => {
    expect(isPeekKey({ key: 'M', metaKey: false, ctrlKey: false, altKey: false })).toBe(true);
    expect(isPeekKey({ key: 'm', metaKey: false, ctrlKey: true, altKey: false })).toBe(false);
    expect(isPeekKey({ key: 'n', metaKey: false, ctrlKey: false, altKey: false })).toBe(false);
    document.body.innerHTML =
      '<input id="i"><textarea id="t"></textarea><div contenteditable="true"><span id="e"></span></div>' +
      '<div aria-modal="true"><button id="d"></button></div><button id="b"></button>';
    for (const id of ['i', 't', 'e', 'd']) expect(peekAllowed(document.getElementById(id)), id).toBe(false);
    expect(peekAllowed(document.getElementById('b'))).toBe(true);
    expect(peekAllowed(null)).toBe(true);
  });
});

describe('activity texts', () => {
  it.each([
    ['Model', 'Enhancing', -1, '', 'Model · Enhancing'],
    ['Model', 'Enhancing video', 11, 'PQ', 'Model · Enhancing video · Frame 12 · SDR display preview'],
    ['Video model', '', 0, '', 'Video model · Frame 1 · live tiles'],
    ['Model', '', -1, '', 'Model · Preparing model output…'],
  ])('%s / %s / frame %s', (model, label, frame, hdr, line) => {
    expect(activityLine(model, label, frame, hdr)).toBe(line);
  });

  it('names probe phases, counts seconds and holds the edit track', () => {
    expect(probePhaseText('converting_hdr')).toBe('Converting HDR to an SDR preview');
    expect(probePhaseText('unknown')).toBe('Waiting for the preview engine');
    expect(probePhaseText(undefined)).toBe('Waiting for the preview engine');
    expect(elapsedSeconds(10_000, 25_999)).toBe(15);
    expect(elapsedSeconds(10_000, 9_000)).toBe(0);
    expect([editTrackPercent(0), editTrackPercent(55.5), editTrackPercent(140)]).toEqual([2, 55.5, 100]);
    expect(dimensionsLine(media('v', { kind: 'video', width: 1920, height: 0 }))).toBe('1920 × — · Video');
    expect(dimensionsLine(null)).toBe('No media selected');
  });
});
