// Estimate of the running item's and the whole queue's remaining time from measured jobs.
import type { AppSnapshot, JobRecord } from './types';

export interface QueueTiming {
  currentSeconds: number | null;
  razaName: string;
  razaSeconds: number | null;
  queueSeconds: number | null;
  knownSeconds: number;
  unknownItems: number;
  itemCount: number;
}

const positive = (value: unknown): value is number =>
  typeof value === 'number' && Number.isFinite(value) && value > 0;

const ENDED = new Set(['cancelling', 'cancelled', 'failed', 'interrupted']);

export function queueTiming(snapshot: AppSnapshot): QueueTiming | null {
  const runtime = snapshot.runtime;
  const active = snapshot.jobs.find((job) => job.id === runtime.active_job_id);
  if (!active || ENDED.has(active.status) || runtime.status_title === 'Cancelling') return null;

  const queued = snapshot.jobs.filter((job) => job.status === 'queued').reverse();
  if (queued.length === 0) return null;

  const rate = new Map<string, number>();
  for (const job of snapshot.jobs) {
    if (
      job.status === 'completed' &&
      job.work_key &&
      positive(job.work_units) &&
      positive(job.elapsed_seconds) &&
      !rate.has(job.work_key)
    ) {
      rate.set(job.work_key, job.elapsed_seconds / job.work_units);
    }
  }

  const eta = runtime.estimated_remaining_seconds;
  const part = runtime.progress / 100;
  if (active.work_key && positive(active.work_units) && positive(eta) && part > 0 && part < 1) {
    rate.set(active.work_key, eta / (1 - part) / active.work_units);
  }

  const cost = (job: JobRecord): number | null => {
    const r = rate.get(job.work_key);
    return positive(r) && positive(job.work_units) ? r * job.work_units : null;
  };

  let currentSeconds: number | null = null;
  if (positive(eta)) currentSeconds = eta;
  else {
    const activeCost = cost(active);
    if (activeCost !== null) currentSeconds = Math.max(0, activeCost - runtime.elapsed_seconds);
  }

  const costs = queued.map(cost);
  const unknownItems = costs.filter((c) => c === null).length + (currentSeconds === null ? 1 : 0);
  const knownSeconds = (currentSeconds ?? 0) + costs.reduce<number>((sum, c) => sum + (c ?? 0), 0);

  return {
    currentSeconds,
    razaName: queued[0].media_name,
    razaSeconds: costs[0],
    queueSeconds: unknownItems === 0 ? knownSeconds : null,
    knownSeconds,
    unknownItems,
    itemCount: queued.length + 1,
  };
}
