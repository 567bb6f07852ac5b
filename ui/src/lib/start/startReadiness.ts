// Whether and what a start would process now, the texts that explain it, and the batch input the
// native side receives. Pure functions over the snapshot and the page's flags.
import { formatBytes } from '../format';
import { processorLabel } from '../hardwareChoices';
import { CUSTOM_MODEL_ID, canPreserveHdr } from '../modelHelpers';
import { INFLIGHT } from '../mediaRows';
import { newestOutputJob } from '../preview/results';
import type { AppSnapshot, MediaItem, UiSettings } from '../types';
import {
  deviceOf,
  downloadPlan,
  faceCompanionOf,
  faceStageOn,
  preprocessModelOf,
  selectedTaskModel,
  selectedVideoModel,
  seedvr2Message,
  stageName,
  unobtainableAdvice,
  usesTemporalVideo,
  type PlanStage,
  type PresetOffer,
} from '../enhance/modelPlan';
import { needsPickleConsent } from '../enhance/presetEngine';

/** Whether a task takes the item: videos for the video task, images otherwise. */
export const matchesTask = (item: MediaItem, task: string): boolean => (item.kind === 'video') === (task === 'video');

/** The media a task can process; none without a task. */
export function compatibleMedia(snapshot: AppSnapshot): MediaItem[] {
  const task = snapshot.settings.task;
  if (!task) return [];
  return snapshot.media.filter((item) => matchesTask(item, task));
}

export function inflightMediaIds(snapshot: AppSnapshot): Set<string> {
  return new Set(snapshot.jobs.filter((job) => INFLIGHT.has(job.status)).map((job) => job.media_id));
}

/**
 * Work is running or waiting: an active job or benchmark, or any job in flight. Between two items,
 * and while the engine restarts under a queue, the queue's controls stay.
 */
export function queueBusy(snapshot: AppSnapshot): boolean {
  return snapshot.runtime.active_job_id !== '' || snapshot.jobs.some((job) => INFLIGHT.has(job.status));
}

export function startTargets(snapshot: AppSnapshot, selected: MediaItem | null): MediaItem[] {
  const { task, batch_mode } = snapshot.settings;
  const inflight = inflightMediaIds(snapshot);
  if (batch_mode && task && task !== 'edit') return compatibleMedia(snapshot).filter((m) => !inflight.has(m.id));
  if (selected && task && matchesTask(selected, task) && !inflight.has(selected.id)) return [selected];
  return [];
}

export interface ModelReadiness {
  modelReady: boolean;
  faceReady: boolean;
  preprocessReady: boolean;
  hdrReady: boolean;
}

export function hdrPreservationActive(settings: UiSettings, selected: MediaItem | null): boolean {
  return settings.task === 'video' && settings.video_hdr_mode === 'preserve' && !!selected?.hdr_format;
}

export function modelReadiness(snapshot: AppSnapshot, selected: MediaItem | null, editReady: boolean): ModelReadiness {
  const settings = snapshot.settings;
  let modelReady: boolean;
  if (settings.task === 'edit') modelReady = editReady;
  else if (usesTemporalVideo(settings)) {
    modelReady = seedvr2Message(snapshot, settings) === '' && selectedVideoModel(snapshot, settings)?.installed === true;
  } else if (settings.selected_model_id === CUSTOM_MODEL_ID) {
    const path = settings.custom_model_path;
    modelReady = path !== '' && (!needsPickleConsent(path) || settings.allow_unsafe_pickle_model);
  } else modelReady = selectedTaskModel(snapshot, settings)?.installed === true;

  const companion = faceCompanionOf(snapshot, selectedTaskModel(snapshot, settings));
  const faceReady = !faceStageOn(snapshot, settings) || companion?.installed === true;
  const preprocessReady =
    settings.task !== 'upscale' || !settings.preprocess_model_id || preprocessModelOf(snapshot, settings)?.installed === true;
  const hdrReady = !hdrPreservationActive(settings, selected) || canPreserveHdr(snapshot, settings);
  return { modelReady, faceReady, preprocessReady, hdrReady };
}

