// A fast batch over a large library, replayed into the page's real subscriptions: the events of
// 120 jobs (job and stage messages each followed by "state-changed", progress, tiles and live
// previews) arrive in the shell's small batches while the native state moves on. Reloads must stay
// few and never overlap, one must follow the burst, and the page must end on the native state.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from '../../src/lib/appState.svelte';
import { REFRESH_MAX_WAIT_MS } from '../../src/lib/snapshotRefresh';
import type { AppSnapshot, WorkerEnvelope } from '../../src/lib/types';
import { slowReloadBridge } from '../fixtures/bridge';
import { job, media, snapshot } from '../fixtures/snapshots';

const LIBRARY = 2000;
const JOBS = 120;
const JOB_MS = 50;
const TILES = 6;
const FLUSH_MS = 4;
const RELOAD_MS = 30;
const THUMBNAIL = `data:image/jpeg;base64,${'A'.repeat(600)}`;
const TILE_JPEG = 'B'.repeat(3000);

type Step = { at: number; event: 'state-changed' | 'worker-message'; message?: WorkerEnvelope; native?: (s: AppSnapshot) => void };

function nativeLibrary(): AppSnapshot {
  const items = Array.from({ length: LIBRARY }, (_, i) => media(`m${i}`, { preview_data_url: THUMBNAIL, selected: i === 0 }));
  // Newest job first, as the native side lists them.
  const jobs = items.slice(0, JOBS).map((item, i) => job(`j${i}`, item.id)).reverse();
  return snapshot({ media: items, jobs });
}

const setJob = (id: string, changes: object) => (s: AppSnapshot) => {
  s.jobs = s.jobs.map((j) => (j.id === id ? { ...j, ...changes } : j));
};
const setRuntime = (changes: object) => (s: AppSnapshot) => {
  s.runtime = { ...s.runtime, ...changes };
};

/** The events of the batch, with the native change each one reports. */
function burst(): Step[] {
  const steps: Step[] = [];
  for (let i = 0; i < JOBS; i += 1) {
    const id = `j${i}`;
    const t0 = i * JOB_MS;
    const at = (fraction: number) => t0 + fraction * JOB_MS;
    const worker = (fraction: number, type: string, data: object, native?: Step['native'], changed = true) => {
      steps.push({ at: at(fraction), event: 'worker-message', message: { type, data: { job_id: id, ...data } }, native });
      if (changed) steps.push({ at: at(fraction), event: 'state-changed' });
    };
    worker(0, 'job_started', {}, (s) => {
      setJob(id, { status: 'running' })(s);
      setRuntime({ active_job_id: id, status_title: 'Processing' })(s);
    });
    worker(0.05, 'stage_started', { stage_kind: 'upscale', stage_index: 0, stage_count: 1 });
    for (let tile = 0; tile < TILES; tile += 1) {
      const f = 0.1 + (0.7 * tile) / TILES;
      const rect = { output_x: tile * 32, output_y: 0, output_width: 32, output_height: 32, image_width: 192, image_height: 128 };
      worker(f, 'tile_update', { phase: 'started', ...rect }, undefined, false);
      worker(f + 0.02, 'tile_update', { phase: 'completed', jpeg_base64: TILE_JPEG, ...rect }, undefined, false);
      worker(f + 0.03, 'progress', { percentage: ((tile + 1) / TILES) * 100, completed_tiles: tile + 1, total_tiles: TILES }, undefined, false);
      worker(f + 0.04, 'live_preview_frame', { preview_kind: 'tile', sequence: tile + 1, jpeg_base64: TILE_JPEG, ...rect }, undefined, false);
    }
    worker(0.85, 'stage_completed', { stage_kind: 'upscale' });
    const output = `/out/m${i}.png`;
    worker(0.9, 'job_completed', { output_path: output }, (s) => {
      setJob(id, { status: 'completed', progress: 100, output_path: output })(s);
      setRuntime({ active_job_id: '', status_title: 'Complete', last_output_path: output })(s);
    });
    worker(0.95, 'preview_ready', { path: output, jpeg_base64: TILE_JPEG }, setRuntime({ last_output_preview_data_url: THUMBNAIL }));
  }
  return steps;
}

describe('a burst of batch events over a 2,000-item library', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete window.__QUELLORA__;
    vi.useRealTimers();
  });

  it('keeps reloads bounded and apart, reloads after the burst, and ends on the native state', async () => {
    let native = nativeLibrary();
    const { bridge, reloads, overlap, emit } = slowReloadBridge(() => native, RELOAD_MS);
    window.__QUELLORA__ = bridge;
    const app = new AppState();
    await app.start();
    expect(app.media).toHaveLength(LIBRARY);

    const steps = burst();
    expect(steps.length).toBeGreaterThan(3000);
    const begin = Date.now();
    // The shell hands events over in small batches, each after the native change it reports.
    for (let from = 0; from < steps.length; ) {
      const batchEnd = steps[from].at + FLUSH_MS;
      await vi.advanceTimersByTimeAsync(Math.max(0, begin + batchEnd - Date.now()));
      for (; from < steps.length && steps[from].at < batchEnd; from += 1) {
        const step = steps[from];
        if (step.native) {
          native = { ...native };
          step.native(native);
        }
        emit(step.event, step.message ?? null);
      }
    }
    const lastEvent = Date.now();
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_WAIT_MS + 2 * RELOAD_MS);

    const duration = lastEvent - begin;
    expect(overlap.max).toBe(1);
    // At most one reload per waiting period, plus the final one; and a steady stream does not
    // postpone them all to its end.
    expect(reloads.length).toBeLessThanOrEqual(Math.ceil(duration / REFRESH_MAX_WAIT_MS) + 2);
    expect(reloads.filter((r) => r.start < lastEvent).length).toBeGreaterThanOrEqual(Math.floor(duration / (REFRESH_MAX_WAIT_MS + RELOAD_MS)));
    expect(reloads.at(-1)!.start).toBeGreaterThan(lastEvent);
    expect(app.snapshot).toEqual(native);
    expect(app.jobs.every((j) => j.status === 'completed')).toBe(true);
    app.destroy();
  }, 60_000);
});
