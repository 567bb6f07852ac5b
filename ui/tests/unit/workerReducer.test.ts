import { describe, expect, it } from 'vitest';
import { applyWorkerMessage } from '../../src/lib/workerReducer';
import type { AppSnapshot, JsonValue } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

function base(): AppSnapshot {
  const s = snapshot({
    media: [media('a', { path: '/m/a.mov', kind: 'video', probe_status: 'pending', probe_stage: 'opening', probe_started_at: 5 })],
    jobs: [job('job-1', 'a', { status: 'running' })],
  });
  s.runtime = { ...s.runtime, active_job_id: 'job-1', estimated_remaining_seconds: 0 };
  return deepFreeze(s);
}

const apply = (type: string, data: JsonValue, start: AppSnapshot = base()) =>
  applyWorkerMessage(start, deepFreeze({ type, data }), 1234);

describe('a probe answer leaves the picture in the event', () => {
  // A row holds the address of its stored preview, never the picture: with real photos every row
  // carrying its picture made the page hold hundreds of megabytes.
  it.each<[string, string, string, RegExp]>([
    ['a row without a picture gets a fresh live address', '', 'AAA', /^\/media-preview\/a\?live=\d+$/],
    ['a row with an address keeps it until the next snapshot', '/media-preview/a?v=7', 'AAA', /^\/media-preview\/a\?v=7$/],
    ['an answer without a picture clears it', '/media-preview/a?v=7', '', /^$/],
  ])('%s', (_, before, jpeg, expected) => {
    const start = deepFreeze(snapshot({ media: [media('a', { path: '/m/a.jpg', preview_data_url: before })] }));
    const next = applyWorkerMessage(start, deepFreeze({ type: 'media_info', data: { media_path: '/m/a.jpg', jpeg_base64: jpeg } }), 1);
    expect(next.media[0].preview_data_url).toMatch(expected);
  });

  it('two answers for pictureless rows never share an address', () => {
    const start = deepFreeze(snapshot({ media: [media('a', { path: '/m/a.jpg' })] }));
    const answer = deepFreeze({ type: 'media_info', data: { media_path: '/m/a.jpg', jpeg_base64: 'AAA' } });
    expect(applyWorkerMessage(start, answer, 1).media[0].preview_data_url).not.toBe(
      applyWorkerMessage(start, answer, 2).media[0].preview_data_url,
    );
  });
});

