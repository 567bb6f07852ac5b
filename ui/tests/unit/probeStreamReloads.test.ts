// A 2,000-item folder being probed: a probe outcome (with its "state-changed") every few
// milliseconds while each reload of the large library takes a while. The outcomes must not chain
// reloads back to back: the page's real scheduler keeps them spaced, so reloads take at most about
// a fifth of the page's time, and the library still ends fully probed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from '../../src/lib/appState.svelte';
import { REFRESH_MAX_WAIT_MS, RELOAD_SPACING } from '../../src/lib/snapshotRefresh';
import type { AppSnapshot } from '../../src/lib/types';
import { slowReloadBridge } from '../fixtures/bridge';
import { media, snapshot } from '../fixtures/snapshots';

const ITEMS = 2000;
const OUTCOME_EVERY_MS = 4;
const RELOAD_MS = 120;

describe('reloads while a large folder is probed', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete window.__QUELLORA__;
    vi.useRealTimers();
  });

  it('stay spaced: reloads take at most about a fifth of the time', async () => {
    let native: AppSnapshot = snapshot({
      media: Array.from({ length: ITEMS }, (_, i) => media(`m${i}`, { probe_status: 'pending', width: 0, height: 0 })),
    });
    const { bridge, reloads, emit } = slowReloadBridge(() => native, RELOAD_MS);
    window.__QUELLORA__ = bridge;
    const app = new AppState();
    await app.start();

    const begin = Date.now();
    for (let i = 0; i < ITEMS; i += 1) {
      const path = `/media/m${i}.jpg`;
      native = { ...native, media: native.media.map((item) => (item.path === path ? { ...item, probe_status: 'ready', width: 64, height: 48 } : item)) };
      emit('worker-message', { type: 'media_info', data: { media_path: path, width: 64, height: 48 } });
      emit('state-changed', null);
      await vi.advanceTimersByTimeAsync(OUTCOME_EVERY_MS);
    }
    const end = Date.now();
    const busy = reloads.reduce((sum, r) => sum + Math.max(0, Math.min(r.end || end, end) - r.start), 0);
    expect(reloads.length).toBeGreaterThan(3);
    expect(busy / (end - begin)).toBeLessThanOrEqual(1 / (RELOAD_SPACING + 1) + 0.05);

    await vi.advanceTimersByTimeAsync(REFRESH_MAX_WAIT_MS + (RELOAD_SPACING + 2) * RELOAD_MS);
    expect(app.media.every((item) => item.probe_status === 'ready')).toBe(true);
    app.destroy();
  }, 60_000);
});
