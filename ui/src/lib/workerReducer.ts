// Applies one forwarded engine or download message to the page's copy of the native state, so the
// page follows work at message rate between two snapshot reloads. Pure: the input is never changed.
import { formatDuration } from './format';
import { livePreviewAddress } from './preview/previewAddress';
import { endJob, jobEndIsKnown, jobEndWaits, type JobEndStatus } from './runOutcome';
import type { AppSnapshot, JsonObject, JsonValue, MediaItem, RuntimeStatus, WorkerEnvelope } from './types';

export const JPEG_DATA_URL = 'data:image/jpeg;base64,';

/** Reads message data with the page's lenient defaults: missing keys never reject a message. */
export class MessageData {
  readonly raw: JsonObject;
  constructor(data: JsonValue | undefined) {
    this.raw = data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  }
  has(key: string): boolean {
    return this.raw[key] !== undefined && this.raw[key] !== null;
  }
  num(key: string): number {
    const value = this.raw[key];
    if (value === undefined || value === null) return 0;
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  text(key: string, fallback = ''): string {
    const value = this.raw[key];
    if (value === undefined || value === null) return fallback;
    return typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value);
  }
}

const STAGE_LABELS: Record<string, string> = {
  deblock: 'Removing JPEG artifacts',
  restore: 'Restoring',
  upscale: 'Upscaling',
  face_restore: 'Restoring faces',
  edit: 'Preparing edit',
};

const VIDEO_STAGE_TITLES: Record<string, string> = {
  verifying_model: 'Checking model files',
  external_decode: 'Converting the source with your FFmpeg',
  external_encode: 'Encoding with your FFmpeg',
  loading_model: 'Loading video model',
  reading_frames: 'Reading video frames',
  preparing_clip: 'Preparing clip',
  encoding: 'Encoding clip',
  enhancing: 'Enhancing clip',
  decoding: 'Decoding enhanced clip',
  finishing: 'Finishing clip',
  saving: 'Saving video',
};

const replaceFirstColon = (text: string) => text.replace(':', ' · ');
const fixed = (value: number, digits: number) => value.toFixed(digits);
/** The video lines' estimate, or what stands in for it until one is measured. */
const approxEta = (eta: number, unmeasured: string) => (eta > 0 ? `ETA ≈ ${formatDuration(eta)}` : unmeasured);

// Copy on write: the answer shares every part its message does not change with the input, so the
// cost of a message does not grow with the library, and state derived from an unchanged part
// (the media list, the jobs) is not recomputed.
function copyFor(snapshot: AppSnapshot, type: string): AppSnapshot {
  if (type === 'tile_update') return snapshot;
  return { ...snapshot, runtime: { ...snapshot.runtime } };
}

/** The media item that message data names by path, copied into a copy of the list; none when no item has that path. */
function mediaByPath(next: AppSnapshot, d: MessageData): MediaItem | undefined {
  const path = d.text('media_path');
  const index = next.media.findIndex((item) => item.path === path);
  if (index < 0) return undefined;
  const item = { ...next.media[index] };
  next.media = next.media.slice();
  next.media[index] = item;
  return item;
}

