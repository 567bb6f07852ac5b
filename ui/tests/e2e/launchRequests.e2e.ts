import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, LaunchIntent, MediaItem, Recipe } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { answerChooser, emit, handleCommands, installBridge, openChoosers, type BridgeScript } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));

/** A small stateful native side: a media library, the launch queue and the commands it saw. */
class FakeNative {
  state: AppSnapshot;
  queue: LaunchIntent[][] = [];
  seen: Array<{ command: string; args: Record<string, unknown> }> = [];
  /** The probe outcome of an added file, by name; "pending" when not named. */
  probes: Record<string, string> = {};
  /** The media files of a folder, by path, as its scan answers them. */
  folders: Record<string, string[]> = {};
  /** How long a command takes to answer, by name (adding a folder's many files is not instant). */
  slow: Record<string, number> = {};
  private next = 0;
  private queueActive = false;

  constructor(overrides: Partial<AppSnapshot> = {}) {
    const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: m.model_id === 'span_photo_x4' }));
    const base = snapshot({ catalog: { ...catalogFile, models, video_models: [] }, ...overrides });
    this.state = { ...base, settings: { ...base.settings, task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4' } };
  }

  handle = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    this.seen.push({ command, args });
    const delay = this.slow[command];
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    return this.answer(command, args);
  };

  private answer(command: string, args: Record<string, unknown>): unknown {
    switch (command) {
      case 'bootstrap':
      case 'get_snapshot':
        return this.state;
      case 'take_launch_intents':
        return this.queue.shift() ?? [];
      case 'start_jobs':
        this.queueActive = true;
        return null;
      case 'add_media': {
        if (this.queueActive) throw new Error('wait for the current queue to finish or cancel it before changing media');
        if ((args.paths as string[]).some((path) => path.endsWith('.txt'))) throw new Error('unsupported media file type');
        const added = (args.paths as string[]).map((path): MediaItem => {
          const name = path.split('/').pop()!;
          const kind = name.endsWith('.mp4') ? 'video' : 'image';
          return media(`m${++this.next}`, { path, name, kind, width: 1024, height: 768, probe_status: this.probes[name] ?? 'pending' });
        });
        this.state = { ...this.state, media: [...this.state.media, ...added] };
        return null;
      }
      case 'select_media':
        this.state = { ...this.state, media: this.state.media.map((m) => ({ ...m, selected: m.id === args.id })) };
        return null;
      case 'scan_media_folder':
        return this.folders[args.path as string] ?? [];
      case 'save_settings':
        if (this.queueActive) throw new Error('Finish or cancel the current queue before changing settings.');
        this.state = { ...this.state, settings: args.settings as AppSnapshot['settings'] };
        return null;
      default:
        return null;
    }
  }

  commands = (name: string) => this.seen.filter((c) => c.command === name);
  /** Every pending probe answers "ready" (or as given). */
  probed(status = 'ready') {
    this.state = { ...this.state, media: this.state.media.map((m) => (m.probe_status === 'pending' ? { ...m, probe_status: status } : m)) };
  }
  idOf = (name: string) => this.state.media.find((m) => m.name === name)!.id;
}

const intent = (files: string[], extra: Partial<LaunchIntent> = {}): LaunchIntent => ({
  files,
  preset: null,
  recipe: null,
  auto_start: true,
  ...extra,
});

