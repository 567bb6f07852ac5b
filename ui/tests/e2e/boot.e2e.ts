import { expect, test } from '@playwright/test';
import { media, PIXEL_PNG, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, violations } from './bridgeDouble';

test('boots on the native snapshot without policy violations', async ({ page }) => {
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const native = snapshot({ media: [media('a', { selected: true, preview_data_url: PIXEL_PNG })] });
  // A task and model already chosen: the inspector has nothing to write at start-up.
  native.settings = { ...native.settings, task: 'upscale', selected_model_id: 'span_photo_x4' };
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.status-title')).toHaveText('Ready');
  await expect(page.locator('.media-row')).toHaveCount(1);
  await expect(page).toHaveTitle('a.jpg — Quellora');
  const fontLoaded = await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('12px "IBM Plex Sans Var"');
  });
  expect(fontLoaded).toBe(true);
  // Start-up ends by taking the launch requests queued before the page ran.
  // The update status is asked for on its own, whatever the bootstrap answers.
  const commands = (await calls(page)).map((c) => c.command).filter((c) => c !== 'update_status');
  expect(commands).toEqual(['bootstrap', 'take_launch_intents']);
  expect(await violations(page)).toEqual([]);
  expect(errors).toEqual([]);
});

test('runs in a plain browser on the preview snapshot', async ({ page }) => {
  await page.goto('/');
  await expect(page.locator('.status-title')).toHaveText('Interface preview');
  await expect(page.locator('.empty-card')).toContainText('Add media to begin');
  await page.getByRole('button', { name: 'Add Files…' }).click();
  await expect(page.getByRole('dialog')).toContainText('Desktop runtime required');
});

test('a failed bootstrap opens the start-up dialog and subscribes to nothing', async ({ page }) => {
  await installBridge(page, { answers: { bootstrap: { error: 'database error: disk I/O error' } } });
  await page.goto('/');
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('Could not start Quellora');
  await expect(dialog).toContainText('database error: disk I/O error');
  await expect(page.locator('.status-title')).toHaveText('Interface preview');
  await emit(page, 'state-changed');
  await page.waitForTimeout(200);
  expect((await calls(page)).map((c) => c.command).filter((c) => c !== 'update_status')).toEqual(['bootstrap']);
  await page.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
});

test('a page without its mount point throws and shows nothing else', async ({ page }) => {
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/no-mount.html');
  await expect.poll(() => errors).toContain('Quellora frontend mount point is missing');
  await expect(page.locator('.startup-failure')).toHaveCount(0);
  await expect(page.locator('body')).toHaveText('');
});

test('an error after start-up is reported in the dialog and the page keeps working', async ({ page }) => {
  const native = snapshot();
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.status-title')).toHaveText('Ready');
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error('late failure');
    });
    void Promise.reject(new Error('late rejection'));
  });
  await expect(page.getByRole('dialog')).toBeVisible();
  await expect(page.locator('.startup-failure')).toHaveCount(0);
  await page.getByRole('button', { name: 'OK' }).click();
  await expect(page.locator('.media-pane')).toBeVisible();
});

test('ten state-changed events 10 ms apart cause one refresh about 80 ms after the last', async ({ page }) => {
  const native = snapshot();
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.status-title')).toHaveText('Ready');
  const emits = await page.evaluate(async () => {
    const w = window as unknown as { __emit: (e: string, p: unknown) => void };
    const times: number[] = [];
    for (let i = 0; i < 10; i += 1) {
      times.push(performance.now());
      w.__emit('state-changed', null);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return times;
  });
  await page.waitForTimeout(300);
  const refreshes = (await calls(page)).filter((c) => c.command === 'get_snapshot');
  // On a loaded machine a 10 ms pause can stretch past the debounce; each such gap ends a burst.
  const bursts = 1 + emits.slice(1).filter((t, i) => t - emits[i] >= 80).length;
  expect(refreshes).toHaveLength(bursts);
  const delay = refreshes[refreshes.length - 1].at - emits[emits.length - 1];
  expect(delay).toBeGreaterThanOrEqual(79);
  expect(delay).toBeLessThan(300);
});
