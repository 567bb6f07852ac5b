// Carries page-only values across a snapshot reload: the probe phase of items still being probed,
// and the live preview of a job that is still running. The answer keeps every part of the current
// snapshot that the fresh one repeats unchanged (down to single media items and jobs), so a reload
// over a large library re-renders only what changed.
// A snapshot asked for before an event was applied is older than that event: what the event
// settled (a run's end, a probe's outcome, a download's end, a benchmark result) is kept over it.
import { jobEndIsKnown } from './runOutcome';
import type { AppSnapshot, WorkerEnvelope } from './types';
import { MessageData } from './workerReducer';

type Json = unknown;

const isObject = (value: Json): value is Record<string, Json> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const idOf = (value: Json): string | undefined =>
  isObject(value) && typeof value.id === 'string' ? value.id : undefined;

function shareArray(old: Json[], fresh: Json[]): Json[] {
  // Lists of records with ids (media, jobs) are matched by id, so an insertion or a removal does
  // not break the sharing of the items after it.
  let byId: Map<string, Json> | null = null;
  if (fresh.length > 0 && idOf(fresh[0]) !== undefined) {
    byId = new Map();
    for (const item of old) {
      const id = idOf(item);
      if (id !== undefined) byId.set(id, item);
    }
  }
  let same = old.length === fresh.length;
  const out = fresh.map((item, index) => {
    const id = byId ? idOf(item) : undefined;
    const counterpart = id !== undefined ? byId!.get(id) : old[index];
    const shared = share(counterpart, item);
    if (shared !== old[index]) same = false;
    return shared;
  });
  return same ? old : out;
}

function shareObject(old: Record<string, Json>, fresh: Record<string, Json>): Record<string, Json> {
  let same = Object.keys(old).length === Object.keys(fresh).length;
  const out: Record<string, Json> = {};
  for (const key of Object.keys(fresh)) {
    const shared = share(old[key], fresh[key]);
    if (!(key in old) || shared !== old[key]) same = false;
    out[key] = shared;
  }
  return same ? old : out;
}

/** `fresh`, with every part that equals the matching part of `old` replaced by that part. */
export function share<T>(old: Json, fresh: T): T {
  if (old === fresh) return fresh;
  if (Array.isArray(fresh)) return (Array.isArray(old) ? shareArray(old, fresh) : fresh) as T;
  if (isObject(fresh)) return (isObject(old) ? shareObject(old, fresh) : fresh) as T;
  return fresh;
}

/** One thing an applied event settled, which an older snapshot does not show yet. */
export type Settled =
  | { kind: 'run-ended'; jobId: string }
  | { kind: 'probed'; path: string }
  | { kind: 'download-ended'; modelId: string }
  | { kind: 'benchmark-result' };

const JOB_ENDS = new Set(['job_completed', 'video_job_completed', 'job_cancelled', 'job_failed']);
const RUN_ENDS = new Set([
  ...JOB_ENDS,
  'benchmark_completed',
  'benchmark_cancelled',
  'benchmark_failed',
]);
const DOWNLOAD_ENDS = new Set(['download-completed', 'download-cancelled', 'download-failed']);

/** What `message`, applied to `before`, settled; empty for the events that settle nothing. */
export function settledBy(before: AppSnapshot, message: WorkerEnvelope): Settled[] {
  const type = message.type;
  const d = new MessageData(message.data);
  if (RUN_ENDS.has(type)) {
    // A job's end that the page's snapshot already shows settles nothing: the page may show the
    // next job as active by then.
    if (JOB_ENDS.has(type) && jobEndIsKnown(before, d.text('job_id'))) return [];
    // The run the page showed as active is the one that ended, whatever id the message carries.
    const ids = new Set([before.runtime.active_job_id, d.text('job_id')]);
    ids.delete('');
    const settled: Settled[] = [...ids].map((jobId) => ({ kind: 'run-ended', jobId }));
    if (type === 'benchmark_completed' && isObject(d.raw.result)) settled.push({ kind: 'benchmark-result' });
    return settled;
  }
  if (type === 'media_info' || type === 'media_probe_failed') {
    const path = d.text('media_path');
    return path ? [{ kind: 'probed', path }] : [];
  }
  if (DOWNLOAD_ENDS.has(type)) {
    const modelId = d.text('model_id');
    return modelId ? [{ kind: 'download-ended', modelId }] : [];
  }
  return [];
}

