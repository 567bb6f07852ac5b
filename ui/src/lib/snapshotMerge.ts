// Carries page-only values across a snapshot reload: the probe phase of items still being probed,
// and the live preview of a job that is still running. The answer keeps every part of the current
// snapshot that the fresh one repeats unchanged (down to single media items and jobs), so a reload
// over a large library re-renders only what changed.
import type { AppSnapshot } from './types';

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
  // A new top-level object always: the reload itself is a change that readers may wait for.
  return { ...share(current, { ...fresh, media, runtime }) };
}
