import { expect, it } from 'vitest';
import { jobMarksByMedia, newestJobFailure, queueBadge } from '../../src/lib/mediaRows';
import { job } from '../fixtures/snapshots';

// Newest first, as the snapshot lists jobs.
const jobs = [
  job('j6', 'd', { status: 'failed', error: '  ' }),
  job('j5', 'a', { status: 'completed' }),
  job('j4', 'a', { status: 'queued' }),
  job('j3', 'a', { status: 'running' }),
  job('j2', 'b', { status: 'cancelling' }),
  job('j1', 'c', { status: 'failed', error: 'CUDA out of memory' }),
  job('j0', 'b', { status: 'failed', error: 'an older failure' }),
  job('rerun', 'e', { status: 'queued' }),
  job('first', 'e', { status: 'failed', error: 'boom' }),
];

it("a queue badge shows the item's newest in-flight status, capitalised", () => {
  const { inflight } = jobMarksByMedia(jobs);
  expect(['a', 'b', 'c'].map((id) => queueBadge(inflight.get(id)))).toEqual(['Queued', 'Cancelling', 'Queued']);
  expect(inflight.has('c')).toBe(false);
});

it('only an item whose newest job failed is marked, with its reason; running it again clears the mark', () => {
  const { failures } = jobMarksByMedia(jobs);
  expect(Object.fromEntries(failures)).toEqual({ c: 'CUDA out of memory', d: 'No reason was reported.' });
  // The preview pane reads the same rule for the selected item.
  for (const id of ['a', 'b', 'c', 'd', 'e', 'none']) expect(newestJobFailure(jobs, id)).toBe(failures.get(id) ?? '');
});
