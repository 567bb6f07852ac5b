// What a media row shows: its size line and its queue badge.
import { formatDuration } from './format';
import type { JobRecord, MediaItem } from './types';

export const INFLIGHT = new Set(['queued', 'starting', 'running', 'cancelling']);

export function sizeLine(item: MediaItem): string {
  if (item.probe_status === 'pending') return 'Preparing preview…';
  if (item.probe_status === 'failed') return item.error;
  if (item.width) {
    const size = `${item.width} × ${item.height}`;
    if (item.kind === 'video') return `${size} · ${formatDuration(item.duration_seconds)}`;
    return `${size} · ${((item.width * item.height) / 1_000_000).toFixed(1)} MP`;
  }
  return 'Preparing preview…';
}

/** Each media id's newest in-flight job status, found in one pass over the jobs (newest first). */
export function inflightStatusByMedia(jobs: readonly JobRecord[]): Map<string, string> {
  const statuses = new Map<string, string>();
  for (const job of jobs) {
    if (INFLIGHT.has(job.status) && !statuses.has(job.media_id)) statuses.set(job.media_id, job.status);
  }
  return statuses;
}

/** The queue badge of an in-flight item: its newest in-flight job's status, capitalised; "Queued" when none. */
export function queueBadge(status: string | undefined): string {
  const text = status ?? 'queued';
  return text.charAt(0).toUpperCase() + text.slice(1);
}
