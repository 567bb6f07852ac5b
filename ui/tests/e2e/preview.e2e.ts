import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot } from '../../src/lib/types';
import { job, media, PIXEL_PNG, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers, violations } from './bridgeDouble';

async function boot(page: Page, native: AppSnapshot) {
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

/** A 300 × 200 photo with a finished result whose preview the runtime still holds. */
function withResult(): AppSnapshot {
  const native = snapshot({
    media: [media('a', { selected: true, width: 300, height: 200, preview_data_url: PIXEL_PNG })],
    jobs: [job('done', 'a', { status: 'completed', output_path: '/out/a-x4.png' })],
  });
  native.runtime = { ...native.runtime, last_output_path: '/out/a-x4.png', result_preview_data_url: PIXEL_PNG };
  return native;
}

/** The engine's answer to a probe of a.jpg, with the given picture. */
const answerProbe = (page: Page, jpeg: string) =>
  emit(page, 'worker-message', {
    type: 'media_info',
    data: { media_path: '/media/a.jpg', width: 4000, height: 3000, jpeg_base64: jpeg },
  });

const probes = async (page: Page) => (await calls(page)).filter((c) => c.command === 'probe_path');

test.describe('comparison', () => {
  test('the divider follows drags onto the visible image and answers keys', async ({ page }) => {
    await boot(page, withResult());
    const slider = page.getByRole('slider', { name: 'Before and after comparison' });
    await expect(slider).toHaveAttribute('aria-valuenow', '50');
    await expect(slider).toHaveAttribute('aria-valuetext', '50% enhanced');

    const box = (await slider.boundingBox())!;
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(4, y, { steps: 4 });
    await page.mouse.up();
    await expect(slider).toHaveAttribute('aria-valuenow', '0');
    const image = (await page.locator('.result-image').boundingBox())!;
    const divider = (await page.locator('.divider').boundingBox())!;
    expect(Math.abs(divider.x + divider.width / 2 - image.x)).toBeLessThan(2);

    await slider.focus();
    for (const [key, value] of [
      ['End', '100'],
      ['PageDown', '90'],
      ['ArrowLeft', '89'],
      ['ArrowUp', '90'],
      ['Home', '0'],
      ['ArrowDown', '0'],
    ]) {
      await page.keyboard.press(key);
      await expect(slider, key).toHaveAttribute('aria-valuenow', value);
    }
  });

  test('the view switch hides the divider outside the split view', async ({ page }) => {
    await boot(page, withResult());
    const views = page.getByRole('radiogroup', { name: 'Comparison view' });
    await views.getByRole('radio', { name: 'Enhanced' }).click();
    await expect(views.getByRole('radio', { name: 'Enhanced' })).toHaveAttribute('aria-checked', 'true');
    await expect(page.locator('.divider')).toHaveClass(/held/);
    await expect(page.locator('.result-image')).toHaveAttribute('style', /inset\(0px 0px 0px 0%\)|inset\(0 0 0 0%\)/);
    await views.getByRole('radio', { name: 'Original' }).click();
    await expect(page.locator('.corner-chip')).toHaveText('Original');
  });

  test('holding M peeks at the original, but not while typing', async ({ page }) => {
    await boot(page, withResult());
    const chip = page.locator('.corner-chip', { hasText: 'Original' });
    await expect(chip).toHaveCount(0);
    await page.keyboard.down('m');
    await expect(chip).toBeVisible();
    await expect(page.locator('.divider')).toHaveClass(/held/);
    await page.keyboard.up('m');
    await expect(chip).toHaveCount(0);
    await expect(page.locator('.divider')).not.toHaveClass(/held/);

    await page.evaluate(() => {
      const field = document.createElement('input');
      field.setAttribute('aria-label', 'Recipe name');
      document.querySelector('.enhance-scroll')!.append(field);
    });
    const field = page.getByRole('textbox', { name: 'Recipe name' });
    await field.focus();
    await page.keyboard.down('m');
    await expect(field).toHaveValue('m');
    await expect(chip).toHaveCount(0);
    await page.keyboard.up('m');
  });

  test('no comparison without a result: no view switch and M does nothing', async ({ page }) => {
    await boot(page, snapshot({ media: [media('a', { selected: true, preview_data_url: PIXEL_PNG })] }));
    await expect(page.getByRole('radiogroup', { name: 'Comparison view' })).toHaveCount(0);
    await page.keyboard.down('m');
    await expect(page.locator('.corner-chip')).toHaveCount(0);
    await expect(page.getByRole('group', { name: 'Preview zoom' })).toHaveCount(1);
  });
});

test('the zoom buttons step by 1.25 from fit, and 1:1 shows one source pixel per screen pixel', async ({ page }) => {
  await boot(page, withResult());
  const zoom = page.getByRole('group', { name: 'Preview zoom' });
  const level = zoom.locator('.zoom-level');
  await page.getByRole('application', { name: 'Media comparison canvas' }).hover();
  await expect(zoom.getByRole('button', { name: 'Fit' })).toHaveClass(/active/);
  await zoom.getByRole('button', { name: 'Zoom in' }).click();
  await zoom.getByRole('button', { name: 'Zoom in' }).click();
  await expect(level).toHaveText('156%');
  await zoom.getByRole('button', { name: 'Zoom out' }).click();
  await expect(level).toHaveText('125%');
  await expect(zoom.getByRole('button', { name: 'Fit' })).not.toHaveClass(/active/);
  // 300 × 200 fitted into the canvas is enlarged, so 1:1 is below 100 %.
  await zoom.getByRole('button', { name: '1:1' }).click();
  await expect(zoom.getByRole('button', { name: '1:1' })).toHaveClass(/active/);
  expect(parseInt((await level.textContent()) ?? '', 10)).toBeLessThan(100);
});

test('the mouse wheel zooms the preview around the pointer, for a video item as for a photo', async ({ page }) => {
  for (const kind of ['image', 'video'] as const) {
    const item = media('a', { kind, selected: true, width: 300, height: 200, preview_data_url: PIXEL_PNG });
    await boot(page, snapshot({ media: [item] }));
    const stage = page.locator('.image-stage');
    const canvas = page.getByRole('application', { name: 'Media comparison canvas' });
    const box = (await canvas.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    await expect(stage, kind).toHaveAttribute('style', /scale\(1\.12\)/);
    await page.mouse.wheel(0, 100);
    await expect(stage, kind).toHaveAttribute('style', /scale\(1\)/);
  }
});

test.describe('preview refresh', () => {
  test('a ready item without a picture is probed once, across reloads', async ({ page }) => {
    await boot(page, snapshot({ media: [media('a', { selected: true })] }));
    await expect.poll(async () => (await probes(page)).length).toBe(1);
    expect((await probes(page))[0].args).toEqual({ path: '/media/a.jpg' });
    await emit(page, 'state-changed');
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'get_snapshot').length).toBe(1);
    await emit(page, 'state-changed');
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'get_snapshot').length).toBe(2);
    expect(await probes(page)).toHaveLength(1);
    await expect(page.getByText('Preview unavailable')).toBeVisible();
  });

  test('a picture that fails to load is probed again once, then the failure shows', async ({ page }) => {
    const broken = 'data:image/jpeg;base64,AAAA';
    const native = snapshot({ media: [media('a', { selected: true, preview_data_url: broken })] });
    await boot(page, native);
    await expect.poll(async () => (await probes(page)).length).toBe(1);
    // The engine answers the probe with the same undecodable picture.
    await answerProbe(page, 'AAAA');
    await expect(page.getByText('Preview unavailable')).toBeVisible();
    await page.waitForTimeout(300);
    expect(await probes(page)).toHaveLength(1);

    // "Try Again" probes once more; the same broken answer shows the failure again.
    await page.getByRole('button', { name: 'Try Again' }).click();
    await expect.poll(async () => (await probes(page)).length).toBe(2);
    await answerProbe(page, 'AAAA');
    await expect(page.getByText('Preview unavailable')).toBeVisible();
    await page.waitForTimeout(300);
    expect(await probes(page)).toHaveLength(2);
  });

  test('a pending probe shows the preparing block and its phase', async ({ page }) => {
    await boot(page, snapshot({ media: [media('a', { selected: true, probe_status: 'pending' })] }));
    const block = page.locator('.preview-activity');
    await expect(block).toContainText('Preparing preview…');
    await expect(block).toContainText('Waiting for the preview engine');
    await emit(page, 'worker-message', { type: 'media_probe_progress', data: { media_path: '/media/a.jpg', stage: 'decoding_image' } });
    await expect(block).toContainText('Reading image pixels');
    expect(await probes(page)).toHaveLength(0);
  });
});

