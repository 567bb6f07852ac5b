import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, UiSettings } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';
import { calls, emit, handleCommands, installBridge, type BridgeScript } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));

function nativeState(installed: string[], settings: Partial<UiSettings>, overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: installed.includes(m.model_id) }));
  const base = snapshot({
    catalog: { ...catalogFile, models, video_models: [] },
    media: [media('a', { selected: true, width: 1024, height: 768 })],
    ...overrides,
  });
  return { ...base, settings: { ...base.settings, ...settings } };
}

async function boot(page: Page, native: AppSnapshot, script: BridgeScript = {}) {
  await installBridge(page, {
    ...script,
    answers: { bootstrap: native, get_snapshot: native, ...script.answers },
  });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const commands = async (page: Page) => (await calls(page)).map((c) => c.command);

/** A native side whose snapshot answers the test releases one by one, each with the state of that moment. */
class HeldSnapshots {
  held: Array<() => void> = [];
  hold = false;
  constructor(public state: AppSnapshot) {}
  handle = async (command: string): Promise<unknown> => {
    if (command === 'get_snapshot' && this.hold) await new Promise<void>((resolve) => this.held.push(resolve));
    return command === 'bootstrap' || command === 'get_snapshot' ? this.state : null;
  };
}

// Records the status lines and whether a start (Start, or Add to queue) is enabled at every change, in window.__seen.
const WATCH_STATUS = () => {
  const seen: Array<{ title: string; detail: string; start: boolean }> = [];
  (window as unknown as { __seen: typeof seen }).__seen = seen;
  const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? '';
  const record = () => {
    const start = [...document.querySelectorAll<HTMLButtonElement>('.start-controls button')].find((b) =>
      /^(Start|Add) /.test(b.textContent!.trim()),
    );
    seen.push({ title: text('.status-title'), detail: text('.status-detail'), start: start !== undefined && !start.disabled });
  };
  new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
};
const controls = (page: Page) => page.locator('.start-controls button');

test.describe('start controls', () => {
  test('a fresh profile picks Quick ×4 and offers to download it first', async ({ page }) => {
    await boot(page, nativeState([], {}));
    await expect(controls(page)).toHaveText(['Download 4 MB, then upscale']);
    await expect(page.getByRole('button', { name: 'Upscale', exact: true })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.locator('.card.active strong')).toHaveText('Quick');
    const saved = (await calls(page)).filter((c) => c.command === 'save_settings').at(-1);
    expect(saved?.args.settings).toMatchObject({ task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4', output_scale: 4, halo: 16 });
  });

  test('an installed model starts with every key of the batch input', async ({ page }) => {
    await boot(page, nativeState(['span_photo_x4'], { task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4' }));
    await expect(page.locator('.status-detail')).toHaveText('1024 × 768 → 4096 × 3072 · 4× · detecting hardware');
    const start = page.getByRole('button', { name: 'Upscale selected' });
    await expect(start).toBeEnabled();
    await start.click();
    await expect.poll(() => commands(page)).toContain('start_jobs');
    const input = (await calls(page)).find((c) => c.command === 'start_jobs')!.args.input as Record<string, unknown>;
    expect(Object.keys(input)).toHaveLength(31);
    expect(input).toMatchObject({ media_ids: ['a'], batch_mode: false, task: 'upscale', model_id: 'span_photo_x4' });
  });

  test('a refused start shows the native text and unlocks the inspector', async ({ page }) => {
    await boot(page, nativeState(['span_photo_x4'], { task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4' }), {
      answers: { start_jobs: { error: 'Choose an output folder first.' } },
    });
    await page.getByRole('button', { name: 'Upscale selected' }).click();
    await expect(page.locator('.modal')).toContainText('Could not start');
    await expect(page.locator('.modal')).toContainText('Choose an output folder first.');
    await expect(page.locator('fieldset.processing-settings')).toBeEnabled();
  });

  test('a running queue offers add and cancel; cancel sends cancel_jobs once', async ({ page }) => {
    const native = nativeState(['span_photo_x4'], { task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4', batch_mode: true }, {
      media: [media('a', { selected: true }), media('b'), media('c')],
      jobs: [job('j1', 'a', { status: 'running' })],
    });
    native.runtime = { ...native.runtime, active_job_id: 'j1', status_title: 'Enhancing' };
    await boot(page, native, { delays: { cancel_jobs: 300 } });
    await expect(controls(page)).toHaveText(['Add 2 to queue', 'Cancel queue']);
    await expect(page.locator('.locked-banner strong')).toHaveText('Settings locked');
    await page.getByRole('button', { name: 'Cancel queue' }).click();
    await expect(page.getByRole('button', { name: 'Cancelling…' })).toBeDisabled();
    await expect(page.locator('.locked-banner strong')).toHaveText('Stopping your queue…');
    await expect(page.getByRole('button', { name: 'Cancel queue' })).toBeEnabled();
    expect((await commands(page)).filter((c) => c === 'cancel_jobs')).toHaveLength(1);
  });

  // Photos that fail at once on a busy machine: every job's end reaches the page before the start's
  // reload shows the jobs. The page must show no end but the run's, and Start only after it.
  test('a batch that fails before the start’s reload shows its jobs ends only on the whole run, and Start waits for it', async ({ page }) => {
    const native = new HeldSnapshots(
      nativeState(['span_photo_x4'], { task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4', batch_mode: true }, {
        media: [media('a', { selected: true }), media('b'), media('c')],
      }),
    );
    await installBridge(page, {});
    await handleCommands(page, native.handle);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto('/');
    const start = page.getByRole('button', { name: 'Start 3 items' });
    await expect(start).toBeEnabled();
    await page.evaluate(WATCH_STATUS);

    native.hold = true;
    await start.click();
    await expect.poll(() => native.held.length).toBe(1);
    const reason = 'The input picture could not be opened: unreadable';
    for (const id of ['a', 'b', 'c']) {
      await emit(page, 'worker-message', { type: 'job_started', data: { job_id: `job-${id}` } });
      await emit(page, 'state-changed');
      await emit(page, 'worker-message', { type: 'job_failed', data: { job_id: `job-${id}`, error_message: reason } });
      await emit(page, 'state-changed');
    }
    const detail = `0 of 3 written; 3 could not be processed, the first: a.jpg: ${reason}`;
    native.state = {
      ...native.state,
      jobs: ['c', 'b', 'a'].map((id) => job(`job-${id}`, id, { status: 'failed', error: reason })),
      runtime: { ...native.state.runtime, status_title: 'Could not finish', status_detail: detail },
    };
    // The answers come one at a time, each a while after the last, as on a busy machine.
    await expect
      .poll(async () => {
        native.held.shift()?.();
        return start.isEnabled();
      }, { intervals: [250] })
      .toBe(true);

    const recorded = await page.evaluate(() => (window as unknown as { __seen: Array<{ title: string; detail: string; start: boolean }> }).__seen);
    // From the click on.
    const seen = recorded.slice(recorded.findIndex((state) => !state.start));
    const ends = seen.filter((state) => state.detail.includes(' written; '));
    expect(ends.length).toBeGreaterThan(0);
    for (const state of ends) expect(state).toMatchObject({ title: 'Could not finish', detail });
    const firstEnd = seen.indexOf(ends[0]);
    for (const state of seen.filter((state) => state.start)) {
      expect(seen.indexOf(state)).toBeGreaterThan(firstEnd);
      expect(state.detail).toBe(detail);
    }
    expect((await commands(page)).filter((c) => c === 'start_jobs')).toHaveLength(1);
  });

  test('an H.264 export without FFmpeg sends nothing', async ({ page }) => {
    const native = nativeState(
      ['span_photo_x4'],
      { task: 'video', quality: 'quick', selected_model_id: 'span_photo_x4', video_codec: 'h264', video_container: 'mp4' },
      { media: [media('v', { kind: 'video', name: 'clip.mp4', selected: true, width: 1920, height: 1080 })] },
    );
    await boot(page, native);
    const start = page.getByRole('button', { name: 'Start selected video' });
    await expect(start).toBeEnabled();
    await start.click();
    await expect(page.locator('.modal')).toContainText('H.264 and HEVC export needs FFmpeg');
    expect(await commands(page)).not.toContain('start_jobs');
  });

  test('cancelling a download-then-start leaves the rest undownloaded and starts nothing', async ({ page }) => {
    const native = nativeState([], { task: 'upscale', quality: 'best', fixes: ['jpeg'], selected_model_id: 'realplksr_nomoswebphoto_x4', preprocess_model_id: 'fbcnn_color' });
    await boot(page, native, { delays: { download_model: 600 } });
    await page.getByRole('button', { name: 'Download 303 MB, then upscale' }).click();
    await expect(page.getByRole('button', { name: 'Cancel download' })).toBeVisible();
    await expect.poll(() => commands(page)).toContain('download_model');
    await page.getByRole('button', { name: 'Cancel download' }).click();
    await expect(page.getByRole('button', { name: 'Download 303 MB, then upscale' })).toBeVisible();
    const all = await calls(page);
    expect(all.filter((c) => c.command === 'download_model').map((c) => c.args.modelId)).toEqual(['fbcnn_color']);
    expect(all.find((c) => c.command === 'cancel_download')?.args.modelId).toBe('fbcnn_color');
    expect(all.map((c) => c.command)).not.toContain('start_jobs');
    await expect(page.locator('.modal')).toHaveCount(0);
  });
});