describe('applyWorkerMessage over one message of each type', () => {
  it.each<[string, JsonValue, (s: AppSnapshot) => unknown, unknown]>([
    ['worker_ready', null, (s) => [s.runtime.worker, s.runtime.status_title], ['negotiating', 'Checking engine']],
    ['engine_info', { features: ['face_aware'] }, (s) => [s.engine, s.runtime.worker], [{ features: ['face_aware'] }, 'ready']],
    ['capabilities_info', { devices: [] }, (s) => s.capabilities, { devices: [] }],
    [
      'media_info',
      { media_path: '/m/a.mov', width: 1920, height: 1080, duration_seconds: 95.4, hdr_format: 'DV', jpeg_base64: 'AAA' },
      (s) => {
        const m = s.media[0];
        return [m.width, m.height, m.duration_seconds, m.hdr_format, m.preview_data_url, m.probe_status, m.probe_stage, m.probe_started_at];
      },
      [1920, 1080, 95.4, '', expect.stringMatching(/^\/media-preview\/a\?live=\d+$/), 'ready', undefined, undefined],
    ],
    ['media_info', { media_path: '/elsewhere' }, (s) => s.media[0].probe_status, 'pending'],
    ['media_probe_progress', { media_path: '/m/a.mov', stage: 'decoding' }, (s) => [s.media[0].probe_stage, s.media[0].probe_started_at], ['decoding', 5]],
    ['media_probe_failed', { media_path: '/m/a.mov' }, (s) => [s.media[0].probe_status, s.media[0].error], ['failed', 'The media could not be opened.']],
    ['job_started', { job_id: 'job-2' }, (s) => [s.runtime.active_job_id, s.runtime.status_title, s.runtime.throughput_unit], ['job-2', 'Processing', 'tiles/s']],
    ['stage_started', { stage_kind: 'face_restore', stage_index: 1, stage_count: 3 }, (s) => [s.runtime.status_title, s.runtime.status_detail], ['Restoring faces · stage 2/3', 'Preparing model.']],
    ['stage_started', { stage_kind: 'mystery' }, (s) => s.runtime.status_title, 'Processing · stage 1/1'],
    ['stage_completed', { stage_kind: 'face_restore' }, (s) => s.runtime.status_detail, 'face restore stage complete.'],
    [
      'progress',
      { unit: 'steps', completed_tiles: 12, total_tiles: 40, estimated_remaining_seconds: 30, elapsed_seconds: 6, percentage: 30 },
      (s) => [s.runtime.status_title, s.runtime.status_detail, s.runtime.throughput, s.runtime.throughput_unit, s.runtime.progress],
      ['Editing', '12 of 40 steps · ETA 30s', 2, 'steps/s', 30],
    ],
    [
      'video_tile_progress',
      { frame_index: 4, completed_tiles: 3, total_tiles: 12 },
      (s) => [s.runtime.progress, s.runtime.status_detail],
      [0, 'Frame 5 of ? · Tile 3 / 12 · Finishing frame'],
    ],
    ['video_memory', { job_id: 'job-1', gpu_sample_available: true, device_free_memory: 7 }, (s) => [s.runtime.video_memory, s.runtime.device_free_memory], [{ job_id: 'job-1', gpu_sample_available: true, device_free_memory: 7 }, 7]],
    ['video_memory', { job_id: 'other', device_free_memory: 7 }, (s) => s.runtime.video_memory, null],
    ['video_stage_progress', { job_id: 'job-1', stage: 'saving', total: 4 }, (s) => [s.runtime.status_title, s.runtime.status_detail], ['Saving video', 'Finalizing video timing and audio…']],
    [
      'video_stage_progress',
      { job_id: 'job-1', stage: 'enhancing', completed: 2, total: 4, frame_index: 9, total_frames: 100, frames_processed: 25, estimated_remaining_seconds: 90 },
      (s) => [s.runtime.status_title, s.runtime.status_detail, s.runtime.progress],
      ['Enhancing clip', '2 / 4 · From frame 10 of 100 · ETA ≈ 1:30', 25],
    ],
    ['video_frame_started', { frame_index: 0, total_frames: 0 }, (s) => s.runtime.status_detail, 'Frame 1 of ? · ETA: measuring first tile…'],
    [
      'video_frame_completed',
      { frames_processed: 10, total_frames: 40, elapsed_seconds: 5, estimated_remaining_seconds: 15, jpeg_base64: 'BB' },
      (s) => [s.runtime.progress, s.runtime.status_detail, s.runtime.throughput, s.runtime.result_preview_data_url],
      [25, 'Frame 10 of 40 · ETA 15s', 2, 'data:image/jpeg;base64,BB'],
    ],
    ['live_preview_frame', { job_id: 'job-1' }, (s) => s.runtime, base().runtime],
    ['benchmark_started', { job_id: 'benchmark-1', warmup_count: 1, measured_frame_count: 8 }, (s) => s.runtime.status_detail, 'Warming up 1 iteration · then measuring 8 frames'],
    ['benchmark_progress', { stage: 'cpu:s1', completed_frames: 2, total_frames: 5 }, (s) => s.runtime.status_detail, 'Phase cpu · s1 · 2 of 5'],
    ['benchmark_stage_progress', { stage: 'cpu:s1', completed_units: 2, total_units: 6 }, (s) => s.runtime.status_detail, 'cpu · s1 · iteration 2 of 6'],
    ['benchmark_stage_completed', { stage: 'cpu:s1' }, (s) => s.runtime.status_detail, 'cpu · s1 · completed'],
    ['benchmark_completed', { result: { workload_version: 'v1' } }, (s) => [s.runtime.status_detail, s.runtime.active_job_id], ['Score — · local result saved', '']],
    [
      'benchmark_completed',
      { result: { workload_version: 'quellora-benchmark-v2', stable: true, cv_percent: 1.25, system_score: 3.456, device_results: [{ device: 'cpu' }] } },
      (s) => [s.runtime.status_detail, s.runtime.throughput, s.latest_benchmark?.device_history],
      ['GPU score 3.46 output MP/s · stable (1.3% spread)', 3.456, [{ device: 'cpu' }]],
    ],
    ['benchmark_cancelled', {}, (s) => s.runtime.status_title, 'Benchmark cancelled'],
    ['benchmark_failed', {}, (s) => s.runtime.status_detail, 'The benchmark could not finish.'],
    ['job_completed', { job_id: 'job-1', output_path: '/out/a.png', inference_seconds: 4, elapsed_seconds: 6 }, (s) => [s.runtime.active_job_id, s.runtime.progress, s.runtime.last_output_path, s.runtime.elapsed_seconds], ['', 100, '/out/a.png', 6]],
    ['job_cancelled', { job_id: 'job-1' }, (s) => [s.runtime.status_title, s.runtime.status_detail], ['Cancelled', 'Temporary output was cleaned up.']],
    ['job_failed', { job_id: 'job-1' }, (s) => [s.runtime.status_title, s.runtime.status_detail], ['Could not finish', '0 of 1 written; 1 could not be processed: a.jpg']],
    ['engine_status', { job_id: 'job-1', message: 'Warming up' }, (s) => s.runtime.status_detail, 'Warming up'],
    ['warning', null, (s) => s.runtime.status_detail, 'The engine reported a warning.'],
    ['protocol_error', {}, (s) => [s.runtime.worker, s.runtime.status_title], ['failed', 'Engine incompatible']],
    ['download-started', { model_id: 'hat' }, (s) => [s.runtime.download_model_id, s.runtime.download_progress], ['hat', 0]],
    ['download-progress', { model_id: 'hat', progress: 42 }, (s) => s.runtime.download_progress, 42],
    ['download-cancelled', { model_id: 'hat' }, (s) => s.runtime.download_model_id, ''],
  ])('%s %j', (type, data, read, expected) => {
    expect(read(apply(type, data))).toEqual(expected);
  });

  it('copies only the runtime status and the item a message changes; tile updates return the input', () => {
    const start = deepFreeze(snapshot({ media: [media('a', { path: '/m/a.png' }), media('b', { path: '/m/b.png' })] }));
    for (const type of ['progress', 'job_started', 'preview_ready']) {
      const next = apply(type, { percentage: 5 }, start);
      expect(next, type).not.toBe(start);
      expect(next.runtime, type).not.toBe(start.runtime);
      expect(next.media, type).toBe(start.media);
      expect(next.jobs, type).toBe(start.jobs);
      expect(next.settings, type).toBe(start.settings);
    }
    const probed = apply('media_info', { media_path: '/m/b.png', width: 7 }, start);
    expect(probed.media).not.toBe(start.media);
    expect(probed.media[0]).toBe(start.media[0]);
    expect(probed.media[1].width).toBe(7);
    expect(start.media[1].width).toBe(4000);
    expect(apply('media_info', { media_path: '/m/none.png' }, start).media).toBe(start.media);
    expect(apply('tile_update', {}, start)).toBe(start);
  });

  it('keeps the device history of the same workload and replaces re-measured devices', () => {
    const start = structuredClone(base());
    start.latest_benchmark = {
      workload_version: 'quellora-benchmark-v2',
      device_history: [{ device: 'cpu', score: 1 }, { device: 'cuda', score: 2 }],
      device_results: [],
    };
    const next = apply('benchmark_completed', {
      result: { workload_version: 'quellora-benchmark-v2', device_results: [{ device: 'cpu', score: 3 }] },
    }, deepFreeze(start));
    expect(next.latest_benchmark?.device_history).toEqual([{ device: 'cuda', score: 2 }, { device: 'cpu', score: 3 }]);
    expect(next.runtime.status_detail).toBe('Measurements saved. Too few repetitions to assess consistency on this device.');
  });
});

