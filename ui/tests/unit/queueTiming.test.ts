import { describe, expect, it } from 'vitest';
import { queueTiming, type QueueTiming } from '../../src/lib/queueTiming';
import type { JobRecord } from '../../src/lib/types';
import { queueTimingLines } from '../../src/lib/workspace';
import { job, snapshot } from '../fixtures/snapshots';

const running = (overrides: Partial<JobRecord> = {}) =>
  job('run', 'm0', { status: 'running', work_key: 'k', work_units: 10, ...overrides });
const queued = (id: string, overrides: Partial<JobRecord> = {}) =>
  job(id, id, { status: 'queued', work_key: 'k', work_units: 10, media_name: `${id}.jpg`, ...overrides });

function state(jobs: JobRecord[], runtime: { progress?: number; eta?: number; elapsed?: number; title?: string } = {}) {
  const s = snapshot({ jobs });
  s.runtime = {
    ...s.runtime,
    active_job_id: 'run',
    progress: runtime.progress ?? 0,
    estimated_remaining_seconds: runtime.eta ?? 0,
    elapsed_seconds: runtime.elapsed ?? 0,
    status_title: runtime.title ?? 'Enhancing',
  };
  return s;
}

// One running job at 50 % with 60 s left and two queued of the same key and size.
const measured: QueueTiming = {
  currentSeconds: 60,
  razaName: 'q1.jpg',
  razaSeconds: 120,
  queueSeconds: 300,
  knownSeconds: 300,
  unknownItems: 0,
  itemCount: 3,
};

describe('queueTiming', () => {
  it('uses the running job’s own pace for its key', () => {
    // Newest first: q2 was queued after q1, so q1 runs next.
    const timing = queueTiming(state([queued('q2'), queued('q1'), running()], { progress: 50, eta: 60 }));
    expect(timing).toEqual(measured);
  });

  it('falls back to the newest completed job of each key and counts unmeasured items', () => {
    const jobs = [
      queued('q2', { work_key: 'other' }),
      queued('q1'),
      running(),
      job('new', 'x', { status: 'completed', work_key: 'k', work_units: 10, elapsed_seconds: 50 }),
      job('old', 'y', { status: 'completed', work_key: 'k', work_units: 10, elapsed_seconds: 500 }),
    ];
    const timing = queueTiming(state(jobs, { elapsed: 20 }));
    expect(timing).toMatchObject({ currentSeconds: 30, razaSeconds: 50, queueSeconds: null, knownSeconds: 80, unknownItems: 1 });
  });

  it('reports the current item as unmeasured without a rate or estimate', () => {
    const timing = queueTiming(state([queued('q1', { work_key: '' }), running({ work_key: '' })]));
    expect(timing).toMatchObject({ currentSeconds: null, razaSeconds: null, unknownItems: 2, knownSeconds: 0 });
  });

  it.each([
    ['no queued job', [running()], {}],
    ['no active job', [queued('q1')], {}],
    ['the active job is cancelling', [queued('q1'), running({ status: 'cancelling' })], {}],
    ['a cancel is shown', [queued('q1'), running()], { title: 'Cancelling' }],
  ])('answers none with %s', (_name, jobs, runtime) => {
    expect(queueTiming(state(jobs, runtime))).toBeNull();
  });
});

describe('queue-time line', () => {
  const timing = (over: Partial<QueueTiming>): QueueTiming => ({ ...measured, ...over });

  it.each([
    ['all measured', {}, 'Current item: ≈ 1:00 · Whole queue: ≈ 5:00', 'Next: q1.jpg · ≈ 2:00'],
    [
      'nothing measured',
      { currentSeconds: null, razaSeconds: null, queueSeconds: null, unknownItems: 2 },
      'Current item: measuring… · Whole queue: measuring 2 items…',
      'Next: q1.jpg · time not yet measured',
    ],
    ['one item unmeasured', { queueSeconds: null, unknownItems: 1 }, 'Current item: ≈ 1:00 · Whole queue: measuring 1 item…', 'Next: q1.jpg · ≈ 2:00'],
  ])('%s', (_name, over, current, next) => {
    expect(queueTimingLines(timing(over))).toEqual({ current, next });
  });
});
