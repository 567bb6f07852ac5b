import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppState } from '../../src/lib/appState.svelte';
import { Inspector } from '../../src/lib/enhance/enhanceState.svelte';
import { previewSnapshot } from '../../src/lib/previewSnapshot';
import { StartControls } from '../../src/lib/start/startControls.svelte';
import type { AppSnapshot, CatalogModel } from '../../src/lib/types';
import { fakeBridge } from '../fixtures/bridge';
import { media } from '../fixtures/snapshots';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

function setup(invoke: Invoke, change: (s: AppSnapshot) => void = () => {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  window.__QUELLORA__ = fakeBridge((command, args = {}) => {
    if (command === 'get_snapshot') return Promise.resolve(structuredClone(app.snapshot));
    calls.push([command, args]);
    return invoke(command, args);
  });
  const app = new AppState();
  const native = previewSnapshot();
  native.runtime = { ...native.runtime, worker: 'ready', status_title: 'Ready' };
  native.media = [media('a', { selected: true })];
  change(native);
  app.snapshot = native;
  const inspector = new Inspector(app);
  const start = new StartControls(app, inspector, async () => {});
  const model = (id: string): CatalogModel => app.snapshot.catalog.models.find((m) => m.model_id === id)!;
  const commands = () => calls.map(([command]) => command);
  return { app, inspector, start, calls, commands, model };
}

afterEach(() => {
  delete window.__QUELLORA__;
});

describe('model downloads from the plan', () => {
  it('the user cancelling a running download ends quietly; another failure is reported', async () => {
    let fail: (reason: string) => void = () => {};
    const { app, inspector, model, commands } = setup((command) =>
      command === 'download_model' ? new Promise((_, reject) => (fail = reject)) : Promise.resolve(null),
    );
    const span = model('span_photo_x4');
    const download = inspector.downloadOrImportModel(span, false);
    app.snapshot = { ...app.snapshot, runtime: { ...app.snapshot.runtime, download_model_id: 'span_photo_x4' } };
    await inspector.downloadOrImportModel(span, false);
    expect(commands()).toEqual(['download_model', 'cancel_download']);
    fail('Download cancelled');
    await download;
    expect(app.messageDialog.title).toBe('');

    app.snapshot = { ...app.snapshot, runtime: { ...app.snapshot.runtime, download_model_id: '' } };
    const again = inspector.downloadOrImportModel(span, false);
    fail('network error: timed out');
    await again;
    expect(app.messageDialog).toMatchObject({ title: 'Download failed', message: 'network error: timed out' });
  });

  it('a model that requires terms is not fetched until they are accepted', async () => {
    const { app, inspector, model, commands } = setup(async () => null);
    await inspector.downloadOrImportModel(model('hat_s_x4_face'), false);
    expect(app.messageDialog).toMatchObject({
      title: 'Review the model terms',
      message: 'Confirm the model-specific license before downloading.',
    });
    expect(commands()).toEqual([]);
  });
});

describe('stage downloads', () => {
  it('cancel retries a refused cancel_download until one is accepted', async () => {
    let finish: () => void = () => {};
    let refusals = 2;
    const { start, calls } = setup((command) => {
      if (command === 'download_model') return new Promise<void>((resolve) => (finish = resolve));
      if (command === 'cancel_download') {
        if (refusals-- > 0) return Promise.reject('that model is not being downloaded');
        finish();
      }
      return Promise.resolve(null);
    });
    const span = start.inspector.app.snapshot.catalog.models.find((m) => m.model_id === 'span_photo_x4')!;
    const nafnet = start.inspector.app.snapshot.catalog.models.find((m) => m.model_id === 'nafnet_sidd_width64')!;
    const run = start.downloadStages([span, nafnet]);
    await start.cancelStageDownloads();
    expect(await run).toBe(false);
    expect(calls.filter(([c]) => c === 'cancel_download')).toHaveLength(3);
    expect(calls.filter(([c]) => c === 'download_model').map(([, a]) => a.modelId)).toEqual(['span_photo_x4']);
    expect(start.stageDownloadsRunning).toBe(false);
  });

  it('a failed stage download is reported and nothing starts', async () => {
    const { app, start, commands } = setup(async (command) => {
      if (command === 'download_model') throw 'checksum mismatch';
      return null;
    });
    app.updateSettings({ task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4' });
    expect(start.ready.canDownloadThenStart).toBe(true);
    await start.downloadThenStart();
    expect(app.messageDialog).toMatchObject({ title: 'Download failed', message: 'checksum mismatch' });
    expect(commands()).not.toContain('start_jobs');
  });
});

describe('task follows the media', () => {
  it('Restore → a video → an image returns to Restore; Restore is refused while a video is selected', () => {
    const { app, inspector } = setup(async () => null, (s) => {
      s.media = [media('img', { selected: true }), media('vid', { kind: 'video', name: 'vid.mov' })];
    });
    inspector.syncTaskToMedia();
    inspector.chooseTask('denoise');
    expect(app.settings).toMatchObject({ task: 'denoise', selected_model_id: 'denoise_realplksr_1x', output_scale: 1 });

    app.snapshot = { ...app.snapshot, media: app.snapshot.media.map((m) => ({ ...m, selected: m.id === 'vid' })) };
    inspector.syncTaskToMedia();
    expect(app.settings).toMatchObject({ task: 'video', selected_model_id: 'span_photo_x4', selected_video_model_id: 'frame_by_frame' });
    inspector.chooseTask('denoise');
    expect(app.settings.task).toBe('video');

    app.snapshot = { ...app.snapshot, media: app.snapshot.media.map((m) => ({ ...m, selected: m.id === 'img' })) };
    inspector.syncTaskToMedia();
    expect(app.settings.task).toBe('denoise');
  });

  it('choosing a model or a preset clears both consent boxes', () => {
    const { inspector } = setup(async () => null);
    inspector.syncTaskToMedia();
    inspector.termsAccepted = true;
    inspector.faceRightsAccepted = true;
    inspector.chooseModel('hat_s_x4');
    expect([inspector.termsAccepted, inspector.faceRightsAccepted]).toEqual([false, false]);
    expect(inspector.quality).toBe('custom');
    inspector.termsAccepted = true;
    inspector.applyPreset('best');
    expect(inspector.termsAccepted).toBe(false);
    expect(inspector.quality).toBe('best');
  });
});

describe('HDR choice', () => {
  it('a non-HAT model while preserving HDR turns the mode back to tone mapping', () => {
    const { app, inspector } = setup(async () => null, (s) => {
      s.media = [media('v', { kind: 'video', name: 'v.mov', hdr_format: 'PQ', selected: true })];
    });
    inspector.syncTaskToMedia();
    inspector.chooseModel('hat_s_x4');
    inspector.setHdrMode('preserve');
    expect(app.settings).toMatchObject({ video_hdr_mode: 'preserve', precision: 'fp32', deflicker: false });
    inspector.chooseModel('span_photo_x4');
    expect(app.settings.video_hdr_mode).toBe('tone_map');
  });
});
