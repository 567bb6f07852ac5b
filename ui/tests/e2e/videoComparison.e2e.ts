import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot } from '../../src/lib/types';
import { job, media, PIXEL_PNG, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers } from './bridgeDouble';

const video = (id: string, selected: boolean) =>
  media(id, { kind: 'video', selected, width: 64, height: 36, path: `/media/${id}.mkv`, preview_data_url: PIXEL_PNG });

/** Video a (with a finished result) and video b, one of them selected. */
function library(selected: 'a' | 'b'): AppSnapshot {
  return snapshot({
    media: [video('a', selected === 'a'), video('b', selected === 'b')],
    jobs: [job('done', 'a', { status: 'completed', media_kind: 'video', output_path: '/out/a.mkv' })],
  });
}

async function boot(page: Page, native: AppSnapshot, prepare: unknown, delay = 0) {
  await installBridge(page, {
    answers: { bootstrap: native, get_snapshot: native, prepare_video_comparison: prepare },
    delays: { prepare_video_comparison: delay },
  });
  await page.goto('/');
}

const prepares = async (page: Page) => (await calls(page)).filter((c) => c.command === 'prepare_video_comparison');

test('a file the web view cannot decode is prepared once more as a compatible copy', async ({ page }) => {
  await boot(page, library('a'), {
    playback_note: '',
    original_path: '/media/a.mkv',
    enhanced_path: '/out/a.mkv',
    original_url: '/fixtures/clip.webm',
    enhanced_url: '/fixtures/broken.webm',
  });
  const alert = page.getByRole('alert').filter({ hasText: 'Enhanced video could not be loaded in this player' });
  await expect(alert).toContainText('(media error 4)');
  await expect(alert.getByRole('button', { name: 'Retry comparison' })).toBeVisible();
  // One forced retry, and no more after the forced copy fails too.
  await expect.poll(async () => (await prepares(page)).map((c) => c.args.forceCompatible)).toEqual([false, true]);
  await page.waitForTimeout(300);
  expect((await prepares(page)).length).toBe(2);
});

test('the source alone plays with its own controls', async ({ page }) => {
  await boot(page, library('b'), {
    playback_note: 'Compatible SDR playback copy · up to 1280 px. Source and saved export are unchanged.',
    original_path: '/cache/b.webm',
    enhanced_path: '',
    original_url: '/fixtures/clip.webm',
    enhanced_url: null,
  });
  await expect(page.getByRole('region', { name: 'Video playback' })).toBeVisible();
  await expect(page.getByText('Compatible SDR playback copy · up to 1280 px.')).toBeVisible();
  await expect(page.getByRole('slider', { name: 'Video before and after comparison' })).toHaveCount(0);
  await expect(page.locator('.time.duration')).toHaveText('0:02');
  const play = page.getByRole('button', { name: 'Play video' });
  await play.click();
  await expect(page.getByRole('button', { name: 'Pause video' })).toBeVisible();
  await page.getByRole('button', { name: 'Playback speed' }).click();
  await expect(page.getByRole('button', { name: 'Playback speed' })).toHaveText('1.5×');

  // The control row lifts under the pointer.
  const hud = page.locator('.video-comparison .hud');
  await expect(hud).toHaveClass(/hovered/);
  const viewport = page.getByRole('application', { name: 'Video comparison viewport · scroll to zoom, drag to pan' });
  const box = (await viewport.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await expect(hud).not.toHaveClass(/hovered/);
  // The wheel zooms the player (not the pane behind it) and a drag pans the zoomed video.
  const level = page.getByRole('group', { name: 'Video zoom' }).locator('.zoom-level');
  await page.mouse.wheel(0, -100);
  await expect(level).toHaveText('112%');
  for (let step = 0; step < 4; step++) await page.mouse.wheel(0, -100);
  await expect(level).toHaveText('176%');
  const stage = page.getByRole('region', { name: 'Video playback' });
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  await expect(stage).toHaveAttribute('style', /translate\(60px, 0px\) scale\(1\.76/);
  await expect(page.locator('.preview-pane .canvas-area')).not.toHaveClass(/panning/);
});

test('selecting another item cancels the running preparation and ignores its late progress', async ({ page }) => {
  await boot(page, library('a'), { error: 'late' }, 60_000);
  const status = page.locator('.video-preparing');
  await expect(status).toContainText(/Preparing video comparison… · \d+s/);
  const [first] = await prepares(page);
  await emit(page, 'video-comparison-progress', {
    request_id: first.args.requestId,
    media_id: 'a',
    stage: 'converting',
    frame: 12,
    total: 40,
  });
  await expect(status).toContainText(/converting · \d+s · 12 \/ ~40 frames/);

  await setAnswers(page, { get_snapshot: library('b') });
  await emit(page, 'state-changed');
  await expect.poll(async () => (await prepares(page)).length).toBe(2);
  const cancels = (await calls(page)).filter((c) => c.command === 'cancel_video_comparison');
  expect(cancels.map((c) => c.args.requestId)).toContain(first.args.requestId);
  await expect(status).toContainText('Preparing video comparison…');
  // The old request's progress no longer shows.
  await emit(page, 'video-comparison-progress', { request_id: first.args.requestId, media_id: 'b', stage: 'old', frame: 1 });
  await page.waitForTimeout(100);
  await expect(status).not.toContainText('old');

  await status.getByRole('button', { name: 'Cancel preview' }).click();
  await expect(page.getByRole('alert')).toContainText('Playback conversion cancelled.');
  await expect(page.getByRole('alert').getByRole('button', { name: 'Retry comparison' })).toBeVisible();
});