async function boot(page: Page, native: FakeNative, { clock = false, bridge = {} as BridgeScript } = {}) {
  await installBridge(page, bridge);
  await handleCommands(page, native.handle);
  if (clock) await page.clock.install();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

/** Queues requests natively and announces them; resolves once the page has applied them all. */
async function hand(page: Page, native: FakeNative, ...intents: LaunchIntent[]) {
  const asked = native.commands('take_launch_intents').length;
  native.queue.push(intents);
  await emit(page, 'launch-intent-available');
  // The drain asks again once everything it took is applied.
  await expect.poll(() => native.commands('take_launch_intents').length).toBeGreaterThanOrEqual(asked + 2);
}

const dialog = (page: Page) => page.locator('.modal');
const startedIds = (native: FakeNative) =>
  native.commands('start_jobs').map((c) => (c.args.input as { media_ids: string[]; batch_mode: boolean }));

/**
 * Opens the chooser of menu item `menuId`, hands over "a.png" with automatic start under it, and
 * checks that nothing starts past the gathering while the chooser stays open.
 */
async function handUnderChooser(page: Page, native: FakeNative, menuId: string) {
  await boot(page, native, { bridge: { holdChoosers: true } });
  await emit(page, 'native-menu-action', menuId);
  await expect.poll(() => openChoosers(page)).toBe(1);
  await hand(page, native, intent(['/in/a.png']));
  await page.waitForTimeout(600);
  expect(native.commands('start_jobs')).toHaveLength(0);
}

/** The held start goes, with exactly the handed-over "a.png". */
const startsHandedOnly = (native: FakeNative) =>
  expect.poll(() => startedIds(native).map((input) => input.media_ids)).toEqual([[native.idOf('a.png')]]);

test.describe('launch requests', () => {
  test('two images with automatic start become one batch of exactly those, once probed', async ({ page }) => {
    const native = new FakeNative({ media: [media('old', { selected: true })] });
    await boot(page, native);
    await hand(page, native, intent(['/in/a.png', '/in/b.png']));
    expect(native.commands('add_media')[0].args).toEqual({ paths: ['/in/a.png', '/in/b.png'], replace: false });
    expect(native.commands('select_media').at(-1)!.args).toEqual({ id: native.idOf('a.png') });
    await expect(page.getByRole('button', { name: 'Batch', exact: true })).toHaveClass(/active/);
    await page.waitForTimeout(400);
    expect(native.commands('start_jobs')).toHaveLength(0);

    native.probed();
    await emit(page, 'state-changed');
    await expect
      .poll(() => startedIds(native).map((input) => [input.media_ids, input.batch_mode]))
      .toEqual([[[native.idOf('a.png'), native.idOf('b.png')], true]]);
    await page.waitForTimeout(200);
    expect(native.commands('start_jobs')).toHaveLength(1);
  });

  test('requests 100 ms apart start together 300 ms after the last', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'a.png': 'ready', 'b.png': 'ready', 'c.png': 'ready' };
    await boot(page, native, { clock: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    for (const [i, name] of ['a.png', 'b.png', 'c.png'].entries()) {
      if (i > 0) await page.clock.runFor(100);
      await hand(page, native, intent([`/in/${name}`]));
    }
    await page.clock.runFor(299);
    expect(native.commands('start_jobs')).toHaveLength(0);
    await page.clock.runFor(1);
    await expect.poll(() => startedIds(native).map((input) => input.media_ids)).toEqual([['m1', 'm2', 'm3']]);
    expect(startedIds(native)[0].batch_mode).toBe(true);
  });

  test('an unknown recipe stops everything gathered; a known one is matched regardless of case', async ({ page }) => {
    const portraits: Recipe = { id: 'r1', name: 'portraits', task: 'upscale' };
    const native = new FakeNative({ recipes: [portraits] });
    native.probes = { 'a.png': 'ready' };
    await boot(page, native, { clock: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await hand(page, native, intent(['/in/a.png']), intent([], { recipe: 'Landscapes', auto_start: false }));
    await expect(dialog(page)).toContainText('Recipe not found');
    await expect(dialog(page)).toContainText('No saved recipe named “Landscapes” exists.');
    await page.clock.runFor(1000);
    expect(native.commands('start_jobs')).toHaveLength(0);

    await page.getByRole('button', { name: 'OK' }).click();
    await hand(page, native, intent([], { recipe: 'PORTRAITS', auto_start: false }));
    await expect(dialog(page)).toHaveCount(0);
  });

  test('refusals leave the files in the list and start nothing', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'c.png': 'failed', 'd.png': 'ready' };
    await boot(page, native);
    await hand(page, native, intent(['/in/a.png', '/in/clip.mp4']));
    await expect(dialog(page)).toContainText('Mixed media needs two runs');
    await expect(dialog(page)).toContainText('choose one media type and start it from Quellora.');
    await page.getByRole('button', { name: 'OK' }).click();

    await hand(page, native, intent(['/in/c.png', '/in/d.png']));
    await expect(dialog(page)).toContainText('Could not inspect requested media');
    await expect(dialog(page)).toContainText('At least one file could not be read, so automatic processing was cancelled.');
    expect(native.state.media.map((m) => m.name)).toEqual(['a.png', 'clip.mp4', 'c.png', 'd.png']);
    expect(native.commands('start_jobs')).toHaveLength(0);
  });

  test('a failing request does not cost the next one; the errors are reported together', async ({ page }) => {
    const native = new FakeNative();
    await boot(page, native);
    await hand(page, native, intent(['/in/notes.txt'], { auto_start: false }), intent(['/in/b.png'], { auto_start: false, preset: 'best' }));
    expect(native.commands('add_media').map((c) => c.args.paths)).toEqual([['/in/notes.txt'], ['/in/b.png']]);
    expect(native.state.media.map((m) => m.name)).toEqual(['b.png']);
    expect(native.state.settings.quality).toBe('best');
    await expect(dialog(page)).toContainText('Could not open requested media');
    await expect(dialog(page)).toContainText('unsupported media file type');
  });

  test('an automatic start waits for the engine and skips a removed item', async ({ page }) => {
    const native = new FakeNative();
    native.state = { ...native.state, runtime: { ...native.state.runtime, worker: 'starting', status_title: 'Starting engine' } };
    native.probes = { 'a.png': 'ready', 'b.png': 'ready' };
    await boot(page, native);
    await hand(page, native, intent(['/in/a.png', '/in/b.png']));
    await page.waitForTimeout(400);
    expect(native.commands('start_jobs')).toHaveLength(0);

    native.state = {
      ...native.state,
      media: native.state.media.filter((m) => m.name !== 'b.png'),
      runtime: { ...native.state.runtime, worker: 'ready', status_title: 'Ready' },
    };
    await emit(page, 'state-changed');
    await expect.poll(() => startedIds(native).map((input) => input.media_ids)).toEqual([[native.idOf('a.png')]]);
  });

  test('an automatic start that arrives under an open dialog adds the files at once and starts when it closes', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'a.png': 'ready' };
    await boot(page, native);
    await emit(page, 'native-menu-action', 'file.start');
    await expect(dialog(page)).toContainText('Cannot start yet');

    await hand(page, native, intent(['/in/a.png']));
    await expect(page.locator('.media-row .name')).toHaveText('a.png');
    await page.waitForTimeout(700);
    expect(native.commands('start_jobs')).toHaveLength(0);
    // A reload behind the dialog does not start it either.
    const reloads = native.commands('get_snapshot').length;
    await emit(page, 'state-changed');
    await expect.poll(() => native.commands('get_snapshot').length).toBeGreaterThan(reloads);
    await page.waitForTimeout(300);
    expect(native.commands('start_jobs')).toHaveLength(0);

    await page.getByRole('button', { name: 'OK' }).click();
    await expect.poll(() => startedIds(native).map((input) => input.media_ids)).toEqual([[native.idOf('a.png')]]);
  });

  test('an automatic start waits while a native chooser is open; the pick is added, then the start goes', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'a.png': 'ready', 'pick.png': 'ready' };
    await handUnderChooser(page, native, 'file.add-media');
    await expect(page.locator('.media-row .name')).toHaveText('a.png');
    await answerChooser(page, ['/in/pick.png']);
    await startsHandedOnly(native);
    const order = native.seen.map((c) => c.command).filter((c) => c === 'add_media' || c === 'start_jobs');
    expect(order).toEqual(['add_media', 'add_media', 'start_jobs']);
    expect(native.state.media.map((m) => m.name)).toEqual(['a.png', 'pick.png']);
    await expect(dialog(page)).toHaveCount(0);
  });

  test('a folder picked under a held start is added and its settings saved before the start goes', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'a.png': 'ready', 'one.jpg': 'ready', 'two.jpg': 'ready' };
    native.folders = { '/in/shoot': ['/in/shoot/one.jpg', '/in/shoot/two.jpg'] };
    native.slow = { add_media: 200 };
    await handUnderChooser(page, native, 'file.add-folder');
    await answerChooser(page, '/in/shoot');
    await startsHandedOnly(native);
    const order = native.seen.map((c) => c.command).filter((c) => ['scan_media_folder', 'add_media', 'save_settings', 'start_jobs'].includes(c));
    expect(order.slice(-4)).toEqual(['scan_media_folder', 'add_media', 'save_settings', 'start_jobs']);
    expect(native.state.media.map((m) => m.name)).toEqual(['a.png', 'one.jpg', 'two.jpg']);
    expect(native.state.settings).toMatchObject({ batch_mode: true, output_directory: '/in/shoot/Quellora Results' });
    await page.waitForTimeout(200);
    await expect(dialog(page)).toHaveCount(0);
  });

  test('a chooser answered with nothing lets the held start go', async ({ page }) => {
    const native = new FakeNative();
    native.probes = { 'a.png': 'ready' };
    await handUnderChooser(page, native, 'file.add-folder');
    await answerChooser(page, null);
    await startsHandedOnly(native);
  });

  test('the menu start explains why nothing can start', async ({ page }) => {
    const native = new FakeNative();
    await boot(page, native);
    await emit(page, 'native-menu-action', 'file.start');
    await expect(dialog(page)).toContainText('Cannot start yet');
    await expect(dialog(page)).toContainText('Add a photo or video first: the library is empty.');
    expect(native.commands('start_jobs')).toHaveLength(0);
  });
});
