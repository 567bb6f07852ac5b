import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers } from './bridgeDouble';

async function boot(page: Page, native: AppSnapshot) {
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

test.describe('media pane', () => {
  test('an empty library shows only the empty card', async ({ page }) => {
    await boot(page, snapshot());
    const pane = page.locator('.media-pane');
    await expect(pane.locator('.empty-card')).toBeVisible();
    await expect(pane.locator('.count, .mode-switch, .pane-footer, .add')).toHaveCount(0);
  });

  test('one item: size line, HDR and queue badges, no Single/Batch switch', async ({ page }) => {
    const native = snapshot({
      media: [media('clip', { kind: 'video', name: 'clip.mov', width: 1920, height: 1080, duration_seconds: 95.4, hdr_format: 'PQ' })],
      jobs: [job('j2', 'clip', { status: 'queued' }), job('j1', 'clip', { status: 'completed' })],
    });
    await boot(page, native);
    const row = page.locator('.media-row');
    await expect(row).toHaveCount(1);
    await expect(row.locator('.size')).toHaveText('1920 × 1080 · 1:35');
    await expect(row.locator('.pill')).toHaveText(['PQ HDR', 'Queued']);
    await expect(row.locator('.thumb-kind')).toHaveText('VID');
    await expect(page.locator('.mode-switch')).toHaveCount(0);
    await expect(page.locator('.count')).toHaveText('1');
  });

  for (const { status, reason, pill, badge: badgeClass, strip, glyph } of [
    {
      status: 'failed',
      reason: 'The inference engine ran out of video memory.',
      pill: 'Failed',
      badge: 'failure-badge',
      strip: 'Processing failed',
      glyph: { content: '"!"', square: false },
    },
    {
      status: 'interrupted',
      reason: 'The inference engine exited with exit code 3.',
      pill: 'Stopped — not written',
      badge: 'interrupted-badge',
      strip: 'Processing stopped; nothing was written',
      glyph: { content: '""', square: true },
    },
  ]) {
    test(`an item whose newest job is ${status} is marked, with the reason beside its preview, until it runs again`, async ({ page }) => {
      const native = snapshot({
        media: [media('a', { selected: true }), media('b')],
        jobs: [
          job('b2', 'b', { status: 'completed' }),
          job('a1', 'a', { status, error: reason }),
          job('b1', 'b', { status, error: 'an older end' }),
        ],
      });
      await boot(page, native);
      const [rowA, rowB] = [page.locator('.media-row').nth(0), page.locator('.media-row').nth(1)];
      const badge = rowA.locator(`.${badgeClass}`);
      await expect(badge).toHaveText(pill);
      await expect(badge).toHaveAttribute('aria-label', `${pill}: ${reason}`);
      await expect(badge).toHaveAttribute('title', `${pill}: ${reason}`);
      // A glyph before the words tells a stop (a filled square) from a failure ("!").
      const drawn = await badge.evaluate((el) => {
        const before = getComputedStyle(el, '::before');
        return { content: before.content, square: before.width === before.height && parseFloat(before.width) > 0 };
      });
      expect(drawn).toEqual(glyph);
      await expect(rowA.getByRole('button', { name: `a.jpg 4000 × 3000 · 12.0 MP ${pill}: ${reason}` })).toBeVisible();
      await expect(rowB.locator('.pill')).toHaveCount(0);
      await expect(page.locator('.preview-pane .job-failure')).toHaveText(`${strip}: ${reason}`);

      // Started again: the newest job is queued, and the mark goes.
      await setAnswers(page, { get_snapshot: { ...native, jobs: [job('a2', 'a', { status: 'queued' }), ...native.jobs] } });
      await emit(page, 'state-changed');
      await expect(rowA.locator('.pill')).toHaveText('Queued');
      await expect(page.locator('.failure-badge, .interrupted-badge, .job-failure')).toHaveCount(0);
    });
  }

  test('two items: switch, selection, running badge and locked controls while a job runs', async ({ page }) => {
    const native = snapshot({
      media: [media('a', { selected: true }), media('b', { probe_status: 'failed', error: 'Unsupported file' })],
      jobs: [job('run', 'a', { status: 'running' })],
    });
    native.runtime = { ...native.runtime, active_job_id: 'run', status_title: 'Enhancing', progress: 41.6 };
    await boot(page, native);
    await expect(page.locator('.media-row.selected .name')).toHaveText('a.jpg');
    await expect(page.locator('.media-row').nth(0).locator('.size')).toHaveText('4000 × 3000 · 12.0 MP');
    await expect(page.locator('.media-row').nth(0).locator('.pill')).toHaveText('Running');
    await expect(page.locator('.media-row').nth(1).locator('.size')).toHaveText('Unsupported file');
    await expect(page.getByRole('button', { name: 'Single' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Remove b.jpg' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Clear' })).toBeDisabled();
    await expect(page.locator('.status-title')).toHaveText('Enhancing · 42%');
    // Rows stay selectable while a job runs.
    await page.locator('.media-row').nth(1).locator('.select').click();
    await expect.poll(async () => (await calls(page)).map((c) => c.command)).toContain('select_media');
  });
});

test.describe('pane layout', () => {
  const visible = (page: Page) =>
    page.evaluate(() =>
      ['.media-pane', '.preview-pane', '.enhance-pane', '.toolbar'].filter((selector) => {
        const element = document.querySelector(selector) as HTMLElement;
        const box = element.getBoundingClientRect();
        return getComputedStyle(element).display !== 'none' && box.width > 0;
      }),
    );

  test('1400 px: three columns and no toolbar', async ({ page }) => {
    await page.setViewportSize({ width: 1400, height: 900 });
    await boot(page, snapshot());
    expect(await visible(page)).toEqual(['.media-pane', '.preview-pane', '.enhance-pane']);
    expect((await page.locator('.media-pane').boundingBox())?.width).toBe(276);
    expect((await page.locator('.enhance-pane').boundingBox())?.width).toBe(340);
  });

  test('1024 px: the enhance pane floats only while chosen', async ({ page }) => {
    await page.setViewportSize({ width: 1024, height: 800 });
    await boot(page, snapshot());
    expect(await visible(page)).toEqual(['.media-pane', '.preview-pane', '.toolbar']);
    await expect(page.locator('.toolbar').getByRole('button', { name: /Media/ })).toBeHidden();
    await page.getByRole('button', { name: 'Enhance' }).click();
    expect(await visible(page)).toEqual(['.media-pane', '.preview-pane', '.enhance-pane', '.toolbar']);
    expect((await page.locator('.enhance-pane').boundingBox())?.width).toBe(360);
    await page.getByRole('button', { name: 'Preview' }).click();
    expect(await visible(page)).toEqual(['.media-pane', '.preview-pane', '.toolbar']);
  });

  test('900 px: one pane at a time, media badge counts the library', async ({ page }) => {
    await page.setViewportSize({ width: 900, height: 700 });
    await boot(page, snapshot());
    expect(await visible(page)).toEqual(['.preview-pane', '.toolbar']);
    const mediaButton = page.locator('.toolbar').getByRole('button', { name: /Media/ });
    await expect(mediaButton.locator('.badge')).toHaveText('0');
    await mediaButton.click();
    expect(await visible(page)).toEqual(['.media-pane', '.toolbar']);
  });
});

test('interface scale 125 enlarges text but not pane widths', async ({ page }) => {
  await page.setViewportSize({ width: 1400, height: 900 });
  const native = snapshot();
  native.settings = { ...native.settings, interface_scale: 125 };
  await boot(page, native);
  const size = await page.locator('.status-title').evaluate((e) => getComputedStyle(e).fontSize);
  expect(size).toBe('15px');
  expect((await page.locator('.media-pane').boundingBox())?.width).toBe(276);
});