export interface StartFlags {
  startingJob: boolean;
  /** A job's end the page heard of waits for a snapshot: whether its run has ended is not known yet. */
  jobEndUnseen: boolean;
  cancelInProgress: boolean;
  stageDownloadsRunning: boolean;
  /** The edit model's readiness and its blocking message, from the edit prompt area. */
  editReady: boolean;
  editBlocked: boolean;
}

export interface Readiness {
  targets: MediaItem[];
  canStart: boolean;
  canStartNow: boolean;
  canAddToQueue: boolean;
  canDownloadThenStart: boolean;
  batchCountShown: boolean;
}

export function readiness(
  snapshot: AppSnapshot,
  selected: MediaItem | null,
  stages: readonly PlanStage[],
  flags: StartFlags,
  targets: MediaItem[] = startTargets(snapshot, selected),
): Readiness {
  const { settings, runtime } = snapshot;
  const task = settings.task;
  const busy = queueBusy(snapshot);
  const targetsReady = targets.length > 0 && targets.every((t) => t.probe_status === 'ready');
  const ready = modelReadiness(snapshot, selected, flags.editReady);
  const canStart =
    !flags.startingJob &&
    !flags.jobEndUnseen &&
    !flags.cancelInProgress &&
    runtime.worker === 'ready' &&
    task !== '' &&
    targetsReady &&
    ready.modelReady &&
    ready.hdrReady &&
    ready.faceReady &&
    ready.preprocessReady &&
    runtime.status_title !== 'Cancelling';
  const plan = downloadPlan(stages);
  const termsBlocked = plan.stages.some((s) => s.model && s.model.terms_acceptance_required === true);
  const canDownloadThenStart =
    !busy &&
    runtime.download_model_id === '' &&
    !flags.stageDownloadsRunning &&
    !flags.startingJob &&
    !flags.cancelInProgress &&
    plan.stages.length > 0 &&
    !stages.some((s) => s.needsFile || s.unavailable) &&
    !termsBlocked &&
    runtime.worker === 'ready' &&
    task !== '' &&
    targetsReady &&
    ready.hdrReady &&
    !(usesTemporalVideo(settings) && seedvr2Message(snapshot, settings) !== '') &&
    !(task === 'edit' && flags.editBlocked);
  return {
    targets,
    canStart,
    canStartNow: canStart && !busy,
    canAddToQueue: busy && canStart && task !== 'edit',
    canDownloadThenStart,
    batchCountShown: settings.batch_mode && task !== 'edit' && snapshot.media.length > 1,
  };
}

export function startVerb(task: string): string {
  if (task === 'video') return 'start video';
  if (task === 'denoise') return 'restore';
  if (task === 'edit') return 'edit';
  return 'upscale';
}

export type StartControl =
  | { kind: 'queue'; addLabel: string; addEnabled: boolean; cancelLabel: string; cancelEnabled: boolean }
  | { kind: 'cancel-download'; label: string }
  | { kind: 'download-then-start'; label: string }
  | { kind: 'start'; label: string; enabled: boolean };

