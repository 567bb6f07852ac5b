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

/** The newest in-flight job's status of an in-flight item, capitalised; "Queued" when none. */
export function queueBadge(item: MediaItem, jobs: JobRecord[]): string {
  const status = jobs.find((job) => job.media_id === item.id && INFLIGHT.has(job.status))?.status ?? 'queued';
  return status.charAt(0).toUpperCase() + status.slice(1);
}
