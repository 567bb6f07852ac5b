// The end of each job between two snapshots, as the native side ends it: the job is counted into
// its run (the jobs the queue ran since it was last idle), and the status moves on to the next
// item while the queue has work, or tells the run's outcome once it is idle. A run with a failed
// item never ends on "Complete", and no job's end in the middle of a run reads as the run's end.
import type { AppSnapshot, JobRecord, RunTally, RuntimeStatus } from './types';

export type JobEndStatus = 'completed' | 'failed' | 'cancelled';

const FINAL = new Set(['completed', 'failed', 'cancelled', 'interrupted']);

export function idleRun(): RunTally {
  return { written: 0, failed: 0, first_failed_name: '', first_failure: '', last_job_id: '', ended: true };
}

/** The status line a run's end leaves; null for a run in which nothing was counted. */
export function runEndLine(run: RunTally): { title: string; detail: string } | null {
  if (run.failed === 0) {
    return run.written === 0 ? null : { title: 'Complete', detail: 'The output was written successfully.' };
  }
  const failure = [run.first_failed_name, run.first_failure].filter((part) => part !== '').join(': ');
  const which = failure === '' ? '.' : `${run.failed === 1 ? ': ' : ', the first: '}${failure}`;
  return {
    title: run.written === 0 ? 'Could not finish' : 'Finished with errors',
    detail: `${run.written} of ${run.written + run.failed} written; ${run.failed} could not be processed${which}`,
  };
}

/**
 * True when `snapshot` already shows the end of job `jobId`: a reload answered after the native side
 * ended it can reach the page before the job's final message does, and that message is then old news.
 */
export function jobEndIsKnown(snapshot: AppSnapshot, jobId: string): boolean {
  if (jobId !== '' && snapshot.runtime.run.last_job_id === jobId) return true;
  const job = snapshot.jobs.find((j) => j.id === jobId);
  return job !== undefined && FINAL.has(job.status);
}

/**
 * True when the page leaves job `jobId`'s end to the next snapshot, whose native tally decides: its
 * list does not hold the job (the reload that shows it is still on the way), or the end would close
 * the run while the list may miss jobs or ends the native side has since had (`listCurrent` false).
 * Counted into a tally the page cannot trust, the end would show a run's end that is not the run's.
 * A cancel ends its run whatever else is queued, so only an unknown job's cancel waits.
 */
export function jobEndWaits(snapshot: AppSnapshot, jobId: string, status: JobEndStatus, listCurrent: boolean): boolean {
  if (!snapshot.jobs.some((job) => job.id === jobId)) return true;
  if (status === 'cancelled' || listCurrent) return false;
  return !snapshot.jobs.some((job) => job.id !== jobId && job.status === 'queued');
}

function counted(run: RunTally, jobId: string, status: JobEndStatus, name: string, error: string): RunTally {
  const next = run.ended ? { ...idleRun(), ended: false } : { ...run };
  next.last_job_id = jobId;
  if (status === 'completed') next.written += 1;
  else if (status === 'failed') {
    if (next.failed === 0) {
      next.first_failed_name = name;
      next.first_failure = error;
    }
    next.failed += 1;
  }
  return next;
}

function showNextItem(rt: RuntimeStatus): void {
  rt.status_title = 'Queued';
  rt.status_detail = 'Sending the next item to the inference engine.';
  rt.progress = 0;
  rt.result_preview_data_url = '';
}

/**
 * Ends job `jobId` in `next`, a copy whose runtime status the caller has already given the final
 * message's own fields: records the job's end in the job list, counts it into the run, and then
 * either takes the next queued job as the native dispatch does, or ends the run with its outcome.
 * A cancelled job ends its run with the cancel's own texts: the user's cancel empties the queue
 * before it stops the running job, whatever the page's list still shows. An end that waits for the
 * snapshot (jobEndWaits) never comes here.
 */
export function endJob(next: AppSnapshot, jobId: string, status: JobEndStatus, error: string, outputPath = ''): void {
  const rt = next.runtime;
  // The list is copied only when a record in it changes.
  let jobs: JobRecord[] | null = null;
  const change = (index: number, fields: Partial<JobRecord>) => {
    jobs ??= next.jobs.slice();
    jobs[index] = { ...jobs[index], ...fields };
    next.jobs = jobs;
  };
  const index = next.jobs.findIndex((job) => job.id === jobId);
  const name = index >= 0 ? next.jobs[index].media_name : '';
  if (index >= 0) change(index, { status, error, output_path: outputPath, progress: status === 'completed' ? 100 : 0 });
  rt.run = counted(rt.run, jobId, status, name, error);
  if (status === 'cancelled') {
    rt.run.ended = true;
    return;
  }
  // The list is newest first: the oldest queued job is the next to run.
  let following = next.jobs.length - 1;
  while (following >= 0 && next.jobs[following].status !== 'queued') following -= 1;
  if (following >= 0) {
    change(following, { status: 'starting' });
    rt.active_job_id = next.jobs[following].id;
    showNextItem(rt);
    return;
  }
  rt.run.ended = true;
  const line = runEndLine(rt.run);
  if (line) {
    rt.status_title = line.title;
    rt.status_detail = line.detail;
  }
}
