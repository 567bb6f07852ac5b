import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, DeviceInfo } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers, type BridgeScript } from './bridgeDouble';

const device = (id: string, name: string): DeviceInfo => ({
  id, type: id === 'cpu' ? 'cpu' : 'cuda', name, total_memory: 8 * 1024 ** 3, free_memory: 0, supports_fp16: true,
});
const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));
const models = (spanInstalled: boolean): CatalogModel[] =>
  (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: m.model_id === 'span_photo_x4' && spanInstalled }));

function nativeState(installed: boolean, over: Partial<AppSnapshot> = {}): AppSnapshot {
  const base = snapshot({ media: [media('a', { selected: true })], ...over });
  return {
    ...base,
    catalog: { ...catalogFile, models: models(installed), video_models: [] },
    capabilities: { ...base.capabilities, devices: [device('cpu', 'Processor'), device('cuda:0', 'Graphics')] },
    runtime: { ...base.runtime, worker: 'ready', status_title: 'Ready' },
  };
}

async function boot(page: Page, native: AppSnapshot, script: BridgeScript = {}) {
  await installBridge(page, { ...script, answers: { bootstrap: native, get_snapshot: native, ...script.answers } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const openPerformance = (page: Page) => emit(page, 'native-menu-action', 'view.performance');
const primary = (page: Page) => page.locator('.performance .actions .button.primary');

test.describe('performance dialog', () => {
  test('preselects the GPU, keeps a later choice and starts on it', async ({ page }) => {
    await boot(page, nativeState(true));
    await openPerformance(page);
    const select = page.getByLabel('Benchmark device');
    await expect(select).toHaveValue('cuda:0');
    await expect(select.locator('option')).toHaveText(['CPU · Processor (CPU)', 'GPU · Graphics (CUDA:0)']);
    await select.selectOption('cpu');
    await page.getByRole('button', { name: 'OK' }).click();
    await openPerformance(page);
    await expect(select).toHaveValue('cpu');
    await expect(primary(page)).toHaveText('Run Benchmark');
    await primary(page).click();
    await expect.poll(async () => (await calls(page)).find((c) => c.command === 'start_benchmark')?.args).toEqual({ input: { device: 'cpu' } });
    await expect(page.getByText('No benchmark result yet')).toBeVisible();
  });

  test('downloads the model first, then starts, with the labels of each step', async ({ page }) => {
    const native = nativeState(false);
    await boot(page, native, { delays: { download_model: 4000, start_benchmark: 3000 } });
    await openPerformance(page);
    await expect(page.getByText('The first run downloads and verifies SPAN Quick (4 MB). It is reused for CPU and GPU benchmarks.')).toBeVisible();
    await expect(primary(page)).toHaveText('Download & run benchmark');
    await primary(page).click();
    await emit(page, 'worker-message', { type: 'download-progress', data: { model_id: 'span_photo_x4', progress: 37.4 } });
    await expect(primary(page)).toHaveText(/^Downloading SPAN · \d+%$/);
    await expect(page.getByText('Downloading and verifying the benchmark model.', { exact: false })).toBeVisible();
    await expect(primary(page)).toHaveText('Starting benchmark…');
    await expect(page.getByText('Starting the benchmark on the selected device…')).toBeVisible();
    const running = { ...native, runtime: { ...native.runtime, active_job_id: 'benchmark-1', status_title: 'Benchmark preparing', progress: 12 } };
    await setAnswers(page, { get_snapshot: running });
    await expect(primary(page)).toHaveText('Cancel Benchmark');
    await expect(page.getByRole('progressbar', { name: 'Benchmark 12%' })).toBeVisible();
    const sent = (await calls(page)).map((c) => c.command);
    expect(sent.indexOf('download_model')).toBeLessThan(sent.indexOf('start_benchmark'));
    expect((await calls(page)).find((c) => c.command === 'download_model')?.args).toEqual({ modelId: 'span_photo_x4', acceptedTerms: false });
  });

  test('a refused start is reported; a cancelled download is not', async ({ page }) => {
    await boot(page, nativeState(false), {
      answers: { download_model: { error: 'download cancelled' } },
      delays: { download_model: 4000 },
    });
    await openPerformance(page);
    await primary(page).click();
    await emit(page, 'worker-message', { type: 'download-started', data: { model_id: 'span_photo_x4' } });
    await page.getByRole('button', { name: 'Cancel download' }).click();
    await emit(page, 'worker-message', { type: 'download-cancelled', data: { model_id: 'span_photo_x4' } });
    await expect(primary(page)).toHaveText('Download & run benchmark');
    await expect(page.getByRole('alert')).toHaveCount(0);
    expect((await calls(page)).find((c) => c.command === 'cancel_download')?.args).toEqual({ modelId: 'span_photo_x4' });

    await setAnswers(page, { download_model: null, start_benchmark: { error: 'wait for the inference worker to become ready' } });
    await primary(page).click();
    await expect(page.getByRole('alert')).toHaveText('Benchmark could not start: wait for the inference worker to become ready');
  });

  test('shows the saved result with its history, and the diagnostics copy', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const entry = (id: string, type: string, score: number) => ({
      device: id, device_type: type, device_name: id === 'cpu' ? 'Processor' : 'Graphics', thermal_state: 'nominal',
      stable: true, cv_percent: 1.5, score, completed_at_unix: 1700000000, scenes: [],
    });
    const result = {
      workload_version: 'quellora-benchmark-v2.1', device: 'cuda:0', model_name: 'SPAN', score: 10, stable: true, cv_percent: 1.5,
      system_score: 10, reference_label: 'Reference GPU', reference_ratio: 2.4, total_elapsed_seconds: 75, result_elapsed_seconds: 0,
      device_results: [entry('cuda:0', 'cuda', 10)], device_history: [entry('cpu', 'cpu', 0.2), entry('cuda:0', 'cuda', 10)],
    };
    await boot(page, nativeState(true, { latest_benchmark: result }), { answers: { diagnostic_summary: '{"privacy": "x"}' } });
    await openPerformance(page);
    await expect(page.locator('.hero .score strong')).toHaveText('10.00');
    await expect(page.getByRole('img', { name: '2.40 times the Reference GPU reference' }).locator('.fill')).toHaveAttribute('style', /width: 100%/);
    await expect(page.getByLabel('Processor benchmark result').locator('.fill')).toHaveAttribute('style', /width: 5%/);
    await expect(page.getByLabel('Graphics benchmark result').locator('.fill')).toHaveAttribute('style', /width: 100%/);
    await expect(page.getByText('1:15')).toBeVisible();
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expect(page.locator('.modal h2')).toHaveText('Diagnostics copied');
    await expect(page.getByRole('textbox', { name: 'Diagnostics' })).toHaveValue('{"privacy": "x"}');

    // Reopened, a failed fetch shows its error, not the earlier text.
    await setAnswers(page, { diagnostic_summary: { error: 'the inference engine is not ready' } });
    await page.getByRole('button', { name: 'OK' }).click();
    await openPerformance(page);
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expect(page.locator('.modal h2')).toHaveText('Diagnostics');
    await expect(page.locator('.modal > p')).toHaveText('the inference engine is not ready');
    await expect(page.getByRole('textbox', { name: 'Diagnostics' })).toHaveCount(0);
  });
});

// WebKit lets a click write the clipboard only within the click itself: a write made after waiting
// for a command's answer is refused. The page's clipboard here behaves the same way.
test.describe('copying the diagnostics', () => {
  const strictClipboard = () => {
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    const w = window as unknown as { __written: string[] };
    w.__written = [];
    navigator.clipboard.writeText = (text: string) => {
      if (window.event?.type !== 'click') return Promise.reject(new DOMException('Not allowed by the user agent', 'NotAllowedError'));
      w.__written.push(text);
      return write(text);
    };
  };

  test('writes the summary fetched while the dialog shows within the click', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.addInitScript(strictClipboard);
    await boot(page, nativeState(true), { answers: { diagnostic_summary: '{"privacy": "omitted"}' }, delays: { diagnostic_summary: 150 } });
    await openPerformance(page);
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'diagnostic_summary').length).toBe(1);
    await page.waitForTimeout(300);
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expect(page.locator('.modal h2')).toHaveText('Diagnostics copied');
    expect(await page.evaluate(() => (window as unknown as { __written: string[] }).__written)).toEqual(['{"privacy": "omitted"}']);
    await expect(page.getByRole('textbox', { name: 'Diagnostics' })).toHaveValue('{"privacy": "omitted"}');
  });

  test('a refused write shows the summary once, to copy by hand', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.addInitScript(strictClipboard);
    // Clicked before the summary has arrived: the write comes too late and is refused.
    await boot(page, nativeState(true), { answers: { diagnostic_summary: '{"privacy": "omitted"}' }, delays: { diagnostic_summary: 3000 } });
    await openPerformance(page);
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expect(page.locator('.modal h2')).toHaveText('Diagnostics');
    await expect(page.locator('.modal > p')).not.toContainText('privacy');
    await expect(page.getByRole('textbox', { name: 'Diagnostics' })).toHaveValue('{"privacy": "omitted"}');
  });
});

