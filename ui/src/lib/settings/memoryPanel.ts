// The texts of the temporal video engine's memory panel: what the chosen device does with memory,
// and the readings of the selected media's last or running video job.
import type { AppSnapshot, DeviceInfo, JsonObject } from '../types';

export const STAGE_LABELS: Record<string, string> = {
  loading_model: 'Loading model',
  reading_frames: 'Reading frames',
  preparing_clip: 'Preparing clip',
  encoding: 'VAE encoding',
  enhancing: 'Diffusion',
  decoding: 'VAE decoding',
  finishing: 'Finishing clip',
  saving: 'Saving video',
};

export const stageLabel = (stage: string): string => STAGE_LABELS[stage] ?? stage;

export const gib = (bytes: number): string => `${(bytes / 1073741824).toFixed(2)} GiB`;

const num = (reading: JsonObject, key: string): number => {
  const value = reading[key];
  return typeof value === 'number' ? value : 0;
};
const text = (reading: JsonObject, key: string): string => {
  const value = reading[key];
  return typeof value === 'string' ? value : '';
};

export interface DeviceKind {
  apple: boolean;
  cuda: boolean;
  noOffload: boolean;
}

export function deviceKindOf(device: Pick<DeviceInfo, 'id'> | null): DeviceKind {
  const id = device?.id ?? '';
  return { apple: id.startsWith('mps'), cuda: id.startsWith('cuda'), noOffload: id.startsWith('xpu') || id.startsWith('directml') };
}

/** The paragraph under the title: clip size and tiles, then what the device does with memory. */
export function memoryPlanText(lowMemory: boolean, device: Pick<DeviceInfo, 'id'> | null): string {
  const kind = deviceKindOf(device);
  const small = (lowMemory && kind.cuda) || kind.apple || device?.id === 'cpu';
  const parts = [small ? 'Up to 5 frames per clip · 128 px VAE tiles.' : 'Up to 9 frames per clip · 512 px VAE tiles.'];
  if (kind.cuda && lowMemory) {
    parts.push('32 diffusion blocks and intermediate tensors offload to CPU. Uses more system RAM and can be slower.');
  } else if (kind.cuda) {
    parts.push('CPU block and tensor offload is off. Larger tiles and clips use substantially more GPU memory.');
  } else if (kind.apple) {
    parts.push(
      'Uses shared system memory with small tiles and short clips automatically. CPU block offload is not used. Safe memory mode belongs to frame-by-frame models.',
    );
  } else if (kind.noOffload) {
    parts.push('SeedVR2 offload is not implemented for this backend. Use a supported CUDA/ROCm or Apple GPU backend.');
  }
  parts.push('Smaller tiles and shorter clips can affect seams and temporal consistency.');
  return parts.join(' ');
}

export function capacityText(device: Pick<DeviceInfo, 'id' | 'total_memory'> | null): string {
  const tail = 'Capacity is not a guarantee that a clip fits; output dimensions and clip length also matter.';
  if (!device || !(device.total_memory > 0)) return tail;
  return `${gib(device.total_memory)} ${deviceKindOf(device).apple ? 'shared memory' : 'device capacity'}. ${tail}`;
}

export function readingTitle(reading: JsonObject, running: boolean): string {
  if (reading.oom === true) return 'Out of memory';
  return running ? 'Live memory' : 'Last job memory';
}

export function readingSummary(reading: JsonObject): string {
  const mode = reading.shared_memory === true ? 'automatic memory management' : reading.low_memory === true ? 'memory saving' : 'standard';
  return `${num(reading, 'output_width')} × ${num(reading, 'output_height')} · up to ${num(reading, 'clip_frames')} frames/clip · ${mode}`;
}

export function readingRows(reading: JsonObject): Array<[string, string]> {
  const rows: Array<[string, string]> = [];
  if (reading.gpu_sample_available === true) {
    rows.push(['GPU allocated / peak', `${gib(num(reading, 'device_allocated_memory'))} / ${gib(num(reading, 'device_peak_memory'))}`]);
    if (reading.shared_memory !== true) {
      rows.push(['GPU reserved', gib(num(reading, 'device_reserved_memory'))]);
      rows.push(['GPU free / total', `${gib(num(reading, 'device_free_memory'))} / ${gib(num(reading, 'device_total_memory'))}`]);
    }
  } else {
    rows.push(['GPU memory', 'Measurement unavailable']);
  }
  rows.push(['System RAM available', gib(num(reading, 'system_ram_available'))]);
  rows.push(['Worker RAM', gib(num(reading, 'process_ram'))]);
  return rows;
}

export function readingNote(reading: JsonObject, running: boolean): string {
  const when = reading.oom === true ? 'Readings captured at failure.' : running ? 'Measured every second.' : 'Readings from the last job.';
  return `Reserved memory includes allocated tensors and PyTorch's cache. ${when}`;
}

export function oomAdvice(reading: JsonObject): string {
  const device = text(reading, 'device');
  let first = '';
  if (device.startsWith('mps')) first = 'Apple GPU memory management was already active.';
  else if (device.startsWith('cuda')) first = reading.low_memory === true ? 'Memory saving was already enabled.' : 'Enable Reduce GPU memory.';
  const tail = 'Choose a smaller Output resolution, or switch to tiled HAT-S for large video.';
  return first ? `${first} ${tail}` : tail;
}

/** The reading of a video job of `mediaId`, and whether that job is the running one. */
export function mediaMemoryReading(
  snapshot: Pick<AppSnapshot, 'runtime' | 'jobs'>,
  mediaId: string | null,
): { memory: JsonObject | null; running: boolean } {
  const reading = snapshot.runtime.video_memory;
  if (!reading || !mediaId) return { memory: null, running: false };
  const jobId = text(reading, 'job_id');
  const job = snapshot.jobs.find((j) => j.id === jobId);
  if (!job || job.media_id !== mediaId) return { memory: null, running: false };
  return { memory: reading, running: jobId === snapshot.runtime.active_job_id };
}
