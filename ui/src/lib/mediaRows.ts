// What a media row shows: its size line, its queue badge and the mark of a photo left without output.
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

/** Why a row's photo has no output: its newest job failed, or was stopped before it finished
 *  (an engine exit, the engine given up, the program closing). */
export interface JobMark {
  kind: 'failed' | 'interrupted';
  reason: string;
}

/** What a row marks about its jobs: its newest in-flight job's status, and why its newest job wrote nothing. */
export interface RowJobMarks {
  inflight: Map<string, string>;
  marks: Map<string, JobMark>;
}

/** Each media id's job marks, found in one pass over the jobs (newest first, as the snapshot lists them). */
export function jobMarksByMedia(jobs: readonly JobRecord[]): RowJobMarks {
  const inflight = new Map<string, string>();
  const marks = new Map<string, JobMark>();
  const seen = new Set<string>();
  for (const job of jobs) {
    if (!seen.has(job.media_id)) {
      seen.add(job.media_id);
      const mark = jobMark(job);
      if (mark) marks.set(job.media_id, mark);
    }
    if (INFLIGHT.has(job.status) && !inflight.has(job.media_id)) inflight.set(job.media_id, job.status);
  }
  return { inflight, marks };
}

/** The mark of the item's newest job, or null when it has no job or its newest job is not marked. */
export function newestJobMark(jobs: readonly JobRecord[], mediaId: string): JobMark | null {
  const newest = jobs.find((job) => job.media_id === mediaId);
  return newest ? jobMark(newest) : null;
}

function jobMark(job: JobRecord): JobMark | null {
  const kind = job.status === 'failed' || job.status === 'interrupted' ? job.status : null;
  return kind && { kind, reason: job.error.trim() || 'No reason was reported.' };
}

// A stopped job is no verdict on its file (running it again may well succeed), a failed one is:
// the words, and the glyph each badge class draws, keep the two apart.
const MARK_WORDS: Record<JobMark['kind'], { pill: string; strip: string; badgeClass: string }> = {
  failed: { pill: 'Failed', strip: 'Processing failed', badgeClass: 'failure-badge' },
  interrupted: { pill: 'Stopped — not written', strip: 'Processing stopped; nothing was written', badgeClass: 'interrupted-badge' },
};

/** The words of a row's pill. */
export const markPill = (mark: JobMark): string => MARK_WORDS[mark.kind].pill;
/** The class that tells the pill's kind apart. */
export const markBadgeClass = (mark: JobMark): string => MARK_WORDS[mark.kind].badgeClass;
/** The accessible name and tooltip of a row's pill. */
export const markLabel = (mark: JobMark): string => `${markPill(mark)}: ${mark.reason}`;
/** The strip beside the preview of the selected item. */
export const markStrip = (mark: JobMark): string => `${MARK_WORDS[mark.kind].strip}: ${mark.reason}`;

/** The queue badge of an in-flight item: its newest in-flight job's status, capitalised; "Queued" when none. */
export function queueBadge(status: string | undefined): string {
  const text = status ?? 'queued';
  return text.charAt(0).toUpperCase() + text.slice(1);
}
