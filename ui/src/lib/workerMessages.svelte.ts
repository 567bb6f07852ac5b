// Decides what happens to each forwarded engine message: filtering while a cancel is in
// progress, routing of preview tiles and benchmark renders, the 100 ms coalescing of progress
// messages, and the side effects on the preview pane and the snapshot refresh.
import { applyWorkerMessage, isStaleJobMessage, jobEndWaitsForSnapshot, JPEG_DATA_URL, MessageData } from './workerReducer';
import type { AppSnapshot, JsonObject, JsonValue, MediaItem, WorkerEnvelope } from './types';

export const COALESCE_MS = 100;

const COALESCED = new Set([
  'progress',
  'video_tile_progress',
  'video_stage_progress',
  'video_frame_started',
  'video_frame_completed',
  'benchmark_progress',
]);

/** Ignored while the user's cancel is in flight, so a stopping job shows no further progress. */
const HIGH_RATE = new Set([...COALESCED, 'tile_update', 'live_preview_frame']);

const BENCHMARK_END = new Set(['benchmark_completed', 'benchmark_cancelled', 'benchmark_failed']);

/** What the preview pane offers the router; absent until that pane exists. */
export interface PreviewHooks {
  queueProgressiveTile(message: WorkerEnvelope, activeJobId: string): void;
  queueVideoSource(message: WorkerEnvelope, jobId: string): void;
  resetProgressivePreview(jobId: string): void;
  resetView(): void;
  allowPreviewRetry(): void;
}

export interface WorkerHost {
  getSnapshot(): AppSnapshot;
  setSnapshot(snapshot: AppSnapshot): void;
  cancelInProgress(): boolean;
  activeMediaId(): string | null;
  selectedMedia(): MediaItem | null;
  scheduleRefresh(): void;
  /** Whether the snapshot's job list shows every native change heard of so far; absent: it does. */
  listCurrent?(): boolean;
  /** A job's end was left to the next snapshot (see jobEndWaits), which is then wanted at once. */
  jobEndWaits?(): void;
  /** Told of every message applied to the snapshot, with the snapshot it was applied to. */
  applied?(before: AppSnapshot, message: WorkerEnvelope): void;
  preview?: PreviewHooks;
  offerFfmpegNotice?(data: JsonObject): void;
}

export interface BenchmarkRender {
  device: string;
  scene_id: string;
  input_data_url: string;
  output_data_url: string;
  [key: string]: JsonValue;
}

export class WorkerMessageRouter {
  previewWarning = $state('');
  benchmarkRenders = $state.raw<BenchmarkRender[]>([]);
  benchmarkTile = $state.raw<WorkerEnvelope | null>(null);
  lastLiveSequence = 0;

