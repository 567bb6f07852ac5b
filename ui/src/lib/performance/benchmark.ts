// The benchmark panel's pure pieces: which device a run uses, why a run cannot start, the button
// label, the result's texts and bars, and the rows of the hardware table.
import { formatBytes, formatDuration } from '../format';
import { unobtainableReason } from '../modelHelpers';
import type { AppSnapshot, CatalogModel, DeviceInfo, JsonObject } from '../types';

export const BENCHMARK_MODEL_ID = 'span_photo_x4';
export const BENCHMARK_JOB_PREFIX = 'benchmark-';

export type BenchmarkRunState = 'idle' | 'downloading' | 'starting';

export interface BenchmarkScene {
  scene_id: string;
  megapixels_per_second: number;
  median_ms: number;
  iterations: number;
  encode_ms?: number | null;
  preview?: JsonObject | null;
}

export interface BenchmarkDeviceResult {
  device: string;
  device_type: string;
  device_name: string;
  thermal_state: string;
  stable: boolean;
  cv_percent?: number | null;
  score: number;
  completed_at_unix?: number | null;
  scenes: BenchmarkScene[];
}

export interface BenchmarkResult {
  workload_version: string;
  device: string;
  model_name: string;
  score: number;
  median_inference_ms: number;
  p95_inference_ms: number;
  end_to_end_fps: number;
  processed_megapixels_per_second: number;
  total_elapsed_seconds: number;
  result_elapsed_seconds?: number;
  peak_memory_bytes?: number | null;
  device_results: BenchmarkDeviceResult[];
  device_history: BenchmarkDeviceResult[];
  system_score?: number | null;
  cpu_score?: number | null;
  stable: boolean;
  cv_percent?: number | null;
  reference_label?: string | null;
  reference_ratio?: number | null;
}

type Snapshot = Pick<AppSnapshot, 'runtime' | 'catalog' | 'latest_benchmark' | 'capabilities'>;

const present = (value: number | null | undefined): value is number => typeof value === 'number';

export const benchmarkRunning = (snapshot: Pick<AppSnapshot, 'runtime'>): boolean =>
  snapshot.runtime.active_job_id.startsWith(BENCHMARK_JOB_PREFIX);

export const benchmarkModel = (snapshot: Pick<AppSnapshot, 'catalog'>): CatalogModel | null =>
  snapshot.catalog.models.find((m) => m.model_id === BENCHMARK_MODEL_ID) ?? null;

export const latestResult = (snapshot: Pick<AppSnapshot, 'latest_benchmark'>): BenchmarkResult | null =>
  snapshot.latest_benchmark as unknown as BenchmarkResult | null;

/** The device a first opening preselects: the first one that is not the processor. */
export function defaultBenchmarkDevice(devices: readonly DeviceInfo[]): string {
  return devices.find((d) => d.id !== 'cpu')?.id ?? 'cpu';
}

export function benchmarkBlocker(snapshot: Snapshot): string {
  const runtime = snapshot.runtime;
  if (runtime.worker !== 'ready') return 'Waiting for the inference engine to become ready.';
  if (runtime.active_job_id !== '' && !benchmarkRunning(snapshot))
    return 'Finish or cancel the current work before benchmarking.';
  if (runtime.download_model_id !== '') return 'Wait for the current model download to finish before benchmarking.';
  const model = benchmarkModel(snapshot);
  if (!model) return 'The benchmark model is unavailable in this catalog.';
  const unavailable = unobtainableReason(model);
  if (unavailable) return `Benchmarking needs SPAN Quick, which this build cannot download: ${unavailable}.`;
  if (!model.installed && (!model.automated_download_allowed || model.terms_acceptance_required))
    return 'Import the SPAN Quick model before benchmarking.';
  return '';
}

export function benchmarkHistory(result: BenchmarkResult | null): BenchmarkDeviceResult[] {
  if (!result) return [];
  if (result.device_history?.length) return result.device_history;
  return result.device_results ?? [];
}

