import { expect, it } from 'vitest';
import { inflightStatusByMedia, queueBadge } from '../../src/lib/mediaRows';
import { job } from '../fixtures/snapshots';

it("a queue badge shows the item's newest in-flight status, capitalised", () => {
  // Newest first, as the snapshot lists jobs.
  const statuses = inflightStatusByMedia([
    job('j5', 'a', { status: 'completed' }),
    job('j4', 'a', { status: 'queued' }),
    job('j3', 'a', { status: 'running' }),
    job('j2', 'b', { status: 'cancelling' }),
    job('j1', 'c', { status: 'failed' }),
  ]);
  expect(['a', 'b', 'c'].map((id) => queueBadge(statuses.get(id)))).toEqual(['Queued', 'Cancelling', 'Queued']);
  expect(statuses.has('c')).toBe(false);
});