  private pending: WorkerEnvelope | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly host: WorkerHost) {}

  private activeJobId(): string {
    return this.host.getSnapshot().runtime.active_job_id;
  }

  /** True when a job's media is running and the user is looking at a different item. */
  private viewingOtherMedia(): boolean {
    const active = this.host.activeMediaId();
    if (active === null) return false;
    return this.host.selectedMedia()?.id !== active;
  }

  private apply(message: WorkerEnvelope): void {
    const before = this.host.getSnapshot();
    const listCurrent = this.host.listCurrent?.() ?? true;
    if (jobEndWaitsForSnapshot(before, message, listCurrent)) {
      this.host.jobEndWaits?.();
      return;
    }
    this.host.setSnapshot(applyWorkerMessage(before, message, Date.now(), listCurrent));
    this.host.applied?.(before, message);
  }

  resetProgressivePreview(jobId: string): void {
    this.lastLiveSequence = 0;
    this.host.preview?.resetProgressivePreview(jobId);
  }

  /** Forgets the pending progress message and stops its timer. */
  discardPending(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  private coalesce(message: WorkerEnvelope): void {
    this.pending = message;
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const taken = this.pending;
      this.pending = null;
      if (!taken) return;
      // The active job is read now, not when the message arrived.
      const jobId = new MessageData(taken.data).text('job_id');
      if (jobId && jobId !== this.activeJobId()) return;
      this.apply(taken);
    }, COALESCE_MS);
  }

  handleWorkerMessage(message: WorkerEnvelope): void {
    const type = message.type;
    const d = new MessageData(message.data);

    if (this.host.cancelInProgress() && HIGH_RATE.has(type)) return;
    // A late start of an ended job must not reset the preview or cost the next job its progress.
    if (isStaleJobMessage(this.host.getSnapshot(), message)) return;

    if (type === 'benchmark_started') {
      this.benchmarkRenders = [];
      this.benchmarkTile = null;
    } else if (type === 'benchmark_tile') {
      if (d.text('job_id') === this.activeJobId()) this.benchmarkTile = message;
      return;
    } else if (BENCHMARK_END.has(type)) {
      this.benchmarkRenders = [];
    } else if (type === 'benchmark_preview') {
      if (d.text('job_id') !== this.activeJobId()) return;
      const render = d.raw.render as BenchmarkRender | undefined;
      if (
        render &&
        typeof render.input_data_url === 'string' &&
        typeof render.output_data_url === 'string' &&
        render.input_data_url.startsWith(JPEG_DATA_URL) &&
        render.output_data_url.startsWith(JPEG_DATA_URL)
      ) {
        this.benchmarkRenders = [
          ...this.benchmarkRenders.filter((r) => !(r.device === render.device && r.scene_id === render.scene_id)),
          render,
        ];
      }
      return;
    } else if (type === 'tile_update') {
      if (this.viewingOtherMedia()) return;
      this.host.preview?.queueProgressiveTile(message, this.activeJobId());
      return;
    } else if (type === 'live_preview_frame') {
      this.routeLiveFrame(message, d);
      return;
    } else if (type === 'video_memory') {
      this.apply(message);
      return;
    } else if (type === 'live_preview_warning') {
      this.previewWarning = d.text('message', 'A sampled enhanced preview could not be displayed.');
      return;
    } else if (COALESCED.has(type)) {
      this.coalesce(message);
      return;
    }

    this.discardPending();
    this.apply(message);
    this.afterApplied(type, d);
  }

  private routeLiveFrame(message: WorkerEnvelope, d: MessageData): void {
    const job = d.text('job_id');
    const activeJob = this.activeJobId();
    const kind = d.text('preview_kind');
    if (kind === 'source_video') {
      if (job === activeJob && !this.viewingOtherMedia()) this.host.preview?.queueVideoSource(message, job);
      return;
    }
    const sequence = d.num('sequence');
    if (job !== activeJob || this.viewingOtherMedia() || sequence <= this.lastLiveSequence) return;
    this.lastLiveSequence = sequence;
    if (kind === 'tile' || kind === 'video') {
      this.host.preview?.queueProgressiveTile(
        { type: 'tile_update', data: { ...d.raw, phase: 'completed' } },
        activeJob,
      );
    }
  }

  private afterApplied(type: string, d: MessageData): void {
    const preview = this.host.preview;
    switch (type) {
      case 'job_started':
        this.previewWarning = '';
        preview?.resetView();
        this.resetProgressivePreview(d.text('job_id'));
        break;
      case 'job_completed':
      case 'video_job_completed':
        this.previewWarning = '';
        this.resetProgressivePreview('');
        preview?.resetView();
        this.host.scheduleRefresh();
        break;
      case 'job_cancelled':
      case 'job_failed':
        this.previewWarning = '';
        this.resetProgressivePreview('');
        break;
      case 'media_info':
        if (d.text('media_path') === this.host.selectedMedia()?.path && d.text('jpeg_base64')) {
          preview?.allowPreviewRetry();
        }
        this.host.scheduleRefresh();
        break;
      case 'media_probe_failed':
        this.host.offerFfmpegNotice?.(d.raw);
        this.host.scheduleRefresh();
        break;
      default:
        break;
    }
  }
}