function applyBenchmarkResult(next: AppSnapshot, previous: JsonObject | null, result: JsonObject): void {
  const rt = next.runtime;
  const r = new MessageData(result);
  const version = r.text('workload_version');
  if (version.startsWith('quellora-benchmark-v2')) {
    const deviceResults = Array.isArray(result.device_results) ? (result.device_results as JsonObject[]) : [];
    let history: JsonObject[] = [];
    if (previous && previous.workload_version === version) {
      const prevHistory = Array.isArray(previous.device_history) ? (previous.device_history as JsonObject[]) : [];
      const prevResults = Array.isArray(previous.device_results) ? (previous.device_results as JsonObject[]) : [];
      history = prevHistory.length > 0 ? prevHistory : prevResults;
    }
    const measured = new Set(deviceResults.map((entry) => entry.device));
    result.device_history = [...history.filter((entry) => !measured.has(entry.device)), ...deviceResults];

    const cv = result.cv_percent;
    if (cv === undefined || cv === null) {
      rt.status_detail = 'Measurements saved. Too few repetitions to assess consistency on this device.';
    } else if (result.stable === true) {
      const spread = `stable (${fixed(r.num('cv_percent'), 1)}% spread)`;
      rt.status_detail = r.has('system_score')
        ? `GPU score ${fixed(r.num('system_score'), 2)} output MP/s · ${spread}`
        : `CPU score ${fixed(r.num('cpu_score'), 2)} output MP/s · ${spread}`;
    } else {
      rt.status_detail = `Unstable run (${fixed(r.num('cv_percent'), 1)}% spread) — close background apps and retry`;
    }
    rt.elapsed_seconds = r.has('result_elapsed_seconds') ? r.num('result_elapsed_seconds') : r.num('total_elapsed_seconds');
    rt.throughput = r.has('system_score') ? r.num('system_score') : r.has('cpu_score') ? r.num('cpu_score') : 0;
    rt.throughput_unit = 'output MP/s';
    if (r.has('thermal_state')) rt.thermal_status = r.text('thermal_state');
  } else {
    const score = typeof result.score === 'number' && Number.isFinite(result.score) ? fixed(result.score, 2) : '—';
    rt.status_detail = `Score ${score} · local result saved`;
  }
  next.latest_benchmark = result;
}

// A job's own messages from its start to its end. One that reaches the page after the page already
// holds the job's end (a reload answered first) is old news: applied, it would bring the job back
// to "Processing", and the job's own final message would then be ignored as already known.
const JOB_IN_FLIGHT = new Set([
  'job_started',
  'stage_started',
  'stage_completed',
  'progress',
  'video_tile_progress',
  'video_stage_progress',
  'video_frame_started',
  'video_frame_completed',
  'video_memory',
  'engine_status',
]);

/** True for a start, progress or stage message of a job whose end `snapshot` already holds. */
export function isStaleJobMessage(snapshot: AppSnapshot, message: WorkerEnvelope): boolean {
  if (!JOB_IN_FLIGHT.has(message.type)) return false;
  const jobId = new MessageData(message.data).text('job_id');
  return jobId !== '' && jobEndIsKnown(snapshot, jobId);
}

const JOB_END_STATUS: Record<string, JobEndStatus> = {
  job_completed: 'completed',
  video_job_completed: 'completed',
  job_cancelled: 'cancelled',
  job_failed: 'failed',
};

/**
 * True for a job's final message that the page does not apply but leaves to the next snapshot
 * (see jobEndWaits); `listCurrent` tells whether the page's list shows every native change heard of.
 */
export function jobEndWaitsForSnapshot(snapshot: AppSnapshot, message: WorkerEnvelope, listCurrent: boolean): boolean {
  const status = JOB_END_STATUS[message.type];
  if (status === undefined) return false;
  const jobId = new MessageData(message.data).text('job_id');
  return !jobEndIsKnown(snapshot, jobId) && jobEndWaits(snapshot, jobId, status, listCurrent);
}