test('an empty library shows the drop stage, which opens the file chooser', async ({ page }) => {
  const script = { answers: { bootstrap: snapshot(), get_snapshot: snapshot() }, dialogAnswer: ['/media/new.jpg'] };
  await installBridge(page, script);
  await page.goto('/');
  const stage = page.getByRole('button', { name: 'Add photos or videos: drop them here or click to choose files' });
  await expect(stage).toContainText('Drop photos or videos here');
  await stage.click();
  await expect
    .poll(async () => (await calls(page)).find((c) => c.command === 'add_media')?.args)
    .toEqual({ paths: ['/media/new.jpg'], replace: false });
});

test('tiles of the running job reach the canvas: outline while a tile runs, gone when it is done', async ({ page }) => {
  const native = snapshot({
    media: [media('a', { selected: true, width: 600, height: 400, preview_data_url: PIXEL_PNG })],
    jobs: [job('run', 'a', { status: 'running' })],
  });
  native.runtime = { ...native.runtime, active_job_id: 'run', status_title: 'Enhancing', active_tile_size: 150 };
  await boot(page, native);
  await expect(page.getByRole('status').filter({ hasText: 'Model · Enhancing' })).toBeVisible();
  const tile = (phase: string, job = 'run') => ({
    type: 'tile_update',
    data: { job_id: job, phase, output_x: 600, output_y: 0, output_width: 600, output_height: 600, image_width: 2400, image_height: 1600 },
  });
  await emit(page, 'worker-message', tile('started', 'other'));
  await page.waitForTimeout(200);
  await expect(page.locator('.progressive-image.shown')).toHaveCount(0);
  await emit(page, 'worker-message', tile('started'));
  await expect(page.locator('.progressive-image.shown')).toHaveCount(1);
  await expect(page.locator('.canvas-area')).toHaveClass(/rendering/);
  const outline = page.locator('.active-tile');
  await expect(outline).toHaveAttribute('style', /left: 25%; top: 0%; width: 25%; height: 37\.48\d*%/);
  expect(await page.locator('.progressive-image').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([1600, 1067]);
  await emit(page, 'worker-message', tile('completed'));
  await expect(outline).toHaveCount(0);
});

test.describe('stored previews by address', () => {
  /** Answers the preview addresses as the desktop shell does, noting each address asked for. */
  async function servePreviews(page: Page): Promise<string[]> {
    const asked: string[] = [];
    const png = Buffer.from(PIXEL_PNG.slice(PIXEL_PNG.indexOf(',') + 1), 'base64');
    await page.route('**/media-preview/**', async (route) => {
      const url = new URL(route.request().url());
      asked.push(url.pathname + url.search);
      await route.fulfill({ status: 200, contentType: 'image/png', body: png });
    });
    return asked;
  }

  test('the list shows the thumbnail and the pane the full preview, both through the address', async ({ page }) => {
    const asked = await servePreviews(page);
    const item = media('a', { selected: true, width: 300, height: 200, preview_data_url: '/media-preview/a?v=3' });
    await boot(page, snapshot({ media: [item] }));
    const thumb = page.locator('.media-row .thumb img');
    await expect(thumb).toHaveAttribute('src', '/media-preview/a?v=3&size=thumb');
    await expect.poll(() => thumb.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    const source = page.locator('img.source-image');
    await expect(source).toHaveAttribute('src', '/media-preview/a?v=3');
    await expect.poll(() => source.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    expect(asked).toEqual(expect.arrayContaining(['/media-preview/a?v=3&size=thumb', '/media-preview/a?v=3']));
    await expect(page.getByText('Preview unavailable')).toHaveCount(0);
    expect(await violations(page)).toEqual([]);
  });

  test('a probe answer shows the stored picture by address and keeps no picture in the page', async ({ page }) => {
    const asked = await servePreviews(page);
    const item = media('a', { selected: true, width: 300, height: 200 });
    await boot(page, snapshot({ media: [item] }));
    // The native side stores the picture before it forwards the answer; its snapshots then name it.
    await setAnswers(page, { get_snapshot: snapshot({ media: [{ ...item, preview_data_url: '/media-preview/a?v=9' }] }) });
    await answerProbe(page, PIXEL_PNG.slice(PIXEL_PNG.indexOf(',') + 1));
    await expect(page.locator('.media-row .thumb img')).toHaveAttribute('src', '/media-preview/a?v=9&size=thumb');
    await expect(page.locator('img.source-image')).toHaveAttribute('src', '/media-preview/a?v=9');
    await expect.poll(() => asked.includes('/media-preview/a?v=9')).toBe(true);
    expect(asked.every((address) => address.startsWith('/media-preview/a?'))).toBe(true);
    expect(await page.locator('img[src^="data:"]').count()).toBe(0);
  });

  test('a thumbnail that cannot be served shows the kind placeholder; a new revision is tried again', async ({ page }) => {
    const png = Buffer.from(PIXEL_PNG.slice(PIXEL_PNG.indexOf(',') + 1), 'base64');
    // Only revision 4 of a exists.
    await page.route('**/media-preview/**', (route) =>
      route.request().url().includes('/media-preview/a?v=4')
        ? route.fulfill({ status: 200, contentType: 'image/png', body: png })
        : route.fulfill({ status: 404 }),
    );
    const items = [
      media('a', { preview_data_url: '/media-preview/a?v=3' }),
      media('b', { kind: 'video', name: 'b.mp4', preview_data_url: '/media-preview/b?v=1' }),
      media('c', { selected: true, preview_data_url: PIXEL_PNG }),
    ];
    await boot(page, snapshot({ media: items }));
    const thumbs = page.locator('.media-row .thumb');
    await expect(thumbs.nth(0).locator('.thumb-kind')).toHaveText('IMG');
    await expect(thumbs.nth(1).locator('.thumb-kind')).toHaveText('VID');
    await expect(thumbs.locator('img')).toHaveCount(1);
    await expect.poll(() => thumbs.nth(2).locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);

    await setAnswers(page, { get_snapshot: snapshot({ media: [{ ...items[0], preview_data_url: '/media-preview/a?v=4' }, ...items.slice(1)] }) });
    await emit(page, 'state-changed');
    await expect(thumbs.nth(0).locator('img')).toHaveAttribute('src', '/media-preview/a?v=4&size=thumb');
    await expect.poll(() => thumbs.nth(0).locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
  });
});
