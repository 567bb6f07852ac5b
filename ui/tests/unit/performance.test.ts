import { afterEach, describe, expect, it } from 'vitest';
import { AppState } from '../../src/lib/appState.svelte';
import {
  benchmarkBlocker,
  benchmarkHistory,
  defaultBenchmarkDevice,
  heroTexts,
  historyBarPercent,
  primaryButtonDisabled,
  primaryButtonLabel,
  referenceBarPercent,
  studioRenders,
  type BenchmarkDeviceResult,
  type PrimaryButtonState,
  type BenchmarkResult,
} from '../../src/lib/performance/benchmark';
import { PerformanceDialog } from '../../src/lib/performance/performanceDialog.svelte';
import { StudioProgress } from '../../src/lib/performance/renderStudio';
import type { AppSnapshot, CatalogModel, DeviceInfo } from '../../src/lib/types';
import { fakeBridge } from '../fixtures/bridge';
import { snapshot } from '../fixtures/snapshots';

const span = (over: Partial<CatalogModel> = {}): CatalogModel => ({
  model_id: 'span_photo_x4',
  name: 'SPAN',
  architecture: 'SPAN',
  native_scale: 4,
  purposes: ['photo'],
  installed: true,
  automated_download_allowed: true,
  terms_acceptance_required: false,
  ...over,
});

function state(runtime: Partial<AppSnapshot['runtime']>, models: CatalogModel[] = [span()]): AppSnapshot {
  const base = snapshot();
  return {
    ...base,
    catalog: { ...base.catalog, models },
    runtime: { ...base.runtime, worker: 'ready', active_job_id: '', download_model_id: '', ...runtime },
  };
}

const device = (id: string): DeviceInfo => ({ id, type: id, name: id, total_memory: 0, free_memory: 0, supports_fp16: false });

describe('benchmark panel rules', () => {
  it('names the first blocker that applies', () => {
    const cases: Array<[string, AppSnapshot, string]> = [
      ['engine first', state({ worker: 'starting', active_job_id: 'job-1', download_model_id: 'x' }, []), 'Waiting for the inference engine to become ready.'],
      ['a job', state({ active_job_id: 'job-1', download_model_id: 'x' }), 'Finish or cancel the current work before benchmarking.'],
      ['a running benchmark is no blocker', state({ active_job_id: 'benchmark-1' }), ''],
      ['a download', state({ download_model_id: 'x' }, []), 'Wait for the current model download to finish before benchmarking.'],
      ['no model', state({}, []), 'The benchmark model is unavailable in this catalog.'],
      ['terms', state({}, [span({ installed: false, terms_acceptance_required: true })]), 'Import the SPAN Quick model before benchmarking.'],
      ['no automatic download', state({}, [span({ installed: false, automated_download_allowed: false })]), 'Import the SPAN Quick model before benchmarking.'],
      ['downloadable', state({}, [span({ installed: false })]), ''],
      [
        'not obtainable in this build',
        state({}, [span({ installed: false, unavailable_reason: 'this build has no published checksum for s.pth' })]),
        'Benchmarking needs SPAN Quick, which this build cannot download: this build has no published checksum for s.pth.',
      ],
      ['installed', state({}), ''],
      ['installed though not obtainable', state({}, [span({ unavailable_reason: 'this build has no published checksum for s.pth' })]), ''],
    ];
    for (const [name, s, expected] of cases) expect(benchmarkBlocker(s), name).toBe(expected);
  });

  it('labels and enables the primary button by state', () => {
    const base: PrimaryButtonState = { cancelInProgress: false, running: false, runState: 'idle', downloadProgress: 41.6, modelInstalled: true, modelDownloadable: true };
    const cases: Array<[Partial<PrimaryButtonState>, string, string, boolean]> = [
      [{ cancelInProgress: true, running: true }, '', 'Cancelling…', true],
      [{ running: true }, 'Waiting for the inference engine to become ready.', 'Cancel Benchmark', false],
      [{ runState: 'downloading' }, '', 'Downloading SPAN · 42%', true],
      [{ runState: 'starting' }, '', 'Starting benchmark…', true],
      [{}, '', 'Run Benchmark', false],
      [{}, 'blocked', 'Run Benchmark', true],
      [{ modelInstalled: false }, '', 'Download & run benchmark', false],
      [{ modelInstalled: false, modelDownloadable: false }, 'not obtainable', 'Run Benchmark', true],
    ];
    for (const [over, blocker, label, disabled] of cases) {
      const s = { ...base, ...over };
      expect(primaryButtonLabel(s)).toBe(label);
      expect(primaryButtonDisabled(s, blocker), label).toBe(disabled);
    }
  });

  it('preselects the first device that is not the processor', () => {
    expect(defaultBenchmarkDevice([device('cpu'), device('cuda:0'), device('cuda:1')])).toBe('cuda:0');
    expect(defaultBenchmarkDevice([device('cpu')])).toBe('cpu');
    expect(defaultBenchmarkDevice([])).toBe('cpu');
  });

  it('keeps the reference and history bars within their bounds', () => {
    expect([2.4, 1, 0.05, 0].map(referenceBarPercent)).toEqual([100, 50, 4, 4]);
    const history = [{ score: 10 }, { score: 0.2 }] as BenchmarkDeviceResult[];
    expect(history.map((h) => historyBarPercent(h.score, history))).toEqual([100, 5]);
    // Below 1 MP/s the highest score still counts as 1.
    const slow = [{ score: 0.5 }] as BenchmarkDeviceResult[];
    expect(historyBarPercent(0.5, slow)).toBe(50);
  });
});

