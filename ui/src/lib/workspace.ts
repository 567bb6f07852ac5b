// Texts and values of the window frame derived from the snapshot: page title, status lines,
// queue-time line and the result of the selected item.
import { formatDuration } from './format';
import { INFLIGHT } from './mediaRows';
import { newestOutputJob } from './preview/results';
import type { QueueTiming } from './queueTiming';
import type { AppSnapshot, MediaItem } from './types';

export const BOOTING_TITLE = 'Starting';
export const BOOTING_DETAIL = 'Opening the trusted desktop control plane.';
export const QUEUE_TIMING_HINT =
  'Approximate timings from measured jobs with the same model and settings. Model loading and export can change the estimate.';

export function pageTitle(selected: MediaItem | null): string {
  return selected ? `${selected.name} — Quellora` : 'Quellora';
}

export function queuedCount(snapshot: AppSnapshot): number {
  return snapshot.jobs.filter((job) => job.status === 'queued').length;
}

/** The newest completed output of the selected item, unless that item is being processed. */
export function selectedOutput(
  snapshot: AppSnapshot,
  selected: MediaItem | null,
  activeMediaId: string | null,
): { path: string; fileName: string } | null {
  if (!selected || selected.id === activeMediaId) return null;
  const job = newestOutputJob(snapshot, selected);
  if (!job) return null;
  const parts = job.output_path.split(/[/\\]/);
  return { path: job.output_path, fileName: parts[parts.length - 1] };
}

export function statusTitleLine(snapshot: AppSnapshot, booting: boolean): string {
  if (booting) return BOOTING_TITLE;
  const runtime = snapshot.runtime;
  let line = runtime.status_title;
  if (runtime.active_job_id !== '' && runtime.progress > 0) line += ` · ${Math.round(runtime.progress)}%`;
  const queued = queuedCount(snapshot);
  if (queued > 0) line += ` · ${queued} queued`;
  return line;
}

export function statusDetailLine(snapshot: AppSnapshot, booting: boolean, readySummary: string): string {
  if (booting) return BOOTING_DETAIL;
  return readySummary || snapshot.runtime.status_detail;
}

export function queueTimingLines(timing: QueueTiming): { current: string; next: string } {
  const current = timing.currentSeconds === null ? 'measuring…' : `≈ ${formatDuration(timing.currentSeconds)}`;
  const n = timing.unknownItems;
  const queue =
    timing.queueSeconds === null
      ? `measuring ${n} item${n === 1 ? '' : 's'}…`
      : `≈ ${formatDuration(timing.queueSeconds)}`;
  const next = timing.razaSeconds === null ? 'time not yet measured' : `≈ ${formatDuration(timing.razaSeconds)}`;
  return {
    current: `Current item: ${current} · Whole queue: ${queue}`,
    next: `Next: ${timing.razaName} · ${next}`,
  };
}

const QUALITY_LABELS: Record<string, string> = { quick: 'Quick', best: 'Best', custom: 'Custom' };

/** The summary beside the "Enhance" heading. */
export function enhanceSummary(
  settings: AppSnapshot['settings'],
  locked: boolean,
  editModelFamily: string | null,
  effectiveQuality: string | null,
): string {
  if (locked) return 'Locked during processing';
  if (!settings.task) return 'Choose a task';
  if (settings.task === 'edit') return editModelFamily ?? 'Choose a model';
  if (effectiveQuality === null) return '';
  const quality = QUALITY_LABELS[effectiveQuality] ?? 'Custom';
  if (settings.task === 'denoise') return quality;
  return `${quality} · ${settings.content === 'illustration' ? 'Illustration' : 'Photo'}`;
}

/**
 * Whether work is under way that an installation must wait for: settings are locked, a job is
 * queued, starting, running or cancelling, or a model download runs.
 */
export function isProcessing(snapshot: AppSnapshot, settingsLocked: boolean): boolean {
  return (
    settingsLocked ||
    snapshot.runtime.download_model_id !== '' ||
    snapshot.jobs.some((job) => INFLIGHT.has(job.status))
  );
}
