import { describe, expect, it } from 'vitest';
import { mergeSettings } from '../../src/lib/settingsWriter';
import { mergeReloadedSnapshot } from '../../src/lib/snapshotMerge';
import type { CatalogModel } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';

describe('mergeReloadedSnapshot', () => {
  const probing = media('a', { probe_status: 'pending', probe_stage: 'decoding', probe_started_at: 1000 });

  it.each([
    ['both pending: probe phase kept', 'pending', 'pending', { probe_stage: 'decoding', probe_started_at: 1000 }],
    ['fresh is ready: nothing carried', 'pending', 'ready', {}],
    ['current was not pending: nothing carried', 'failed', 'pending', {}],
  ])('%s', (_name, currentStatus, freshStatus, expected) => {
    const current = snapshot({ media: [{ ...probing, probe_status: currentStatus }] });
    const fresh = snapshot({ media: [media('a', { probe_status: freshStatus })] });
    const item = mergeReloadedSnapshot(current, fresh).media[0];
    expect({ probe_stage: item.probe_stage, probe_started_at: item.probe_started_at }).toEqual({
      probe_stage: undefined,
      probe_started_at: undefined,
      ...expected,
    });
  });

  it.each([
    ['same running job, fresh without preview: kept', 'job-1', 'job-1', '', 'data:old'],
    ['same job, fresh carries its own preview', 'job-1', 'job-1', 'data:new', 'data:new'],
    ['another job is running now', 'job-1', 'job-2', '', ''],
    ['nothing runs any more', 'job-1', '', '', ''],
  ])('live preview: %s', (_name, currentJob, freshJob, freshPreview, expected) => {
    const current = snapshot();
    current.runtime = { ...current.runtime, active_job_id: currentJob, result_preview_data_url: 'data:old' };
    const fresh = snapshot();
    fresh.runtime = { ...fresh.runtime, active_job_id: freshJob, result_preview_data_url: freshPreview };
    expect(mergeReloadedSnapshot(current, fresh).runtime.result_preview_data_url).toBe(expected);
  });

  it('does not change either input', () => {
    const current = Object.freeze(snapshot({ media: [Object.freeze(probing)] }));
    const fresh = Object.freeze(snapshot({ media: [Object.freeze(media('a', { probe_status: 'pending' }))] }));
    expect(() => mergeReloadedSnapshot(current, fresh)).not.toThrow();
    expect(fresh.media[0].probe_stage).toBeUndefined();
  });

  it('keeps the current objects of every part the fresh snapshot repeats unchanged', () => {
    const library = Array.from({ length: 5 }, (_, i) => media(`m${i}`));
    const current = snapshot({ media: library, jobs: [job('j1', 'm1', { status: 'running' })] });
    // The fresh answer is a parse of the native text: equal values, new objects throughout.
    const fresh = structuredClone(current);
    fresh.jobs[0].status = 'completed';
    fresh.media.splice(2, 1);
    fresh.media[3] = { ...fresh.media[3], width: 10 };
    fresh.media.push(media('m5'));

    const merged = mergeReloadedSnapshot(current, fresh);
    expect(merged).toEqual(fresh);
    expect(merged).not.toBe(current);
    // Items matched by id, so a removal does not unshare the items after it.
    expect(merged.media.slice(0, 3)).toEqual([library[0], library[1], library[3]]);
    merged.media.slice(0, 3).forEach((item, i) => expect(item).toBe([library[0], library[1], library[3]][i]));
    expect(merged.media[3]).not.toBe(library[4]);
    expect(merged.jobs).not.toBe(current.jobs);
    for (const part of ['settings', 'runtime', 'catalog', 'capabilities', 'recipes', 'edit'] as const) {
      expect(merged[part], part).toBe(current[part]);
    }

    const unchanged = mergeReloadedSnapshot(current, structuredClone(current));
    expect(unchanged.media).toBe(current.media);
    expect(unchanged.jobs).toBe(current.jobs);
  });
});

describe('mergeSettings and the HDR guard', () => {
  const model = (model_id: string, architecture: string) =>
    ({ model_id, name: model_id, architecture, native_scale: 4, purposes: [], installed: true }) as CatalogModel;
  const state = snapshot({
    catalog: { schema_version: 2, catalog_revision: '', models: [model('hat', 'HAT'), model('span', 'SPAN')], video_models: [] },
  });
  const base = { ...state.settings, task: 'video', precision: 'fp16', deflicker: true };

  it.each([
    ['HAT frame by frame keeps preserve and forces fp32 without deflicker', { selected_model_id: 'hat' }, 'preserve', 'fp32', false],
    ['a custom checkpoint may preserve', { selected_model_id: '__custom__' }, 'preserve', 'fp32', false],
    ['a model of another architecture falls back to tone mapping', { selected_model_id: 'span' }, 'tone_map', 'fp16', true],
    ['an unknown model falls back to tone mapping', { selected_model_id: 'gone' }, 'tone_map', 'fp16', true],
    ['a temporal video engine cannot preserve', { selected_model_id: 'hat', selected_video_model_id: 'seedvr2_3b' }, 'tone_map', 'fp16', true],
  ])('%s', (_name, extra, mode, precision, deflicker) => {
    const merged = mergeSettings(state, base, { ...extra, video_hdr_mode: 'preserve' });
    expect([merged.video_hdr_mode, merged.precision, merged.deflicker]).toEqual([mode, precision, deflicker]);
  });

  it('leaves image tasks alone and keeps the untouched keys', () => {
    const merged = mergeSettings(state, { ...base, task: 'upscale' }, { video_hdr_mode: 'preserve', tile_size: 512 });
    expect(merged).toEqual({ ...base, task: 'upscale', video_hdr_mode: 'preserve', tile_size: 512 });
  });
});