describe('benchmark results', () => {
  const entry = (device: string, score: number): BenchmarkDeviceResult => ({
    device,
    device_type: device === 'cpu' ? 'cpu' : 'cuda',
    device_name: device,
    thermal_state: 'nominal',
    stable: true,
    cv_percent: 1,
    score,
    scenes: [{ scene_id: 's1-classroom', megapixels_per_second: 1, median_ms: 5, iterations: 3, preview: { output_data_url: 'x' } }],
  });
  const result = (over: Partial<BenchmarkResult>): BenchmarkResult =>
    ({ workload_version: 'quellora-benchmark-v2.1', device_results: [entry('cuda:0', 4)], device_history: [], stable: true, ...over }) as BenchmarkResult;

  it('prefers the kept history over this run', () => {
    const history = [entry('cpu', 1), entry('cuda:0', 4)];
    expect(benchmarkHistory(result({ device_history: history }))).toBe(history);
    expect(benchmarkHistory(result({})).map((h) => h.device)).toEqual(['cuda:0']);
    expect(benchmarkHistory(null)).toEqual([]);
  });

  it('words the hero by stability and the scores present', () => {
    expect(heroTexts(result({ system_score: 3.456, cv_percent: 2 }))).toMatchObject({
      label: 'Latest GPU score', pill: '● Stable result', value: '3.46', caption: 'Higher is faster · GPU score across all three scenes',
    });
    expect(heroTexts(result({ device_results: [entry('cpu', 1)] }))).toMatchObject({ label: 'Latest CPU score', value: '0.00' });
    expect(heroTexts(result({ stable: false, cv_percent: null }))).toMatchObject({ pill: '● Consistency unmeasured', value: null, unit: 'Consistency unmeasured' });
    expect(heroTexts(result({ stable: false, cv_percent: 9 }))).toMatchObject({ pill: '● Unstable result', unit: 'Run varied too much' });
  });

  it('shows live renders, nothing while a run waits, else the saved previews', () => {
    const saved = result({});
    expect(studioRenders([{ id: 'live' }], false, saved)).toEqual([{ id: 'live' }]);
    expect(studioRenders([], true, saved)).toEqual([]);
    expect(studioRenders([], false, saved)).toEqual([{ output_data_url: 'x' }]);
  });

  it('follows one tile stream and restarts on another scene or a reset', () => {
    const progress = new StudioProgress();
    const tile = (over: Record<string, unknown>) => ({
      job_id: 'benchmark-1', device: 'cuda:0', scene_id: 's1-classroom', phase: 'started',
      output_x: 0, output_y: 0, output_width: 480, output_height: 320, image_width: 960, image_height: 640,
      total_tiles: 4, completed_tiles: 0, ...over,
    });
    expect(progress.receive(tile({})).restarted).toBe(true);
    expect(progress.activeTile).toEqual({ x: 0, y: 0, width: 50, height: 50 });
    expect(progress.sceneLabel).toBe('Compute');
    expect(progress.deviceLabel).toBe('CUDA:0');
    expect(progress.receive(tile({ phase: 'completed', completed_tiles: 1 })).restarted).toBe(false);
    expect(progress.activeTile).toBeNull();
    expect(progress.completed).toBe(1);
    expect(progress.receive(tile({ completed_tiles: 0 })).restarted).toBe(false);
    expect(progress.completed).toBe(1);
    const generation = progress.generation;
    expect(progress.receive(tile({ scene_id: 's2-gallery' })).restarted).toBe(true);
    expect([progress.generation, progress.completed, progress.sceneLabel]).toEqual([generation + 1, 0, 'Tiled processing']);
    expect(progress.receive(tile({ scene_id: 's2-gallery', phase: 'reset' })).restarted).toBe(true);
  });
});

describe('starting a benchmark', () => {
  afterEach(() => {
    delete window.__QUELLORA__;
  });

  // The download's answer is held until the test releases it, so "Cancel download" can come first.
  it.each([
    ['a download the user cancelled ends quietly', 'download cancelled', true, ''],
    // The download had finished natively before the press reached it: the refusal is the start's own.
    ['a refused start after a late cancel press is reported', null, true, 'Benchmark could not start: the inference engine is busy'],
    ['a failed download is reported', 'network error: timed out', false, 'Benchmark could not start: network error: timed out'],
  ])('%s', async (_name, downloadFailure, pressCancel, shown) => {
    let finishDownload: () => void = () => {};
    window.__QUELLORA__ = fakeBridge((command) => {
      if (command === 'download_model') {
        return new Promise((resolve, reject) => (finishDownload = () => (downloadFailure ? reject(downloadFailure) : resolve(null))));
      }
      if (command === 'start_benchmark') return Promise.reject('the inference engine is busy');
      return Promise.resolve(null);
    });
    const app = new AppState();
    app.snapshot = state({}, [span({ installed: false })]);
    const dialog = new PerformanceDialog(app);
    const run = dialog.run();
    expect(dialog.runState).toBe('downloading');
    if (pressCancel) dialog.cancelDownload();
    finishDownload();
    await run;
    expect(dialog.error).toBe(shown);
    expect(dialog.runState).toBe('idle');
  });
});