/** The one set of start and cancel buttons for the current state. */
export function startControl(
  snapshot: AppSnapshot,
  r: Readiness,
  stages: readonly PlanStage[],
  flags: { cancelInProgress: boolean; stageDownloadsRunning: boolean; stageCancelRequested: boolean },
): StartControl {
  const task = snapshot.settings.task;
  const n = r.targets.length;
  if (queueBusy(snapshot)) {
    return {
      kind: 'queue',
      addLabel: r.batchCountShown ? `Add ${n} to queue` : 'Add selected to queue',
      addEnabled: r.canAddToQueue,
      cancelLabel: flags.cancelInProgress ? 'Cancelling…' : 'Cancel queue',
      cancelEnabled: !flags.cancelInProgress,
    };
  }
  if (flags.stageDownloadsRunning) {
    return { kind: 'cancel-download', label: flags.stageCancelRequested ? 'Cancelling…' : 'Cancel download' };
  }
  if (r.canDownloadThenStart) {
    const size = formatBytes(downloadPlan(stages).totalBytes);
    return { kind: 'download-then-start', label: `Download ${size}, then ${startVerb(task)}` };
  }
  let label: string;
  if (r.batchCountShown) label = `Start ${n} ${n === 1 ? 'item' : 'items'}`;
  else if (task === 'video') label = 'Start selected video';
  else if (task === 'denoise') label = 'Restore selected';
  else if (task === 'edit') label = 'Edit selected';
  else label = 'Upscale selected';
  return { kind: 'start', label, enabled: r.canStartNow };
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The media pane's line on what a start would process, the first rule that applies. */
export function scopeMessage(snapshot: AppSnapshot, selected: MediaItem | null, targets: readonly MediaItem[]): string {
  const { task, batch_mode } = snapshot.settings;
  const pending = targets.find((t) => t.probe_status !== 'ready');
  if (pending) {
    return pending.probe_status === 'failed'
      ? `“${pending.name}” cannot be processed: ${pending.error}`
      : `Preparing preview… Wait for “${pending.name}” before starting.`;
  }
  if (batch_mode && task === 'edit') {
    return selected
      ? `Edit processes only “${selected.name}”; batches are not supported yet.`
      : 'Edit processes only the selected image.';
  }
  if (batch_mode) {
    const compatible = compatibleMedia(snapshot);
    const inflight = inflightMediaIds(snapshot);
    const free = compatible.filter((m) => !inflight.has(m.id)).length;
    if (free === 0 && compatible.length > 0) {
      return `All ${plural(compatible.length, 'compatible item')} ${compatible.length === 1 ? 'is' : 'are'} already running or queued.`;
    }
    if (compatible.length === snapshot.media.length) return `${plural(free, 'compatible item')} can be added to the queue.`;
    const kind = task === 'video' ? 'video' : 'image';
    return `${plural(free, `${kind} item`)} can be queued with this setup; select the other media type to configure it separately.`;
  }
  if (!selected) return 'Single processes only the selected item.';
  if (task && matchesTask(selected, task)) return `Single processes only “${selected.name}”.`;
  return `“${selected.name}” does not match ${task || 'the chosen task'}; select a compatible item.`;
}

export const EMPTY_LIBRARY_REFUSAL = 'Add a photo or video first: the library is empty.';

export interface RefusalInputs {
  stages: readonly PlanStage[];
  /** The other preset card, when its models can be had. */
  offer: PresetOffer | null;
  editBlockingMessage: string;
  /** The media pane's scope message. */
  scope: string;
}

/** Why "Start Processing" cannot start now, with the step that helps: the first that applies. */
export function startRefusal(snapshot: AppSnapshot, targets: readonly MediaItem[], r: RefusalInputs): string {
  if (snapshot.media.length === 0) return EMPTY_LIBRARY_REFUSAL;
  const unavailable = r.stages.find((stage) => stage.unavailable !== '');
  if (unavailable) {
    const advice = unobtainableAdvice(unavailable, snapshot.settings.task, r.offer);
    return `“${stageName(unavailable)}” cannot be downloaded: ${unavailable.unavailable}. ${advice}`;
  }
  if (targets.length === 0 || targets.some((t) => t.probe_status !== 'ready')) return r.scope;
  if (r.editBlockingMessage) return r.editBlockingMessage;
  const file = r.stages.find((stage) => stage.needsFile);
  if (file) return `“${stageName(file)}” needs your own copy of its file: add it in the model plan.`;
  if (snapshot.runtime.worker !== 'ready') return 'The inference engine is not ready yet. Start again in a moment.';
  return r.scope;
}

/** The output size of the selected media, e.g. "4096 × 3072 · 4×". */
export function outputSizeText(
  settings: UiSettings,
  selected: MediaItem | null,
  editOutputSize: { width: number; height: number } | null,
): string {
  if (!selected) return '—';
  const { width, height } = selected;
  if (settings.task === 'edit') {
    return editOutputSize ? `${editOutputSize.width} × ${editOutputSize.height} · edited` : '—';
  }
  if (settings.task === 'denoise') return `${width} × ${height} · original size`;
  const target = settings.video_target_resolution ?? 0;
  if (usesTemporalVideo(settings) && target > 0 && width > 0 && height > 0) {
    const short = Math.min(width, height);
    const even = (side: number) => Math.floor((side * target) / short / 2) * 2;
    return `${even(width)} × ${even(height)} · SDR`;
  }
  const scale = settings.output_scale;
  return `${width * scale} × ${height * scale} · ${scale}×`;
}

const READY_TITLES = new Set(['Ready', 'Model ready', 'Download paused', 'Cancelled']);

/** Whether the runtime's state lets the status bar show the ready summary. */
export function readySummaryShown(
  snapshot: AppSnapshot,
  selected: MediaItem | null,
  activeMediaId: string | null,
  booting: boolean,
  stageDownloadsRunning: boolean,
  r: Readiness,
): boolean {
  if (!selected || booting || stageDownloadsRunning || snapshot.runtime.download_model_id !== '') return false;
  const title = snapshot.runtime.status_title;
  let titleOk = READY_TITLES.has(title);
  if (title === 'Complete') {
    const hasOutput = selected.id !== activeMediaId && newestOutputJob(snapshot, selected) !== null;
    titleOk = !hasOutput;
  }
  return titleOk && (r.canStartNow || r.canDownloadThenStart);
}

/** "{width} × {height} → {output size} · {device}" for the status bar. */
export function readySummaryText(
  snapshot: AppSnapshot,
  selected: MediaItem,
  outputSize: string,
  editDeviceName: string | null,
): string {
  const settings = snapshot.settings;
  const deviceName = deviceOf(snapshot, settings)?.name ?? null;
  let device: string;
  if (settings.task === 'edit') device = editDeviceName ?? 'no supported GPU';
  else if (usesTemporalVideo(settings)) device = deviceName ?? 'detecting hardware';
  else {
    const architecture = selectedTaskModel(snapshot, settings)?.architecture ?? null;
    device = processorLabel(settings, snapshot.capabilities, architecture, deviceName ?? 'detecting hardware');
  }
  return `${selected.width} × ${selected.height} → ${outputSize} · ${device}`;
}

/** The options of one start, key by key; exactly the keys the native reader knows. */
export function startBatchInput(
  snapshot: Pick<AppSnapshot, 'settings' | 'engine'>,
  mediaIds: string[],
  idsGiven: boolean,
) {
  const s = snapshot.settings;
  return {
    media_ids: mediaIds,
    batch_mode: idsGiven ? mediaIds.length > 1 : s.batch_mode,
    task: s.task,
    model_id: s.selected_model_id,
    video_model_id: s.selected_video_model_id,
    preprocess_model_id: s.task === 'upscale' ? s.preprocess_model_id : '',
    custom_model_path: s.custom_model_path,
    output_directory: s.output_directory,
    output_format: s.output_format,
    output_scale: s.output_scale,
    preserve_metadata: s.preserve_metadata,
    jpeg_quality: s.jpeg_quality,
    device: s.device_id,
    tile_size: s.tile_size,
    halo: s.halo,
    precision: s.precision,
    safe_memory: s.safe_memory,
    deflicker: s.deflicker,
    deflicker_window: s.deflicker_window,
    video_container: s.video_container,
    video_codec: s.video_codec ?? 'auto',
    external_ffmpeg_path: s.external_ffmpeg_path ?? '',
    video_hdr_mode: s.video_hdr_mode ?? 'tone_map',
    video_target_resolution: s.video_target_resolution ?? 0,
    video_low_memory: s.video_low_memory ?? true,
    video_crf: s.video_crf,
    neural_engine: s.neural_engine ?? true,
    enable_face_model: faceStageOn(snapshot, s),
    face_fidelity: s.face_fidelity,
    enable_live_preview: s.enable_live_preview,
    allow_unsafe_pickle_model: s.allow_unsafe_pickle_model,
  };
}

export type StartBatchInput = ReturnType<typeof startBatchInput>;