/**
 * The settling events applied so far, numbered in order: a reload notes the number when it asks,
 * and its answer yields to the events applied after that.
 */
export class SettledLog {
  private count = 0;
  private entries: Array<{ at: number; settled: Settled }> = [];

  /** Notes what `message` settled, and answers it. */
  note(before: AppSnapshot, message: WorkerEnvelope): Settled[] {
    const settled = settledBy(before, message);
    if (settled.length === 0) return settled;
    this.count += 1;
    for (const item of settled) this.entries.push({ at: this.count, settled: item });
    return settled;
  }

  /** The mark a reload takes when it asks for its snapshot. */
  mark(): number {
    return this.count;
  }

  /** What was settled after `mark`; the earlier entries are forgotten, a snapshot asked at `mark` shows them. */
  since(mark: number): Settled[] {
    this.entries = this.entries.filter((entry) => entry.at > mark);
    return this.entries.map((entry) => entry.settled);
  }
}

/**
 * True when `answer`'s runtime is older than a run's end the page applied after asking: it still
 * shows the ended run, or no run at all (it was asked before the run began). The page's own
 * runtime then stands for it.
 */
export function answerIsBehind(answer: AppSnapshot, newer: readonly Settled[]): boolean {
  const ended = new Set(newer.flatMap((s) => (s.kind === 'run-ended' ? [s.jobId] : [])));
  return ended.has(answer.runtime.active_job_id) || (ended.size > 0 && answer.runtime.active_job_id === '');
}

/** `fresh`, less what newer events settled: the current snapshot's parts stand for those. */
function yieldToEvents(current: AppSnapshot, fresh: AppSnapshot, newer: readonly Settled[]): AppSnapshot {
  if (newer.length === 0) return fresh;
  const probed = new Set(newer.flatMap((s) => (s.kind === 'probed' ? [s.path] : [])));
  const downloads = new Set(newer.flatMap((s) => (s.kind === 'download-ended' ? [s.modelId] : [])));
  let runtime = fresh.runtime;
  if (answerIsBehind(fresh, newer)) {
    runtime = current.runtime;
  } else if (downloads.has(runtime.download_model_id)) {
    runtime = { ...runtime, download_model_id: current.runtime.download_model_id, download_progress: current.runtime.download_progress };
  }
  const before = new Map(current.media.map((item) => [item.path, item]));
  const media = fresh.media.map((item) => {
    const settled = before.get(item.path);
    return item.probe_status === 'pending' && probed.has(item.path) && settled && settled.probe_status !== 'pending' ? settled : item;
  });
  const benchmark = newer.some((s) => s.kind === 'benchmark-result');
  return { ...fresh, runtime, media, latest_benchmark: benchmark ? current.latest_benchmark : fresh.latest_benchmark };
}

/**
 * The snapshot after a reload: `fresh` with the page-only values carried over and, when events
 * were applied after it was asked for (`newer`), what those events settled.
 */
export function mergeReloadedSnapshot(current: AppSnapshot, answer: AppSnapshot, newer: readonly Settled[] = []): AppSnapshot {
  const fresh = yieldToEvents(current, answer, newer);
  const before = new Map(current.media.map((item) => [item.id, item]));
  const media = fresh.media.map((item) => {
    const old = before.get(item.id);
    if (item.probe_status !== 'pending' || old?.probe_status !== 'pending') return item;
    const kept = { ...item };
    if (old.probe_stage !== undefined) kept.probe_stage = old.probe_stage;
    if (old.probe_started_at !== undefined) kept.probe_started_at = old.probe_started_at;
    return kept;
  });
  let runtime = fresh.runtime;
  if (
    runtime.result_preview_data_url === '' &&
    runtime.active_job_id !== '' &&
    runtime.active_job_id === current.runtime.active_job_id
  ) {
    runtime = { ...runtime, result_preview_data_url: current.runtime.result_preview_data_url };
  }
  // A new top-level object always: the reload itself is a change that readers may wait for.
  return { ...share(current, { ...fresh, media, runtime }) };
}