test.describe('advanced settings and the FFmpeg notice', () => {
  const video = (over: Partial<AppSnapshot> = {}) => {
    const native = nativeState(true, { media: [media('v', { selected: true, kind: 'video', name: 'clip.mov', path: '/media/clip.mov' })], ...over });
    return { ...native, settings: { ...native.settings, task: 'video' } };
  };

  test('FFV1 forces MKV and disables MP4', async ({ page }) => {
    await boot(page, video());
    await page.getByRole('button', { name: /Advanced/ }).click();
    await page.getByLabel('Video format').selectOption('ffv1');
    await expect(page.getByLabel('Container')).toHaveValue('mkv');
    await expect(page.getByLabel('Container').locator('option[value="mp4"]')).toBeDisabled();
    const saved = (await calls(page)).filter((c) => c.command === 'save_settings').at(-1)?.args.settings as Record<string, unknown>;
    expect(saved).toMatchObject({ video_codec: 'ffv1', video_container: 'mkv' });
  });

  test('two videos failing for lack of FFmpeg give one notice naming both', async ({ page }) => {
    await boot(page, video({
      media: [media('v1', { kind: 'video', name: 'one.mov', path: '/m/one.mov' }), media('v2', { kind: 'video', name: 'two.mov', path: '/m/two.mov' })],
    }), { answers: { ffmpeg_install_hint: { command: 'sudo apt install ffmpeg', note: '', system: 'Debian' } } });
    for (const path of ['/m/one.mov', '/m/two.mov']) {
      await emit(page, 'worker-message', { type: 'media_probe_failed', data: { media_path: path, reason: 'external_ffmpeg_required', error_message: 'x' } });
    }
    await expect(page.getByRole('dialog')).toHaveCount(1);
    await expect(page.locator('#ffmpeg-notice-title')).toHaveText('These videos need FFmpeg');
    await expect(page.getByText('one.mov, two.mov')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Install in Terminal…' })).toBeVisible();
    await page.getByRole('button', { name: 'Install in Terminal…' }).click();
    await expect.poll(async () => (await calls(page)).find((c) => c.command === 'open_terminal_with_install_command')?.args)
      .toEqual({ command: 'sudo apt install ffmpeg' });
  });

  test('without a hint no install command is offered to the terminal', async ({ page }) => {
    await boot(page, video(), { answers: { ffmpeg_install_hint: { error: 'no hint' } } });
    await emit(page, 'worker-message', { type: 'media_probe_failed', data: { media_path: '/media/clip.mov', reason: 'external_ffmpeg_required' } });
    await expect(page.locator('#ffmpeg-notice-title')).toHaveText('This video needs FFmpeg');
    await expect(page.getByRole('button', { name: 'Install in Terminal…' })).toHaveCount(0);
  });

  test('the export notice stores the chosen FFmpeg and starts nothing', async ({ page }) => {
    const native = video({ capabilities: { ...nativeState(true).capabilities, media: { external_ffmpeg: { detected: [] } } } });
    native.settings = { ...native.settings, quality: 'quick', selected_model_id: 'span_photo_x4', video_codec: 'h264', video_container: 'mp4' };
    native.media = [media('v', { kind: 'video', name: 'clip.mp4', selected: true, width: 1920, height: 1080 })];
    await boot(page, native, { answers: { detect_external_ffmpeg: ['/opt/ff/ffmpeg'] } });
    await page.getByRole('button', { name: 'Start selected video' }).click();
    await expect(page.locator('#ffmpeg-notice-title')).toHaveText('H.264 and HEVC export needs FFmpeg');
    await page.getByRole('button', { name: 'I installed it, find FFmpeg' }).click();
    await expect(page.locator('#ffmpeg-notice-title')).toHaveCount(0);
    await expect.poll(async () => (await calls(page)).some((c) => c.command === 'save_settings' && (c.args.settings as Record<string, unknown>).external_ffmpeg_path)).toBe(true);
    const all = await calls(page);
    const chosenAt = all.findIndex((c) => c.command === 'detect_external_ffmpeg');
    expect(all.filter((c) => c.command === 'save_settings').at(-1)?.args.settings).toMatchObject({ external_ffmpeg_path: '/opt/ff/ffmpeg' });
    expect(all.map((c) => c.command)).not.toContain('start_jobs');
    expect(all.slice(chosenAt).map((c) => c.command)).not.toContain('probe_path');
  });
});
