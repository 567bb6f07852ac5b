import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkerMessageRouter, type PreviewHooks } from '../../src/lib/workerMessages.svelte';
import type { AppSnapshot, MediaItem } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';

function setup(options: { cancelling?: boolean; selected?: MediaItem | null; activeMedia?: string | null } = {}) {
  let current: AppSnapshot = snapshot({ jobs: [job('A', 'a', { status: 'running' })] });
  current.runtime = { ...current.runtime, active_job_id: 'A' };
  const refresh = vi.fn();
  const preview: PreviewHooks = {
    queueProgressiveTile: vi.fn(),
    queueVideoSource: vi.fn(),
    resetProgressivePreview: vi.fn(),
    resetView: vi.fn(),
    allowPreviewRetry: vi.fn(),
  };
  const router = new WorkerMessageRouter({
    getSnapshot: () => current,
    setSnapshot: (s) => (current = s),
    cancelInProgress: () => options.cancelling ?? false,
    activeMediaId: () => options.activeMedia ?? null,
    selectedMedia: () => options.selected ?? null,
    scheduleRefresh: refresh,
    preview,
  });
  return {
    router,
    preview,
    refresh,
    state: () => current,
    setActiveJob: (id: string) => (current = { ...current, runtime: { ...current.runtime, active_job_id: id } }),
  };
}

describe('handleWorkerMessage', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('applies three progress messages 30 ms apart once, 100 ms after the first', () => {
    const t = setup();
    for (const percentage of [10, 20, 30]) {
      t.router.handleWorkerMessage({ type: 'progress', data: { job_id: 'A', percentage } });
      vi.advanceTimersByTime(30);
    }
    expect(t.state().runtime.progress).toBe(0);
    vi.advanceTimersByTime(10);
    expect(t.state().runtime.progress).toBe(30);
  });

  it('drops a pending message of a job that is no longer active when the timer fires', () => {
    const t = setup();
    t.router.handleWorkerMessage({ type: 'progress', data: { job_id: 'A', percentage: 50 } });
    t.setActiveJob('B');
    vi.advanceTimersByTime(100);
    expect(t.state().runtime.progress).toBe(0);
  });

  it('lets a final message discard the pending progress', () => {
    const t = setup();
    t.router.handleWorkerMessage({ type: 'progress', data: { job_id: 'A', percentage: 50 } });
    t.router.handleWorkerMessage({ type: 'job_completed', data: { job_id: 'A', output_path: '/o.png' } });
    vi.advanceTimersByTime(200);
    expect(t.state().runtime.progress).toBe(100);
    expect(t.refresh).toHaveBeenCalledTimes(1);
    expect(t.preview.resetProgressivePreview).toHaveBeenCalledWith('');
  });

  it('ignores high-rate messages while a cancel is in progress but applies the final one', () => {
    const t = setup({ cancelling: true });
    t.router.handleWorkerMessage({ type: 'progress', data: { percentage: 50 } });
    t.router.handleWorkerMessage({ type: 'tile_update', data: {} });
    t.router.handleWorkerMessage({ type: 'live_preview_frame', data: { job_id: 'A', sequence: 1, preview_kind: 'tile' } });
    vi.advanceTimersByTime(200);
    expect(t.state().runtime.progress).toBe(0);
    expect(t.preview.queueProgressiveTile).not.toHaveBeenCalled();
    t.router.handleWorkerMessage({ type: 'job_cancelled', data: { job_id: 'A' } });
    expect(t.state().runtime.status_title).toBe('Cancelled');
  });

  it('accepts live frames only in rising sequence, and again from 1 after a new job', () => {
    const t = setup();
    const frame = (sequence: number, job = 'A') =>
      t.router.handleWorkerMessage({ type: 'live_preview_frame', data: { job_id: job, sequence, preview_kind: 'tile' } });
    frame(5);
    frame(3);
    frame(6);
    expect(vi.mocked(t.preview.queueProgressiveTile).mock.calls.map(([m]) => (m.data as { sequence: number }).sequence)).toEqual([5, 6]);
    expect(vi.mocked(t.preview.queueProgressiveTile).mock.calls[0][0]).toMatchObject({ type: 'tile_update', data: { phase: 'completed' } });
    t.router.handleWorkerMessage({ type: 'job_started', data: { job_id: 'B' } });
    frame(1, 'B');
    expect(t.preview.queueProgressiveTile).toHaveBeenCalledTimes(3);
  });

  it('a late start of a job that already ended keeps the next job\'s preview and progress', () => {
    const t = setup();
    t.router.handleWorkerMessage({ type: 'job_failed', data: { job_id: 'A', error_message: 'engine crashed' } });
    t.router.handleWorkerMessage({ type: 'job_started', data: { job_id: 'B' } });
    t.router.handleWorkerMessage({ type: 'progress', data: { job_id: 'B', percentage: 30 } });
    vi.mocked(t.preview.resetProgressivePreview).mockClear();
    t.router.handleWorkerMessage({ type: 'job_started', data: { job_id: 'A' } });
    vi.advanceTimersByTime(100);
    expect(t.preview.resetProgressivePreview).not.toHaveBeenCalled();
    expect([t.state().runtime.active_job_id, t.state().runtime.progress]).toEqual(['B', 30]);
  });

  it('ignores tiles while another item than the running one is selected', () => {
    const t = setup({ activeMedia: 'm1', selected: media('m2') });
    t.router.handleWorkerMessage({ type: 'tile_update', data: {} });
    expect(t.preview.queueProgressiveTile).not.toHaveBeenCalled();
  });

  it('keeps one benchmark render per device and scene, JPEG data only', () => {
    const t = setup();
    const render = (tag: string, url = 'data:image/jpeg;base64,') => ({
      type: 'benchmark_preview',
      data: { job_id: 'A', render: { device: 'cpu', scene_id: 's1', input_data_url: url + tag, output_data_url: url + tag } },
    });
    t.router.handleWorkerMessage(render('1'));
    t.router.handleWorkerMessage(render('2'));
    t.router.handleWorkerMessage(render('3', 'data:image/png;base64,'));
    expect(t.router.benchmarkRenders.map((r) => r.input_data_url)).toEqual(['data:image/jpeg;base64,2']);
  });

  it('applies download progress at once and sets the preview warning', () => {
    const t = setup();
    t.router.handleWorkerMessage({ type: 'download-progress', data: { model_id: 'hat', progress: 12 } });
    expect(t.state().runtime.download_progress).toBe(12);
    t.router.handleWorkerMessage({ type: 'live_preview_warning', data: {} });
    expect(t.router.previewWarning).toBe('A sampled enhanced preview could not be displayed.');
  });
});
