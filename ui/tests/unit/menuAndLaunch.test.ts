import { afterEach, describe, expect, it, vi } from 'vitest';
import type { QuelloraBridge } from '../../src/lib/api';
import { AppState } from '../../src/lib/appState.svelte';
import { autoStartStep, findRecipeByName, launchTargets, PROBE_FAILED, REQUESTED_MEDIA_REMOVED } from '../../src/lib/launch/launchPlan';
import { handleMenuAction, type MenuHost } from '../../src/lib/menu/menuActions';
import type { AppSnapshot, Recipe, UiSettings } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';

const recipe = (id: string, name: string, task = 'upscale'): Recipe => ({ id, name, task });

function withSettings(s: AppSnapshot, settings: Partial<UiSettings>): AppSnapshot {
  return { ...s, settings: { ...s.settings, ...settings } };
}

describe('native menu actions', () => {
  afterEach(() => {
    delete window.__QUELLORA__;
  });

  function setup(
    options: { canStartNow?: boolean; canDownloadThenStart?: boolean; downloads?: boolean; layerOpen?: boolean } = {},
  ) {
    const invoke = vi.fn(async (command: string) => (command === 'integration_status' ? { summary: 'Not installed.' } : null));
    window.__QUELLORA__ = {
      invoke,
      listen: vi.fn(async () => () => {}),
      dialog: { open: vi.fn(async () => null), save: vi.fn(async () => null) },
      path: { join: (...parts: string[]) => parts.join('/') },
      convertFileSrc: (path: string) => path,
    } as QuelloraBridge;
    const app = new AppState();
    app.snapshot = snapshot({
      recipes: [recipe('r1', 'Portraits')],
      capabilities: { ...snapshot().capabilities, devices: [{ id: 'cpu' }, { id: 'cuda:0' }] as never },
    });
    const applyRecipe = vi.fn();
    app.extensions.applyRecipe = applyRecipe;
    const preview = { fitView: vi.fn(), actualSize: vi.fn(), setComparisonView: vi.fn() };
    const host = {
      app,
      applyPreset: vi.fn(),
      openModelLibrary: vi.fn(),
      start: {
        ready: { canStartNow: options.canStartNow ?? false, canDownloadThenStart: options.canDownloadThenStart ?? false },
        stageDownloadsRunning: options.downloads ?? false,
        startRefusal: 'Single processes only “a.jpg”.',
        startProcessing: vi.fn(async () => {}),
        downloadThenStart: vi.fn(async () => {}),
        cancelStageDownloads: vi.fn(async () => {}),
      },
      preview: () => preview,
      layerOpen: () => options.layerOpen ?? false,
    } satisfies MenuHost;
    const commands = () => invoke.mock.calls.map((call) => call[0]);
    return { app, host, preview, applyRecipe, commands };
  }

  it.each([
    ['preset.recipe.r1', (s: ReturnType<typeof setup>) => expect(s.applyRecipe).toHaveBeenCalledWith(recipe('r1', 'Portraits'))],
    ['preset.best', (s: ReturnType<typeof setup>) => expect(s.host.applyPreset).toHaveBeenCalledWith('best')],
    ['view.compare-enhanced', (s: ReturnType<typeof setup>) => expect(s.preview.setComparisonView).toHaveBeenCalledWith('enhanced')],
    ['view.actual', (s: ReturnType<typeof setup>) => expect(s.preview.actualSize).toHaveBeenCalled()],
    ['file.open-output', (s: ReturnType<typeof setup>) => expect(s.commands()).toEqual(['open_output_directory'])],
    ['file.clear', (s: ReturnType<typeof setup>) => expect(s.commands()).toEqual(['clear_media', 'get_snapshot'])],
    ['file.cancel', (s: ReturnType<typeof setup>) => expect(s.commands()).toEqual(['cancel_jobs'])],
    ['view.refresh-hardware', (s: ReturnType<typeof setup>) => expect(s.commands()).toEqual(['refresh_capabilities'])],
    ['app.updates', (s: ReturnType<typeof setup>) => expect(s.app.updateDialogOpen).toBe(true)],
    ['view.models', (s: ReturnType<typeof setup>) => expect(s.host.openModelLibrary).toHaveBeenCalledWith('browse')],
    ['view.performance', (s: ReturnType<typeof setup>) => {
      expect(s.app.benchmarkDevice).toBe('cuda:0');
      expect(s.app.messageDialog).toMatchObject({ title: 'Performance & Diagnostics', kind: 'performance' });
    }],
    ['file.integrations', (s: ReturnType<typeof setup>) =>
      expect(s.app.messageDialog).toEqual({ title: 'System Integrations', message: 'Not installed.', kind: 'integrations' })],
  ])('%s acts', async (id, check) => {
    const s = setup();
    await handleMenuAction(s.host, id);
    check(s);
  });

  it.each(['preset.recipe.deleted', 'preset.recipe.', 'help.guide', 'file.unknown', 'constructor', '', 'preset.recipe.Portraits'])(
    '"%s" does nothing',
    async (id) => {
      const s = setup({ canStartNow: true });
      await handleMenuAction(s.host, id);
      expect(s.commands()).toEqual([]);
      expect(s.applyRecipe).not.toHaveBeenCalled();
      expect(s.host.applyPreset).not.toHaveBeenCalled();
      expect(s.app.messageDialog.title).toBe('');
    },
  );

  // Everything a menu item can do, as seen from outside.
  function effects(s: ReturnType<typeof setup>): unknown[] {
    const mocks = [
      s.applyRecipe,
      s.host.applyPreset,
      s.host.openModelLibrary,
      s.preview.fitView,
      s.preview.actualSize,
      s.preview.setComparisonView,
      s.host.start.startProcessing,
      s.host.start.downloadThenStart,
      s.host.start.cancelStageDownloads,
    ];
    return [
      ...s.commands(),
      ...mocks.filter((mock) => mock.mock.calls.length > 0),
      ...(s.app.updateDialogOpen ? ['update dialog'] : []),
      ...(s.app.messageDialog.title ? [s.app.messageDialog.title] : []),
    ];
  }

  // A dialog or sheet over the page: nothing behind it moves. Running work can still be stopped,
  // and the update dialog opens above every other layer.
  it.each([
    ['file.start', false],
    ['file.clear', false],
    ['file.add-media', false],
    ['file.add-folder', false],
    ['file.open-output', false],
    ['file.integrations', false],
    ['preset.best', false],
    ['preset.recipe.r1', false],
    ['view.fit', false],
    ['view.refresh-hardware', false],
    ['view.performance', false],
    ['view.models', false],
    ['file.cancel', true],
    ['app.updates', true],
  ])('with a dialog open, %s acts: %s', async (id, acts) => {
    const s = setup({ canStartNow: true, layerOpen: true });
    await handleMenuAction(s.host, id);
    expect(effects(s).length > 0).toBe(acts);
  });

  it('file.start starts, else downloads then starts, else explains why not', async () => {
    const ready = setup({ canStartNow: true, canDownloadThenStart: true });
    await handleMenuAction(ready.host, 'file.start');
    expect(ready.host.start.startProcessing).toHaveBeenCalled();
    expect(ready.host.start.downloadThenStart).not.toHaveBeenCalled();

    const download = setup({ canDownloadThenStart: true });
    await handleMenuAction(download.host, 'file.start');
    expect(download.host.start.downloadThenStart).toHaveBeenCalled();

    const blocked = setup();
    await handleMenuAction(blocked.host, 'file.start');
    expect(blocked.app.messageDialog).toMatchObject({ title: 'Cannot start yet', message: 'Single processes only “a.jpg”.' });
  });

  it('file.cancel stops the stage downloads instead of the queue while they run', async () => {
    const s = setup({ downloads: true });
    await handleMenuAction(s.host, 'file.cancel');
    expect(s.host.start.cancelStageDownloads).toHaveBeenCalled();
    expect(s.commands()).toEqual([]);
  });

  // Adding media reports its own failures under its own titles elsewhere; from the menu the title is the menu's.
  it.each([
    ['file.clear', null],
    ['file.add-media', ['/m/a.jpg']],
    ['file.add-folder', '/m'],
  ])('a refused %s is reported under "Native action failed"', async (id, chosen) => {
    const s = setup();
    const refusal = 'wait for the current queue to finish or cancel it before changing media';
    const bridge = window.__QUELLORA__!;
    vi.mocked(bridge.dialog.open).mockResolvedValue(chosen);
    vi.mocked(bridge.invoke).mockImplementation(async (command: string) => {
      if (command === 'scan_media_folder') return ['/m/a.jpg'];
      if (command === 'add_media' || command === 'clear_media') throw refusal;
      return null;
    });
    await handleMenuAction(s.host, id);
    expect(s.app.messageDialog).toMatchObject({ title: 'Native action failed', message: refusal });
  });

  it('preview items do nothing while the pane is not mounted', async () => {
    const s = setup();
    await expect(handleMenuAction({ ...s.host, preview: () => undefined }, 'view.fit')).resolves.toBeUndefined();
    expect(s.app.messageDialog.title).toBe('');
  });
});

