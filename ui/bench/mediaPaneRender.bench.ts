// Time from a 10,000-item snapshot arriving to the media pane rendered (the rows that fill the
// pane's view in the document, then the following frame painted), in Chromium on the bridge
// double. Goal: ≤ 150 ms. The list is windowed, so rows out of view never exist.
import { expect, test } from '@playwright/test';
import { job, media, snapshot } from '../tests/fixtures/snapshots';
import { emit, installBridge } from '../tests/e2e/bridgeDouble';

const ITEMS = 10_000;
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const GOAL_MS = 150;

const library = Array.from({ length: ITEMS }, (_, i) =>
  media(`m${i}`, { name: `photo-${String(i).padStart(5, '0')}.jpg`, width: 4000 + (i % 7) }),
);
// A whole library queued as one batch, newest job first as the native side lists them: every row
// carries a queue badge.
const batch = library.map((item, i) => job(`j${i}`, item.id, { status: i === 0 ? 'running' : 'queued' })).reverse();

const cases = [
  { name: 'a 10,000-item snapshot', large: snapshot({ media: library }) },
  { name: 'a 10,000-item snapshot with the whole library queued', large: snapshot({ media: library, jobs: batch }) },
];

for (const { name, large } of cases) {
  test(`media pane render of ${name}`, async ({ page }) => {
    test.setTimeout(180_000);
    const empty = snapshot();
    const times: number[] = [];
    for (let run = 0; run < RUNS; run += 1) {
      await installBridge(page, { answers: { bootstrap: empty, get_snapshot: empty } });
      await page.goto('/');
      await expect(page.locator('.empty-card')).toBeVisible();
      // The next get_snapshot answers the large snapshot; the clock starts as that answer arrives.
      await page.evaluate(
        ({ large, items }) => {
          const w = window as unknown as Record<string, unknown> & {
            __QUELLORA__: { invoke: (command: string, args: unknown) => Promise<unknown> };
          };
          const original = w.__QUELLORA__.invoke;
          let arrived = 0;
          w.__QUELLORA__.invoke = (command, args) => {
            if (command !== 'get_snapshot') return original(command, args);
            arrived = performance.now();
            return Promise.resolve(large);
          };
          w.__rendered = new Promise<number>((resolve) => {
            const pane = document.querySelector('.media-pane')!;
            const observer = new MutationObserver(() => {
              const rows = pane.querySelectorAll('.media-row');
              const scroller = pane.querySelector('.media-scroller');
              if (!scroller || rows[0]?.getAttribute('aria-setsize') !== String(items)) return;
              // Rendered once the rows present cover the visible part of the list.
              if (rows.length * 64 < scroller.clientHeight) return;
              observer.disconnect();
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - arrived)));
            });
            observer.observe(pane, { childList: true, subtree: true });
          });
        },
        { large, items: ITEMS },
      );
      await emit(page, 'state-changed');
      times.push(await page.evaluate(() => (window as unknown as { __rendered: Promise<number> }).__rendered));
      await expect(page.locator('.media-row').first()).toHaveAttribute('aria-posinset', '1');
      expect(await page.locator('.media-row').count()).toBeLessThan(100);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const verdict = median <= GOAL_MS ? 'meets' : 'misses';
    console.log(
      `media pane, ${name}: median ${median.toFixed(1)} ms over ${RUNS} runs ` +
        `(min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}); goal ≤ ${GOAL_MS} ms: ${verdict}`,
    );
  });
}