export interface PrimaryButtonState {
  cancelInProgress: boolean;
  running: boolean;
  runState: BenchmarkRunState;
  downloadProgress: number;
  modelInstalled: boolean;
  /** False when this build can never obtain the benchmark model: no download is offered. */
  modelDownloadable: boolean;
}

export function primaryButtonLabel(s: PrimaryButtonState): string {
  if (s.cancelInProgress && s.running) return 'Cancelling…';
  if (s.running) return 'Cancel Benchmark';
  if (s.runState === 'downloading') return `Downloading SPAN · ${Math.round(s.downloadProgress)}%`;
  if (s.runState === 'starting') return 'Starting benchmark…';
  return s.modelInstalled || !s.modelDownloadable ? 'Run Benchmark' : 'Download & run benchmark';
}

export function primaryButtonDisabled(s: PrimaryButtonState, blocker: string): boolean {
  if (s.cancelInProgress) return true;
  if (s.running) return false;
  return s.runState !== 'idle' || blocker !== '';
}

export const deviceKind = (deviceOrType: string): 'CPU' | 'GPU' => (deviceOrType === 'cpu' ? 'CPU' : 'GPU');

export function deviceOptionLabel(device: DeviceInfo): string {
  return `${deviceKind(device.id)} · ${device.name} (${device.id.toUpperCase()})`;
}

export const isV2Result = (result: BenchmarkResult): boolean =>
  result.workload_version.startsWith('quellora-benchmark-v2');

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The reference bar's fill in percent: 1× sits at the middle. */
export const referenceBarPercent = (ratio: number): number => clamp(ratio * 50, 4, 100);

/** Each history card's bar against the fastest device. */
export function historyBarPercent(score: number, history: readonly BenchmarkDeviceResult[]): number {
  const highest = Math.max(1, ...history.map((h) => h.score));
  return clamp((score / highest) * 100, 5, 100);
}

export const SCENE_NAMES: Record<string, string> = {
  's1-classroom': 'Classroom',
  's2-gallery': 'Gallery · tiled',
  's3-gallery-encode': 'Gallery · encode',
};
export const STUDIO_SCENE_LABELS: Record<string, string> = {
  's1-classroom': 'Compute',
  's2-gallery': 'Tiled processing',
  's3-gallery-encode': 'Image export',
};

export function sceneLine(scene: BenchmarkScene): string {
  const tail = present(scene.encode_ms) ? `+${scene.encode_ms.toFixed(0)} ms encode` : `${scene.iterations} runs`;
  return `${SCENE_NAMES[scene.scene_id] ?? scene.scene_id} · ${scene.megapixels_per_second.toFixed(2)} MP/s · ${scene.median_ms.toFixed(0)} ms · ${tail}`;
}

export const spreadText = (cv: number | null | undefined): string =>
  present(cv) ? `${cv.toFixed(1)}% spread` : 'Too few repetitions';

export interface HeroTexts {
  label: string;
  pill: string;
  value: string | null;
  unit: string;
  caption: string;
}

export function heroTexts(result: BenchmarkResult): HeroTexts {
  const first = result.device_results?.[0];
  const label = `Latest ${first?.device_type === 'cpu' ? 'CPU' : 'GPU'} score`;
  const cv = result.cv_percent;
  const pill = result.stable ? '● Stable result' : present(cv) ? '● Unstable result' : '● Consistency unmeasured';
  if (result.stable) {
    if (present(result.system_score)) {
      return { label, pill, value: result.system_score.toFixed(2), unit: 'output MP/s', caption: 'Higher is faster · GPU score across all three scenes' };
    }
    return { label, pill, value: (result.cpu_score ?? 0).toFixed(2), unit: 'output MP/s', caption: 'CPU score across all three scenes' };
  }
  if (!present(cv)) {
    return {
      label,
      pill,
      value: null,
      unit: 'Consistency unmeasured',
      caption: 'This device completed too few repetitions within the measurement window. Scene timings are saved below.',
    };
  }
  return { label, pill, value: null, unit: 'Run varied too much', caption: 'Close background apps and rerun for a publishable score.' };
}