describe('launch request rules', () => {
  it('finds a recipe by name regardless of letter case', () => {
    const recipes = [recipe('1', 'portraits'), recipe('2', 'Portraits')];
    expect(findRecipeByName(recipes, 'PORTRAITS')?.id).toBe('1');
    expect(findRecipeByName(recipes, 'Portrait')).toBeNull();
  });

  it.each([
    ['the added media first', { batch_mode: true, task: 'upscale' }, ['n'], ['n']],
    ['in batch mode every item of the task kind', { batch_mode: true, task: 'video' }, [], ['v']],
    ['in batch mode nothing without a task', { batch_mode: true, task: '' }, [], []],
    ['in single mode the selected item', { batch_mode: false, task: 'upscale' }, [], ['a']],
  ])('targets: %s', (_, settings, added, expected) => {
    const s = withSettings(snapshot({ media: [media('a', { selected: true }), media('v', { kind: 'video' }), media('n')] }), settings);
    const addedItems = s.media.filter((m) => added.includes(m.id));
    expect(launchTargets(s, addedItems, s.media[0]).map((m) => m.id)).toEqual(expected);
  });

  const base = withSettings(
    snapshot({ media: [media('a'), media('b'), media('p', { probe_status: 'pending' }), media('f', { probe_status: 'failed' }), media('v', { kind: 'video' })] }),
    { task: 'upscale' },
  );
  it.each([
    ['nothing pending', [], false, { kind: 'idle' }],
    ['a probe still running', ['a', 'p'], false, { kind: 'wait' }],
    ['a failed probe', ['a', 'f'], false, { kind: 'refuse', refusal: PROBE_FAILED }],
    ['a probe still running beside a failed one', ['f', 'p'], false, { kind: 'wait' }],
    ['a failed probe the FFmpeg notice explains', ['f'], true, { kind: 'refuse', refusal: null }],
    ['every item removed', ['gone'], false, { kind: 'refuse', refusal: REQUESTED_MEDIA_REMOVED }],
    ['mixed kinds', ['a', 'v'], false, { kind: 'refuse', refusal: { title: 'Mixed media needs two runs' } }],
    ['a video for an image task', ['v'], false, { kind: 'refuse', refusal: { title: 'Task does not match the requested media' } }],
  ])('automatic start: %s', (_, pending, notice, expected) => {
    expect(autoStartStep(base, pending, notice)).toMatchObject(expected);
  });

  it('an automatic start leaves out removed items and checks the rest', () => {
    const step = autoStartStep(base, ['a', 'gone', 'b'], false);
    expect(step.kind === 'check' && step.items.map((m) => m.id)).toEqual(['a', 'b']);
  });
});