export function applyWorkerMessage(
  snapshot: AppSnapshot,
  message: WorkerEnvelope,
  now: number = Date.now(),
  listCurrent = true,
): AppSnapshot {
  const type = message.type;
  if (isStaleJobMessage(snapshot, message) || jobEndWaitsForSnapshot(snapshot, message, listCurrent)) return snapshot;
  const next = copyFor(snapshot, type);
  const d = new MessageData(message.data);
  const rt: RuntimeStatus = next.runtime;
  const isActiveJob = () => d.text('job_id') === rt.active_job_id;

  switch (type) {
    case 'worker_ready':
      rt.worker = 'negotiating';
      rt.status_title = 'Checking engine';
      rt.status_detail = 'Negotiating a compatible inference protocol.';
      break;
    case 'engine_info':
      next.engine = d.raw;
      rt.worker = 'ready';
      break;
    case 'capabilities_info':
      next.capabilities = d.raw as unknown as AppSnapshot['capabilities'];
      break;
    case 'media_info': {
      const item = mediaByPath(next, d);
      if (!item) break;
      item.width = d.num('width');
      item.height = d.num('height');
      item.frame_count = d.num('frame_count');
      item.fps = d.num('fps');
      item.duration_seconds = d.num('duration_seconds');
      const hdr = d.text('hdr_format');
      item.hdr_format = hdr === 'HLG' || hdr === 'PQ' ? hdr : '';
      item.audio_warning = d.text('audio_warning');
      // The picture itself stays in the event: a row holds the address of its stored preview. A row
      // that had one keeps it until the next snapshot names the new revision, so a picture that
      // failed to show is still known by its address when the same one comes back.
      const jpeg = d.text('jpeg_base64');
      if (!jpeg) item.preview_data_url = '';
      else if (!item.preview_data_url) item.preview_data_url = livePreviewAddress(item.id);
      item.probe_status = 'ready';
      delete item.probe_stage;
      delete item.probe_started_at;
      item.error = '';
      break;
    }
    case 'media_probe_progress': {
      const item = mediaByPath(next, d);
      if (!item) break;
      if (item.probe_started_at === undefined) item.probe_started_at = now;
      item.probe_stage = d.text('stage', 'opening');
      item.probe_status = 'pending';
      item.error = '';
      break;
    }
    case 'media_probe_failed': {
      const item = mediaByPath(next, d);
      if (!item) break;
      item.probe_status = 'failed';
      delete item.probe_stage;
      delete item.probe_started_at;
      item.error = d.text('error_message', 'The media could not be opened.');
      break;
    }
    case 'job_started':
      rt.active_job_id = d.text('job_id');
      rt.video_memory = null;
      rt.status_title = 'Processing';
      rt.status_detail = 'Preparing the selected model.';
      rt.progress = 0;
      rt.elapsed_seconds = 0;
      rt.estimated_remaining_seconds = 0;
      rt.throughput = 0;
      rt.active_tile_size = 0;
      rt.throughput_unit = 'tiles/s';
      rt.result_preview_data_url = '';
      break;
    case 'stage_started': {
      const label = STAGE_LABELS[d.text('stage_kind')] ?? 'Processing';
      const count = d.has('stage_count') ? d.num('stage_count') : 1;
      rt.status_title = `${label} · stage ${d.num('stage_index') + 1}/${count}`;
      rt.status_detail = `Preparing ${d.text('model_id', 'model')}.`;
      break;
    }
    case 'stage_completed':
      rt.status_detail = `${d.text('stage_kind', 'Processing').replace('_', ' ')} stage complete.`;
      break;
    case 'progress': {
      rt.progress = d.num('percentage');
      const steps = d.text('unit') === 'steps';
      rt.status_title = steps ? 'Editing' : 'Enhancing';
      const eta = d.num('estimated_remaining_seconds');
      const detail = d.text('detail');
      rt.status_detail = detail
        ? detail
        : `${d.num('completed_tiles')} of ${d.num('total_tiles')} ${steps ? 'steps' : 'tiles'}` +
          (eta > 0 ? ` · ETA ${formatDuration(eta)}` : '');
      const elapsed = d.num('elapsed_seconds');
      rt.elapsed_seconds = elapsed;
      rt.estimated_remaining_seconds = eta;
      rt.throughput = elapsed > 0 ? d.num('completed_tiles') / elapsed : 0;
      rt.throughput_unit = steps ? 'steps/s' : 'tiles/s';
      rt.active_tile_size = d.num('active_tile_size');
      rt.device_free_memory = d.num('device_free_memory');
      rt.device_allocated_memory = d.num('device_allocated_memory');
      rt.live_system_ram_available = d.num('system_ram_available');
      rt.live_memory_pressure_percent = d.num('system_memory_pressure_percent');
      break;
    }
    case 'video_tile_progress': {
      const f = d.num('frame_index');
      const c = d.num('completed_tiles');
      const n = d.num('total_tiles');
      const total = d.num('total_frames');
      const pos = f + (n > 0 ? c / n : 0);
      const eta = d.num('estimated_remaining_seconds');
      rt.progress = total > 0 ? (pos / total) * 100 : 0;
      rt.status_title = 'Enhancing video';
      const tail = approxEta(eta, pos > 0 ? 'Finishing frame' : 'ETA: measuring first tile…');
      rt.status_detail = `Frame ${f + 1} of ${total || '?'} · Tile ${c} / ${n || '?'} · ${tail}`;
      rt.elapsed_seconds = d.num('elapsed_seconds');
      rt.estimated_remaining_seconds = eta;
      rt.active_tile_size = d.num('active_tile_size');
      rt.throughput_unit = 'frames/s';
      break;
    }
    case 'video_memory':
      if (!isActiveJob()) break;
      rt.video_memory = d.raw;
      if (d.raw.gpu_sample_available === true) {
        rt.device_free_memory = d.num('device_free_memory');
        rt.device_allocated_memory = d.num('device_allocated_memory');
      }
      rt.live_system_ram_available = d.num('system_ram_available');
      break;
    case 'video_stage_progress': {
      if (!isActiveJob()) break;
      const stage = d.text('stage');
      rt.status_title = VIDEO_STAGE_TITLES[stage] ?? 'Processing video';
      const totalFrames = d.num('total_frames');
      if (d.has('frames_processed') && totalFrames > 0) rt.progress = (d.num('frames_processed') / totalFrames) * 100;
      if (d.has('estimated_remaining_seconds')) rt.estimated_remaining_seconds = d.num('estimated_remaining_seconds');
      if (stage === 'saving') {
        rt.status_detail = 'Finalizing video timing and audio…';
      } else {
        let detail = '';
        if (d.num('total') > 0) detail += `${d.num('completed')} / ${d.num('total')} · `;
        if (totalFrames > 0) detail += `From frame ${d.num('frame_index') + 1} of ${totalFrames} · `;
        detail += approxEta(rt.estimated_remaining_seconds, 'ETA: measuring first clip…');
        rt.status_detail = detail;
      }
      rt.elapsed_seconds = d.num('elapsed_seconds');
      rt.throughput_unit = 'frames/s';
      break;
    }
    case 'video_frame_started': {
      const total = d.num('total_frames');
      const tail = approxEta(rt.estimated_remaining_seconds, 'ETA: measuring first tile…');
      rt.status_title = 'Enhancing video';
      rt.status_detail = `Frame ${d.num('frame_index') + 1} of ${total || '?'} · ${tail}`;
      break;
    }
    case 'video_frame_completed': {
      const p = d.num('frames_processed');
      const total = d.num('total_frames');
      const e = d.num('elapsed_seconds');
      const eta = d.num('estimated_remaining_seconds');
      if (p > 0 && total > 0) rt.progress = (p / total) * 100;
      rt.status_title = 'Enhancing video';
      rt.status_detail = `Frame ${p} of ${total || '?'}` + (eta > 0 ? ` · ETA ${formatDuration(eta)}` : '');
      if (p > 0 && e > 0) {
        rt.elapsed_seconds = e;
        rt.estimated_remaining_seconds = eta;
        rt.throughput = p / e;
        rt.throughput_unit = 'frames/s';
      }
      const jpeg = d.raw.jpeg_base64;
      if (typeof jpeg === 'string' && jpeg) rt.result_preview_data_url = JPEG_DATA_URL + jpeg;
      break;
    }
    case 'benchmark_started': {
      rt.active_job_id = d.text('job_id');
      rt.video_memory = null;
      rt.status_title = 'Benchmark running';
      rt.progress = 0;
      const measured = d.num('measured_frame_count');
      if (d.text('workload_version').startsWith('quellora-benchmark-v2')) {
        rt.status_detail = `Multi-device benchmark · ${measured} phases · warming up each device`;
      } else {
        const warmup = d.num('warmup_count');
        rt.status_detail = `Warming up ${warmup} iteration${warmup === 1 ? '' : 's'} · then measuring ${measured} frames`;
      }
      break;
    }
    case 'benchmark_progress': {
      rt.progress = d.num('percentage');
      rt.status_title = 'Benchmark running';
      const stage = d.text('stage');
      const done = d.num('completed_frames');
      const total = d.num('total_frames');
      rt.status_detail = stage
        ? `Phase ${replaceFirstColon(stage)} · ${done} of ${total}`
        : `Measured ${done} of ${total} frames`;
      break;
    }
    case 'benchmark_stage_started':
    case 'benchmark_stage_progress':
    case 'benchmark_stage_completed': {
      const word = type.slice('benchmark_stage_'.length);
      const stage = replaceFirstColon(d.text('stage'));
      const u = d.num('completed_units');
      const total = d.num('total_units');
      rt.progress = d.num('percentage');
      rt.status_title = 'Benchmark running';
      rt.status_detail =
        word === 'progress' && u > 0
          ? `${stage} · iteration ${u}${total > 0 ? ` of ${total}` : ''}`
          : `${stage} · ${word}`;
      break;
    }
    case 'benchmark_completed': {
      rt.active_job_id = '';
      rt.progress = 100;
      rt.status_title = 'Benchmark complete';
      const result = d.raw.result;
      if (result && typeof result === 'object' && !Array.isArray(result)) {
        // The message belongs to the caller: the stored result is a copy of it.
        applyBenchmarkResult(next, next.latest_benchmark, structuredClone(result));
      }
      break;
    }
    case 'benchmark_cancelled':
      rt.active_job_id = '';
      rt.progress = 0;
      rt.status_title = 'Benchmark cancelled';
      rt.status_detail = 'No partial benchmark result was stored.';
      break;
    case 'benchmark_failed':
      rt.active_job_id = '';
      rt.progress = 0;
      rt.status_title = 'Benchmark failed';
      rt.status_detail = d.text('error_message', 'The benchmark could not finish.');
      break;
    case 'job_completed':
    case 'video_job_completed':
      if (jobEndIsKnown(snapshot, d.text('job_id'))) break;
      rt.active_job_id = '';
      rt.result_preview_data_url = '';
      rt.progress = 100;
      rt.status_title = 'Complete';
      rt.status_detail = 'The output was written successfully.';
      rt.last_output_path = d.text('output_path');
      rt.elapsed_seconds = Math.max(d.num('inference_seconds'), d.num('elapsed_seconds'));
      rt.estimated_remaining_seconds = 0;
      endJob(next, d.text('job_id'), 'completed', '', rt.last_output_path);
      break;
    case 'job_cancelled':
      if (jobEndIsKnown(snapshot, d.text('job_id'))) break;
      rt.active_job_id = '';
      rt.status_title = 'Cancelled';
      rt.status_detail = 'Temporary output was cleaned up.';
      endJob(next, d.text('job_id'), 'cancelled', 'Cancelled by the user.');
      break;
    case 'job_failed':
      if (jobEndIsKnown(snapshot, d.text('job_id'))) break;
      rt.active_job_id = '';
      rt.status_title = 'Could not finish';
      rt.status_detail = d.text('error_message', 'Unknown worker error.');
      endJob(next, d.text('job_id'), 'failed', d.text('error_message'));
      break;
    case 'engine_status':
      if (isActiveJob()) rt.status_detail = d.text('message');
      break;
    case 'warning':
      rt.status_title = 'Warning';
      rt.status_detail = d.text('message', 'The engine reported a warning.');
      break;
    case 'protocol_error':
      rt.worker = 'failed';
      rt.status_title = 'Engine incompatible';
      rt.status_detail = d.text('message', 'Worker protocol mismatch.');
      break;
    case 'download-started':
      rt.download_model_id = d.text('model_id');
      rt.download_progress = 0;
      break;
    case 'download-progress':
      rt.download_model_id = d.text('model_id');
      rt.download_progress = d.num('progress');
      break;
    case 'download-completed':
    case 'download-cancelled':
    case 'download-failed':
      rt.download_model_id = '';
      break;
    default:
      break;
  }
  return next;
}
