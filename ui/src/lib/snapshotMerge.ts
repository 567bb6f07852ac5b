// Carries page-only values across a snapshot reload: the probe phase of items still being probed,
// and the live preview of a job that is still running.
import type { AppSnapshot } from './types';

export function mergeReloadedSnapshot(current: AppSnapshot, fresh: AppSnapshot): AppSnapshot {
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
  return { ...fresh, media, runtime };
}
