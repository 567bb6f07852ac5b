// What a media row shows: its size line, its queue badge and its failure mark.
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

/** What a row marks about its jobs: its newest in-flight job's status, and why its newest job failed. */
export interface RowJobMarks {
  inflight: Map<string, string>;
  failures: Map<string, string>;
}

/** Each media id's job marks, found in one pass over the jobs (newest first, as the snapshot lists them). */
export function jobMarksByMedia(jobs: readonly JobRecord[]): RowJobMarks {
  const inflight = new Map<string, string>();
  const failures = new Map<string, string>();
  const seen = new Set<string>();
  for (const job of jobs) {
    if (!seen.has(job.media_id)) {
      seen.add(job.media_id);
      if (job.status === 'failed') failures.set(job.media_id, failureReason(job));
    }
    if (INFLIGHT.has(job.status) && !inflight.has(job.media_id)) inflight.set(job.media_id, job.status);
  }
  return { inflight, failures };
}

/** Why the item's newest job failed, or "" when it has no job or its newest job did not fail. */
export function newestJobFailure(jobs: readonly JobRecord[], mediaId: string): string {
  const newest = jobs.find((job) => job.media_id === mediaId);
  return newest?.status === 'failed' ? failureReason(newest) : '';
}

const failureReason = (job: JobRecord): string => job.error.trim() || 'No reason was reported.';

/** The accessible name and tooltip of a row's failure mark. */
export const failureLabel = (reason: string): string => `Failed: ${reason}`;

/** The queue badge of an in-flight item: its newest in-flight job's status, capitalised; "Queued" when none. */
export function queueBadge(status: string | undefined): string {
  const text = status ?? 'queued';
  return text.charAt(0).toUpperCase() + text.slice(1);
}