export function historyStatus(entry: BenchmarkDeviceResult): string {
  if (entry.stable) return '● Stable';
  return present(entry.cv_percent) ? '● Unstable' : '● Unmeasured consistency';
}

export const totalTime = (result: BenchmarkResult): string =>
  formatDuration(result.result_elapsed_seconds || result.total_elapsed_seconds);

export function savedAt(unix: number | null | undefined): string {
  return present(unix) ? `Saved ${new Date(unix * 1000).toLocaleString()}` : '';
}

export interface TableRow {
  label: string;
  value: string;
}

type HardwareSnapshot = Pick<AppSnapshot, 'runtime' | 'capabilities' | 'settings'>;

export function benchmarkHardwareRows(snapshot: HardwareSnapshot, deviceId: string): TableRow[] {
  const device = snapshot.capabilities.devices.find((d) => d.id === deviceId);
  let capacity = 'Not reported';
  if (deviceId === 'cpu') capacity = 'Uses system RAM';
  else if (device?.total_memory) capacity = formatBytes(device.total_memory);
  return [
    { label: 'Backend', value: device?.type ? device.type.toUpperCase() : 'Detecting' },
    { label: 'Device', value: device?.name || 'Detecting' },
    { label: 'Device capacity', value: capacity },
    { label: 'Model', value: 'SPAN · fixed benchmark workload' },
    { label: 'Timing and memory', value: 'Measurements appear in the completed scene results.' },
  ];
}

export function liveHardwareRows(snapshot: HardwareSnapshot): TableRow[] {
  const { runtime, capabilities, settings } = snapshot;
  const device = capabilities.devices.find((d) => d.id === settings.device_id);
  let deviceMemory = 'Not reported';
  if (runtime.device_free_memory) {
    deviceMemory = `${formatBytes(runtime.device_free_memory)} free · ${formatBytes(runtime.device_allocated_memory)} used`;
  } else if (device?.free_memory) {
    deviceMemory = `${formatBytes(device.free_memory)} free`;
  }
  const pressure = runtime.live_memory_pressure_percent || capabilities.system_memory_pressure_percent;
  return [
    { label: 'Backend', value: device?.type ? device.type.toUpperCase() : 'Detecting' },
    { label: 'Device', value: device?.name || 'Detecting' },
    { label: 'Worker', value: runtime.worker },
    { label: 'Device memory', value: deviceMemory },
    {
      label: 'System memory',
      value: `${formatBytes(runtime.live_system_ram_available || capabilities.system_ram_available)} available`,
    },
    { label: 'Memory pressure', value: `${Math.round(pressure)}% · ${capabilities.system_memory_pressure_level}` },
    {
      label: 'Throughput',
      value: runtime.throughput ? `${runtime.throughput.toFixed(2)} ${runtime.throughput_unit}` : 'Waiting for a job',
    },
    {
      label: 'Elapsed / ETA',
      value: `${formatDuration(runtime.elapsed_seconds)} / ${runtime.estimated_remaining_seconds ? formatDuration(runtime.estimated_remaining_seconds) : '—'}`,
    },
    { label: 'Tile', value: `${runtime.active_tile_size || settings.tile_size}px · halo ${settings.halo}px` },
    { label: 'Thermals', value: runtime.thermal_status },
  ];
}

/** The renders the studio shows: live ones, none while a run waits for its first, else the saved previews. */
export function studioRenders<R>(live: readonly R[], running: boolean, result: BenchmarkResult | null): R[] {
  if (live.length > 0) return [...live];
  if (running || !result) return [];
  const saved: R[] = [];
  for (const entry of result.device_results ?? []) {
    for (const scene of entry.scenes ?? []) if (scene.preview) saved.push(scene.preview as unknown as R);
  }
  return saved;
}