describe('messages of a job whose end the page already holds change nothing', () => {
  // A reload can answer with a job's end before the job's own start and progress messages arrive.
  function ended(known: 'job list' | 'run tally'): AppSnapshot {
    const s = snapshot({
      media: [media('a', { path: '/m/a.mov', kind: 'video' })],
      jobs: known === 'job list' ? [job('job-1', 'a', { status: 'failed', error: 'engine crashed' })] : [],
    });
    s.runtime = {
      ...s.runtime,
      active_job_id: '',
      status_title: 'Could not finish',
      status_detail: '0 of 1 written; 1 could not be processed: a.jpg: engine crashed',
      progress: 0,
      run: { written: 0, failed: 1, first_failed_name: 'a.jpg', first_failure: 'engine crashed', last_job_id: 'job-1', ended: true },
    };
    return deepFreeze(s);
  }
  const stale: Array<[string, JsonValue]> = [
    ['job_started', { job_id: 'job-1' }],
    ['stage_started', { job_id: 'job-1', stage_kind: 'upscale', stage_index: 0, stage_count: 2 }],
    ['stage_completed', { job_id: 'job-1', stage_kind: 'upscale' }],
    ['progress', { job_id: 'job-1', percentage: 40, completed_tiles: 4, total_tiles: 10 }],
    ['video_tile_progress', { job_id: 'job-1', frame_index: 2, completed_tiles: 1, total_tiles: 4, total_frames: 10 }],
    ['video_stage_progress', { job_id: 'job-1', stage: 'enhancing', total_frames: 10, frames_processed: 5 }],
    ['video_frame_started', { job_id: 'job-1', frame_index: 3 }],
    ['video_frame_completed', { job_id: 'job-1', frames_processed: 4, total_frames: 10, elapsed_seconds: 2 }],
    ['video_memory', { job_id: 'job-1', gpu_sample_available: true, device_free_memory: 7 }],
    ['engine_status', { job_id: 'job-1', message: 'Loading model' }],
  ];

  it.each(['job list', 'run tally'] as const)('when the %s holds the end', (known) => {
    const start = ended(known);
    for (const [type, data] of stale) expect(apply(type, data, start), type).toBe(start);
  });

  it('a late start leaves the run end in place, and the final message that follows changes nothing either', () => {
    const start = ended('job list');
    const afterStart = apply('job_started', { job_id: 'job-1' }, start);
    const afterFailure = apply('job_failed', { job_id: 'job-1', error_message: 'engine crashed' }, afterStart);
    expect([afterFailure.runtime.active_job_id, afterFailure.runtime.status_title]).toEqual(['', 'Could not finish']);
  });

  it('a start of the next job still applies', () => {
    const next = apply('job_started', { job_id: 'job-2' }, ended('job list'));
    expect([next.runtime.active_job_id, next.runtime.status_title]).toEqual(['job-2', 'Processing']);
  });
});
