import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  REFRESH_DEBOUNCE_MS,
  REFRESH_MAX_SPACING_MS,
  REFRESH_MAX_WAIT_MS,
  RefreshScheduler,
  RELOAD_SPACING,
} from '../../src/lib/snapshotRefresh';

// A reload whose answers the test releases one at a time.
function setup() {
  const answers: Array<() => void> = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const reload = vi.fn(
    () =>
      new Promise<void>((resolve) => {
        inFlight += 1;
        maxInFlight = Math.max(maxInFlight, inFlight);
        answers.push(() => {
          inFlight -= 1;
          resolve();
        });
      }),
  );
  const scheduler = new RefreshScheduler(reload, () => Date.now());
  const answer = async () => {
    answers.shift()!();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { scheduler, reload, answer, maxInFlight: () => maxInFlight };
}

describe('RefreshScheduler', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs one reload 80 ms after the last of a short burst', async () => {
    const t = setup();
    for (let i = 0; i < 10; i += 1) {
      t.scheduler.schedule();
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(REFRESH_DEBOUNCE_MS - 11);
    expect(t.reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(t.reload).toHaveBeenCalledTimes(1);
  });

  it('does not let a steady stream of requests postpone the reload for ever', async () => {
    const t = setup();
    const calls: number[] = [];
    t.reload.mockImplementation(async () => void calls.push(Date.now()));
    const start = Date.now();
    for (let i = 0; i < 190; i += 1) {
      t.scheduler.schedule();
      await vi.advanceTimersByTimeAsync(20);
    }
    // 3.8 s of requests every 20 ms: a reload every 500 ms, not one at the end only.
    expect(calls.map((at) => at - start)).toEqual([500, 1000, 1500, 2000, 2500, 3000, 3500]);
    // The last requests (up to 3780 ms) are served 80 ms after the last one.
    await vi.advanceTimersByTimeAsync(REFRESH_DEBOUNCE_MS);
    expect(calls.at(-1)! - start).toBe(3780 + REFRESH_DEBOUNCE_MS);
    expect(calls.length).toBe(8);
  });

  it.each([
    ['a slow reload spaces the next debounced one by four times its duration', 300, 300 + RELOAD_SPACING * 300],
    ['the spacing has a ceiling', 2000, 2000 + REFRESH_MAX_SPACING_MS],
  ])('%s', async (_name, takes, nextAt) => {
    const t = setup();
    const starts: number[] = [];
    const start = Date.now();
    t.reload.mockImplementation(async () => {
      starts.push(Date.now() - start);
      await new Promise((resolve) => setTimeout(resolve, takes));
    });
    for (let i = 0; i < 500; i += 1) {
      t.scheduler.schedule();
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(starts.slice(0, 2)).toEqual([REFRESH_MAX_WAIT_MS, REFRESH_MAX_WAIT_MS + nextAt]);
    // A direct reload (after a user action) is not held back.
    const before = t.reload.mock.calls.length;
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_SPACING_MS + 2000);
    void t.scheduler.run();
    expect(t.reload.mock.calls.length).toBe(before + 2);
  });

  it('never overlaps reloads: requests during one share a single reload after it', async () => {
    const t = setup();
    const first = t.scheduler.run();
    let secondDone = false;
    const second = t.scheduler.run().then(() => (secondDone = true));
    const third = t.scheduler.run();
    t.scheduler.schedule();
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_WAIT_MS);
    expect(t.reload).toHaveBeenCalledTimes(1);

    await t.answer();
    await first;
    expect(t.reload).toHaveBeenCalledTimes(2);
    expect(secondDone).toBe(false);
    await t.answer();
    await Promise.all([second, third]);
    expect(t.reload).toHaveBeenCalledTimes(2);
    expect(t.maxInFlight()).toBe(1);
  });

  it.each([
    ['an event applied meanwhile: the next reload follows at once', true, true, [0, 1000]],
    ['an event and no request: still followed at once', true, false, [0, 1000]],
    ['no event: the next debounced reload is spaced', false, true, [0, 1000 + RELOAD_SPACING * 1000]],
  ])('%s', async (_name, event, request, expected) => {
    const t = setup();
    const starts: number[] = [];
    const start = Date.now();
    t.reload.mockImplementation(async () => {
      starts.push(Date.now() - start);
      await new Promise((resolve) => setTimeout(resolve, 1000));
    });
    void t.scheduler.run();
    await vi.advanceTimersByTimeAsync(300);
    if (request) t.scheduler.schedule();
    if (event) t.scheduler.newerEventApplied();
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_SPACING_MS + 5000);
    // One follow-up only: the reload it starts is newer than the event.
    expect(starts).toEqual(expected);
  });

  it('an event with no reload in flight changes nothing', async () => {
    const t = setup();
    t.scheduler.newerEventApplied();
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_WAIT_MS);
    expect(t.reload).not.toHaveBeenCalled();
  });

  it('a failed reload does not block the next one', async () => {
    const t = setup();
    t.reload.mockRejectedValueOnce(new Error('gone'));
    await t.scheduler.run();
    t.scheduler.run();
    expect(t.reload).toHaveBeenCalledTimes(2);
  });

  it('cancel forgets a debounced request', async () => {
    const t = setup();
    t.scheduler.schedule();
    t.scheduler.cancel();
    await vi.advanceTimersByTimeAsync(REFRESH_MAX_WAIT_MS);
    expect(t.reload).not.toHaveBeenCalled();
  });
});
