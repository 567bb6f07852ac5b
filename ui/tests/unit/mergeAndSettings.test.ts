import { describe, expect, it } from 'vitest';
import { mergeSettings } from '../../src/lib/settingsWriter';
import { mergeReloadedSnapshot, SettledLog } from '../../src/lib/snapshotMerge';
import { applyWorkerMessage } from '../../src/lib/workerReducer';
import type { AppSnapshot, CatalogModel, WorkerEnvelope } from '../../src/lib/types';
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

describe('a reload answer older than the events applied meanwhile', () => {
  // What the page showed when the reload asked: a job, a benchmark, a probe and a download under way.
  function asked(): AppSnapshot {
    const s = snapshot({
      media: [media('a', { probe_status: 'pending' }), media('b')],
      jobs: [job('job-1', 'b', { status: 'running' })],
      latest_benchmark: { workload_version: 'quellora-benchmark-v2.1', score: 1 },
    });
    s.runtime = { ...s.runtime, active_job_id: 'job-1', status_title: 'Processing', download_model_id: 'span_photo_x4', download_progress: 40 };
    return s;
  }
  const benchmarkRun = (s: AppSnapshot): AppSnapshot => ({ ...s, runtime: { ...s.runtime, active_job_id: 'benchmark-1', status_title: 'Benchmark running' } });
  const result = { workload_version: 'quellora-benchmark-v2.1', score: 9, device_results: [] };

  type Case = [string, (s: AppSnapshot) => AppSnapshot, WorkerEnvelope, (merged: AppSnapshot) => void];
  it.each<Case>([
    ['a job’s end keeps its terminal state', (s) => s, { type: 'job_completed', data: { job_id: 'job-1', output_path: '/o/b.png' } },
      (m) => expect(m.runtime).toMatchObject({ active_job_id: '', status_title: 'Complete', last_output_path: '/o/b.png' })],
    ['a job’s failure keeps its error', (s) => s, { type: 'job_failed', data: { job_id: 'job-1', error_message: 'out of memory' } },
      (m) => expect(m.runtime).toMatchObject({
        active_job_id: '',
        status_title: 'Could not finish',
        status_detail: '0 of 1 written; 1 could not be processed: b.jpg: out of memory',
      })],
    ['a benchmark’s result is kept with its end', benchmarkRun, { type: 'benchmark_completed', data: { job_id: 'benchmark-1', result } },
      (m) => {
        expect(m.runtime).toMatchObject({ active_job_id: '', status_title: 'Benchmark complete' });
        expect(m.latest_benchmark).toMatchObject({ score: 9 });
      }],
    ['a failed probe stays failed', (s) => s, { type: 'media_probe_failed', data: { media_path: '/media/a.jpg', error_message: 'unreadable' } },
      (m) => expect(m.media[0]).toMatchObject({ probe_status: 'failed', error: 'unreadable' })],
    ['a finished probe stays finished', (s) => s, { type: 'media_info', data: { media_path: '/media/a.jpg', width: 64, height: 48 } },
      (m) => expect(m.media[0]).toMatchObject({ probe_status: 'ready', width: 64 })],
    ['a failed download stays ended', (s) => s, { type: 'download-failed', data: { model_id: 'span_photo_x4' } },
      (m) => expect(m.runtime).toMatchObject({ download_model_id: '', active_job_id: 'job-1', status_title: 'Processing' })],
  ])('%s', (_name, prepare, event, check) => {
    const before = prepare(asked());
    // The answer is what the native side held when the reload asked: the same state, new objects.
    const answer = structuredClone(before);
    const log = new SettledLog();
    const mark = log.mark();
    expect(log.note(before, event)).not.toEqual([]);
    const current = applyWorkerMessage(before, event);
    check(mergeReloadedSnapshot(current, answer, log.since(mark)));
    // A reload asked after the event shows the native truth, whatever it says.
    expect(mergeReloadedSnapshot(current, answer, log.since(log.mark()))).toEqual(answer);
  });

  it('a job’s end yields to an answer that shows another job running', () => {
    const before = asked();
    const answer = structuredClone(before);
    answer.runtime = { ...answer.runtime, active_job_id: 'job-2', status_title: 'Processing', last_output_path: '/native' };
    const event = { type: 'job_completed', data: { job_id: 'job-1' } };
    const log = new SettledLog();
    log.note(before, event);
    const merged = mergeReloadedSnapshot(applyWorkerMessage(before, event), answer, log.since(0));
    expect(merged.runtime).toMatchObject({ active_job_id: 'job-2', last_output_path: '/native' });
  });

  it('progress and other events settle nothing', () => {
    const log = new SettledLog();
    for (const type of ['progress', 'job_started', 'stage_started', 'download-progress', 'benchmark_progress']) {
      expect(log.note(asked(), { type, data: { job_id: 'job-1', model_id: 'span_photo_x4' } }), type).toEqual([]);
    }
    expect(log.mark()).toBe(0);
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
