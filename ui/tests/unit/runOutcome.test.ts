// The page ends each job between two snapshots as the native side does: the shared run outcomes
// (tests/fixtures/run_outcomes.json, also driven through the native host) end on the same texts,
// no job's end in the middle of a run reads "Complete" or offers Start, and a final message the
// page's snapshot already shows changes nothing.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { readiness, startControl } from '../../src/lib/start/startReadiness';
import { settledBy } from '../../src/lib/snapshotMerge';
import { idleRun } from '../../src/lib/runOutcome';
import type { AppSnapshot, JsonValue, RunTally } from '../../src/lib/types';
import { applyWorkerMessage, jobEndWaitsForSnapshot } from '../../src/lib/workerReducer';
import { job, media, snapshot } from '../fixtures/snapshots';

interface Case {
  case: string;
  jobs: [string, string, string?][];
  title: string;
  detail: string;
}

const cases: Case[] = JSON.parse(readFileSync(resolve(process.cwd(), '../tests/fixtures/run_outcomes.json'), 'utf8'));

const flags = { startingJob: false, jobEndUnseen: false, cancelInProgress: false, stageDownloadsRunning: false, editReady: false, editBlocked: false };
const controlKind = (s: AppSnapshot) =>
  startControl(s, readiness(s, null, [], flags), [], { ...flags, stageCancelRequested: false }).kind;

const apply = (s: AppSnapshot, type: string, data: JsonValue) => applyWorkerMessage(s, { type, data });

const showing = (s: AppSnapshot, active_job_id: string, status_title: string, run: Partial<RunTally>): AppSnapshot => ({
  ...s,
  runtime: { ...s.runtime, active_job_id, status_title, run: { ...idleRun(), ...run } },
});

// The page as the start's reload left it: the first job sent, the rest queued (the list newest
// first), and the tally of an earlier run that ended with a failure, which the new run must not
// inherit.
function started(names: string[]): AppSnapshot {
  const s = snapshot({
    media: names.map((name, i) => media(`m${i}`, { name })),
    jobs: names.map((name, i) => job(`j${i}`, `m${i}`, { media_name: name, status: i === 0 ? 'starting' : 'queued', created_at: i })).reverse(),
    settings: { ...snapshot().settings, task: 'upscale', batch_mode: true },
  });
  return showing(s, 'j0', 'Queued', { written: 4, failed: 1, first_failed_name: 'old.jpg', first_failure: 'Out of memory.', last_job_id: 'old' });
}

describe('a run ends on the native side’s texts', () => {
  it.each(cases)('$case', ({ jobs, title, detail }) => {
    let s = started(jobs.map(([name]) => name));
    jobs.forEach(([, outcome, reason], i) => {
      const id = `j${i}`;
      if (outcome === 'queued') return;
      s = apply(s, 'job_started', { job_id: id });
      if (outcome === 'written') s = apply(s, 'job_completed', { job_id: id, output_path: `/out/${id}.png` });
      else if (outcome === 'failed') s = apply(s, 'job_failed', { job_id: id, error_message: reason ?? '' });
      else s = apply(s, 'job_cancelled', { job_id: id });
      const last = i === jobs.length - 1 || outcome === 'cancelled';
      if (!last) {
        // Between two items: the next one is on its way, and the queue's controls stay.
        expect([s.runtime.status_title, s.runtime.status_detail, s.runtime.active_job_id]).toEqual([
          'Queued',
          'Sending the next item to the inference engine.',
          `j${i + 1}`,
        ]);
        expect(controlKind(s)).toBe('queue');
      }
    });
    expect([s.runtime.status_title, s.runtime.status_detail, s.runtime.active_job_id]).toEqual([title, detail, '']);
  });
});

describe('a final message the snapshot already shows', () => {
  // A reload answered after the native side ended j0 and sent j1 reaches the page first.
  const newer = (() => {
    const s = started(['a.jpg', 'b.jpg', 'c.jpg']);
    s.jobs = s.jobs.map((j) => (j.id === 'j0' ? { ...j, status: 'completed' } : j.id === 'j1' ? { ...j, status: 'starting' } : j));
    return showing(s, 'j1', 'Processing', { written: 1, last_job_id: 'j0', ended: false });
  })();

  it.each<[string, AppSnapshot]>([
    ['the job list shows it ended', newer],
    ['only the tally has counted it', { ...newer, jobs: started(['a.jpg', 'b.jpg', 'c.jpg']).jobs }],
  ])('changes nothing and settles nothing: %s', (_, before) => {
    const message = { type: 'job_completed', data: { job_id: 'j0', output_path: '/out/j0.png' } };
    const after = applyWorkerMessage(before, message);
    expect(after.runtime).toEqual(before.runtime);
    expect(after.jobs).toBe(before.jobs);
    expect(settledBy(before, message)).toEqual([]);
  });
});

describe('a job’s end the page cannot place waits for the next snapshot', () => {
  // The page holds j0 running and j1 queued; the native side may have more.
  const listed = () => started(['a.jpg', 'b.jpg']);
  const failed = (id: string) => ({ type: 'job_failed', data: { job_id: id, error_message: 'The input picture could not be opened.' } });

  it.each<[string, () => AppSnapshot, string, string, boolean, boolean]>([
    ['a job the list does not hold yet', () => snapshot({ media: [media('m0')] }), 'job_failed', 'j0', true, true],
    ['a job the list does not hold yet, ended by a cancel', listed, 'job_cancelled', 'j9', true, true],
    ['the last job of a list that may miss jobs', () => apply(listed(), 'job_failed', failed('j0').data), 'job_failed', 'j1', false, true],
    ['the last job of a current list', () => apply(listed(), 'job_failed', failed('j0').data), 'job_failed', 'j1', true, false],
    ['a job with another queued after it, in a list that may miss jobs', listed, 'job_failed', 'j0', false, false],
    ['a cancel of a listed job, in a list that may miss jobs', listed, 'job_cancelled', 'j0', false, false],
  ])('%s', (_, before, type, jobId, listCurrent, waits) => {
    const s = before();
    const message = { type, data: { job_id: jobId, error_message: 'The input picture could not be opened.' } };
    expect(jobEndWaitsForSnapshot(s, message, listCurrent)).toBe(waits);
    const after = applyWorkerMessage(s, message, 0, listCurrent);
    if (waits) expect(after).toBe(s);
    else expect(after.runtime.run.last_job_id).toBe(jobId);
  });

  it('three jobs that end before the list shows them leave no end line of their own', () => {
    let s = showing(snapshot({ media: ['a', 'b', 'c'].map((n, i) => media(`m${i}`, { name: `${n}.jpg` })) }), '', 'Ready', {});
    for (const id of ['j0', 'j1', 'j2']) {
      s = apply(s, 'job_started', { job_id: id });
      s = apply(s, 'job_failed', failed(id).data);
      expect([s.runtime.status_title, s.runtime.run.ended]).toEqual(['Processing', true]);
    }
  });
});
