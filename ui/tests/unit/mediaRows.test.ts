import { expect, it } from 'vitest';
import { jobMarksByMedia, markLabel, markPill, markStrip, newestJobMark, queueBadge } from '../../src/lib/mediaRows';
import { job } from '../fixtures/snapshots';

const exited = 'The inference engine exited with signal 9. Restarting…';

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
  job('i2', 'f', { status: 'interrupted', error: exited }),
  job('i1', 'g', { status: 'interrupted', error: '' }),
  job('g0', 'g', { status: 'failed', error: 'an older failure' }),
  job('h2', 'h', { status: 'completed' }),
  job('h1', 'h', { status: 'interrupted', error: exited }),
  job('k2', 'k', { status: 'cancelled' }),
  job('k1', 'k', { status: 'interrupted', error: exited }),
];

it("a queue badge shows the item's newest in-flight status, capitalised", () => {
  const { inflight } = jobMarksByMedia(jobs);
  expect(['a', 'b', 'c'].map((id) => queueBadge(inflight.get(id)))).toEqual(['Queued', 'Cancelling', 'Queued']);
  expect(inflight.has('c')).toBe(false);
});

it('only an item whose newest job failed or was stopped is marked, with its reason; running it again clears the mark', () => {
  const { marks } = jobMarksByMedia(jobs);
  expect(Object.fromEntries(marks)).toEqual({
    c: { kind: 'failed', reason: 'CUDA out of memory' },
    d: { kind: 'failed', reason: 'No reason was reported.' },
    f: { kind: 'interrupted', reason: exited },
    g: { kind: 'interrupted', reason: 'No reason was reported.' },
  });
  // The preview pane reads the same rule for the selected item.
  for (const id of ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'k', 'none'])
    expect(newestJobMark(jobs, id)).toEqual(marks.get(id) ?? null);
});

it.each([
  ['failed', 'CUDA out of memory', 'Failed', 'Processing failed'],
  ['interrupted', exited, 'Stopped — not written', 'Processing stopped; nothing was written'],
] as const)('the words of the %s mark on the pill, its tooltip and the strip', (kind, reason, pill, strip) => {
  const mark = { kind, reason };
  expect([markPill(mark), markLabel(mark), markStrip(mark)]).toEqual([pill, `${pill}: ${reason}`, `${strip}: ${reason}`]);
});
