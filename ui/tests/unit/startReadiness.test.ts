import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { otherPresetOffer, planStages } from '../../src/lib/enhance/modelPlan';
import { canExportH26x, exportNeedsFfmpeg } from '../../src/lib/mediaAbilities';
import { previewSnapshot } from '../../src/lib/previewSnapshot';
import {
  modelReadiness,
  outputSizeText,
  readiness,
  readySummaryShown,
  readySummaryText,
  scopeMessage,
  startBatchInput,
  startControl,
  startRefusal,
  startTargets,
} from '../../src/lib/start/startReadiness';
import type { AppSnapshot, CapabilityInfo, MediaItem, UiSettings } from '../../src/lib/types';
import { job, media, snapshot } from '../fixtures/snapshots';

const builtin = previewSnapshot();
const installed = (id: string) => builtin.catalog.models.map((m) => (m.model_id === id ? { ...m, installed: true } : m));
const flags = { startingJob: false, jobEndUnseen: false, cancelInProgress: false, stageDownloadsRunning: false, editReady: false, editBlocked: true };

function state(settings: Partial<UiSettings>, items: MediaItem[], overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  const base = snapshot({ catalog: { ...builtin.catalog, models: installed('span_photo_x4') }, media: items, ...overrides });
  return { ...base, settings: { ...base.settings, task: 'upscale', selected_model_id: 'span_photo_x4', ...settings } };
}
const selectedOf = (s: AppSnapshot) => s.media.find((m) => m.selected) ?? s.media[0] ?? null;
const noPlanInputs = { faceCompanion: null, faceStageOn: false, temporalVideo: false, videoModel: null, editModel: null };

function controlsOf(s: AppSnapshot, f = flags) {
  const stages = planStages(s, s.settings, noPlanInputs);
  const r = readiness(s, selectedOf(s), stages, f);
  return { r, control: startControl(s, r, stages, { ...f, stageCancelRequested: false }) };
}

describe('why the native start action cannot start', () => {
  const reason = 'this build has no published checksum for 4xNomosUni_span_multijpg.pth';
  // The catalog as this build reports it: the Quick photo model can never be obtained.
  const unobtainable = builtin.catalog.models.map((m) => (m.model_id === 'span_photo_x4' ? { ...m, installed: false, unavailable_reason: reason } : m));
  const named = (settings: Partial<UiSettings>, items: MediaItem[], models = unobtainable, runtime = {}) => {
    const s = state({ quality: 'quick', ...settings }, items, { catalog: { ...builtin.catalog, models } });
    return { ...s, runtime: { ...s.runtime, ...runtime } };
  };
  const holiday = [media('h', { name: 'holiday.jpg', selected: true })];
  const spanName = '“SPAN ×4 NomosUni”';

  it.each<[string, AppSnapshot, string, string]>([
    ['an empty library', named({}, []), '', 'Add a photo or video first: the library is empty.'],
    ['a model this build cannot obtain, with Best to offer', named({}, holiday), '',
      `${spanName} cannot be downloaded: ${reason}. Pick Best (28 MB download), choose another model in the model library, or use your own file.`],
    ['the same, chosen by hand (no preset to offer)', named({ quality: 'custom' }, holiday), '',
      `${spanName} cannot be downloaded: ${reason}. Choose another model in the model library, or use your own file.`],
    ['a target still probing', named({}, [media('h', { name: 'holiday.jpg', probe_status: 'pending' })], installed('span_photo_x4')), '',
      'Preparing preview… Wait for “holiday.jpg” before starting.'],
    ['an edit that cannot run here', named({ task: 'edit' }, holiday, installed('span_photo_x4')),
      'Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.', 'Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.'],
    ['the engine still starting', named({}, holiday, installed('span_photo_x4'), { worker: 'starting' }), '',
      'The inference engine is not ready yet. Start again in a moment.'],
  ])('%s', (_name, s, editBlockingMessage, expected) => {
    const selected = selectedOf(s);
    const targets = startTargets(s, selected);
    const stages = planStages(s, s.settings, noPlanInputs);
    const offer = otherPresetOffer(s, s.settings, s.settings.quality);
    const scope = scopeMessage(s, selected, targets);
    expect(startRefusal(s, targets, { stages, offer, editBlockingMessage, scope })).toBe(expected);
  });
});

describe('scope and start buttons', () => {
  const mixed = [media('a', { selected: true }), media('b'), media('v', { kind: 'video', name: 'v.mov' })];

  it('batch with two images and a video: two items can be queued, then all are in flight', () => {
    const s = state({ batch_mode: true }, mixed);
    expect(scopeMessage(s, selectedOf(s), startTargets(s, selectedOf(s)))).toBe(
      '2 image items can be queued with this setup; select the other media type to configure it separately.',
    );
    expect(controlsOf(s).control).toEqual({ kind: 'start', label: 'Start 2 items', enabled: true });

    const queued = state({ batch_mode: true }, mixed, { jobs: [job('j1', 'a'), job('j2', 'b')] });
    expect(scopeMessage(queued, selectedOf(queued), [])).toBe('All 2 compatible items are already running or queued.');
    // Queued work keeps the queue's controls: nothing more to add, and the queue can be cancelled.
    expect(controlsOf(queued).control).toEqual({
      kind: 'queue',
      addLabel: 'Add 0 to queue',
      addEnabled: false,
      cancelLabel: 'Cancel queue',
      cancelEnabled: true,
    });
  });

  it.each<[string, Partial<UiSettings>, MediaItem[], string]>([
    ['single match', {}, [media('a', { selected: true })], 'Single processes only “a.jpg”.'],
    ['single mismatch', {}, [media('v', { kind: 'video', name: 'clip.mov', selected: true })], '“clip.mov” does not match upscale; select a compatible item.'],
    ['no task', { task: '' }, [media('a', { selected: true })], '“a.jpg” does not match the chosen task; select a compatible item.'],
    ['no media', {}, [], 'Single processes only the selected item.'],
    ['probing', {}, [media('a', { probe_status: 'pending' })], 'Preparing preview… Wait for “a.jpg” before starting.'],
    ['probe failed', {}, [media('a', { probe_status: 'failed', error: 'Unsupported file' })], '“a.jpg” cannot be processed: Unsupported file'],
    ['batch edit', { task: 'edit', batch_mode: true }, [media('a', { selected: true })], 'Edit processes only “a.jpg”; batches are not supported yet.'],
    ['batch all images', { batch_mode: true }, [media('a'), media('b'), media('c')], '3 compatible items can be added to the queue.'],
  ])('%s', (_name, settings, items, expected) => {
    const s = state(settings, items);
    expect(scopeMessage(s, selectedOf(s), startTargets(s, selectedOf(s)))).toBe(expected);
  });

  it('a target still probing disables Start', () => {
    const s = state({}, [media('a', { probe_status: 'pending' })]);
    expect(controlsOf(s).control).toEqual({ kind: 'start', label: 'Upscale selected', enabled: false });
  });

  it('queue running: add only free media, cancel reads Cancelling… while cancelling', () => {
    const running = state({ batch_mode: true }, [media('a'), media('b'), media('c')], { jobs: [job('j1', 'a', { status: 'running' })] });
    running.runtime = { ...running.runtime, active_job_id: 'j1', status_title: 'Enhancing' };
    expect(controlsOf(running).control).toEqual({
      kind: 'queue',
      addLabel: 'Add 2 to queue',
      addEnabled: true,
      cancelLabel: 'Cancel queue',
      cancelEnabled: true,
    });
    expect(controlsOf(running, { ...flags, cancelInProgress: true }).control).toMatchObject({
      addEnabled: false,
      cancelLabel: 'Cancelling…',
      cancelEnabled: false,
    });
  });

  it('a missing downloadable model offers download-then-start; a running stage download offers its cancel', () => {
    const s = state({ selected_model_id: 'realplksr_nomoswebphoto_x4' }, [media('a')]);
    expect(controlsOf(s).control).toEqual({ kind: 'download-then-start', label: 'Download 28 MB, then upscale' });
    expect(controlsOf(s).r.canStartNow).toBe(false);
    expect(controlsOf(s, { ...flags, stageDownloadsRunning: true }).control).toEqual({ kind: 'cancel-download', label: 'Cancel download' });
    const notReady = { ...s, runtime: { ...s.runtime, worker: 'starting' } };
    expect(controlsOf(notReady).control).toMatchObject({ kind: 'start', enabled: false });
  });
});

describe('models this build cannot obtain', () => {
  const reason = 'this build has no published checksum for f.pth';
  const unobtainable = (...ids: string[]) => ({
    catalog: {
      ...builtin.catalog,
      models: builtin.catalog.models.map((m) => (ids.includes(m.model_id) ? { ...m, installed: false, unavailable_reason: reason } : m)),
    },
  });

  it.each<[string, Partial<UiSettings>, string[]]>([
    ['the chosen model', { selected_model_id: 'span_photo_x4' }, ['span_photo_x4']],
    ['a fix stage beside a downloadable model', { selected_model_id: 'realplksr_nomoswebphoto_x4', preprocess_model_id: 'fbcnn_color' }, ['fbcnn_color']],
  ])('%s: no download is offered and Start waits', (_name, settings, ids) => {
    const s = state(settings, [media('a')], unobtainable(...ids));
    expect(controlsOf(s).control).toEqual({ kind: 'start', label: 'Upscale selected', enabled: false });
    const stage = planStages(s, s.settings, noPlanInputs).find((st) => st.model?.model_id === ids[0]);
    expect(stage).toMatchObject({ canDownload: false, needsFile: false, unavailable: reason });
  });

  it('an installed copy is used whatever the catalog says', () => {
    const s = state({}, [media('a')]);
    s.catalog.models = s.catalog.models.map((m) => (m.model_id === 'span_photo_x4' ? { ...m, unavailable_reason: reason } : m));
    expect(controlsOf(s).control).toEqual({ kind: 'start', label: 'Upscale selected', enabled: true });
  });
});

describe('model readiness', () => {
  it.each<[string, Partial<UiSettings>, Partial<AppSnapshot>, boolean]>([
    ['installed model', {}, {}, true],
    ['missing model', { selected_model_id: 'hat_s_x4' }, {}, false],
    ['unknown model id', { selected_model_id: 'gone' }, {}, false],
    ['safetensors checkpoint', { selected_model_id: '__custom__', custom_model_path: '/m/x.SafeTensors' }, {}, true],
    ['pickle checkpoint without consent', { selected_model_id: '__custom__', custom_model_path: '/m/x.pth' }, {}, false],
    ['pickle checkpoint with consent', { selected_model_id: '__custom__', custom_model_path: '/m/x.pth', allow_unsafe_pickle_model: true }, {}, true],
    ['no checkpoint chosen', { selected_model_id: '__custom__', custom_model_path: '' }, {}, false],
    ['temporal video without the engine', { task: 'video', selected_video_model_id: 'seedvr2_3b_fp8' }, {}, false],
  ])('%s', (_name, settings, overrides, expected) => {
    const s = state(settings, [media('a', { selected: true })], overrides);
    expect(modelReadiness(s, selectedOf(s), false).modelReady).toBe(expected);
  });

  it('a face stage needs its companion, a preprocess stage its model', () => {
    const s = state({ enable_face_model: true, selected_model_id: 'span_photo_x4', preprocess_model_id: 'fbcnn_color' }, [media('a')]);
    // Without the engine's face feature the face stage is off, whatever the setting says.
    expect(modelReadiness(s, null, false)).toMatchObject({ faceReady: true, preprocessReady: false });
    const hat = state({ enable_face_model: true, selected_model_id: 'hat_s_x4' }, [media('a')], {
      engine: { features: ['face_aware'], video_engines: [] },
    });
    expect(modelReadiness(hat, null, false).faceReady).toBe(false);
  });
});

describe('output size and ready summary', () => {
  it.each<[string, Partial<UiSettings>, Partial<MediaItem>, string]>([
    ['image ×4', { output_scale: 4 }, { width: 1024, height: 768 }, '4096 × 3072 · 4×'],
    ['restore', { task: 'denoise' }, { width: 1024, height: 768 }, '1024 × 768 · original size'],
    ['temporal 720', { task: 'video', selected_video_model_id: 'seedvr2_3b', video_target_resolution: 720 }, { width: 1920, height: 1080 }, '1280 × 720 · SDR'],
    ['temporal 256', { task: 'video', selected_video_model_id: 'seedvr2_3b', video_target_resolution: 256 }, { width: 1000, height: 750 }, '340 × 256 · SDR'],
    ['frame by frame ignores the target', { task: 'video', output_scale: 2, video_target_resolution: 720 }, { width: 1920, height: 1080 }, '3840 × 2160 · 2×'],
  ])('%s', (_name, settings, item, expected) => {
    expect(outputSizeText({ ...builtin.settings, ...settings }, media('m', item), null)).toBe(expected);
  });

  it('is "—" without selected media', () => {
    expect(outputSizeText(builtin.settings, null, null)).toBe('—');
  });

  it('shows the summary only when a start is possible and the runtime is idle', () => {
    const s = state({}, [media('a', { width: 1024, height: 768, selected: true })]);
    s.capabilities = { ...s.capabilities, devices: [{ id: 'cpu', type: 'cpu', name: 'CPU', total_memory: 0, free_memory: 0, supports_fp16: false }] };
    const { r } = controlsOf(s);
    const selected = selectedOf(s)!;
    expect(readySummaryShown(s, selected, null, false, false, r)).toBe(true);
    expect(readySummaryText(s, selected, outputSizeText(s.settings, selected, null), null)).toBe('1024 × 768 → 4096 × 3072 · 4× · CPU');
    expect(readySummaryShown(s, selected, null, true, false, r)).toBe(false);
    const done = { ...s, runtime: { ...s.runtime, status_title: 'Complete' }, jobs: [job('j', 'a', { status: 'completed', output_path: '/o.png' })] };
    expect(readySummaryShown(done, selected, null, false, false, r)).toBe(false);
  });
});

describe('start input', () => {
  const fixture = JSON.parse(readFileSync(resolve(process.cwd(), '../tests/fixtures/start_batch_input.json'), 'utf8'));

  it('carries exactly the keys the native reader knows, in its order', () => {
    const s = state(
      {
        task: 'upscale',
        selected_model_id: 'hat_s_x4',
        preprocess_model_id: 'fbcnn_color',
        output_directory: '/home/user/Desktop',
        batch_mode: false,
        enable_face_model: true,
        video_codec: 'av1',
      },
      [media('a'), media('b')],
      { engine: { features: ['face_aware'], video_engines: [] } },
    );
    const input = startBatchInput(s, ['a', 'b'], true);
    expect(Object.keys(input)).toHaveLength(31);
    expect(input).toEqual(fixture);
    expect(Object.keys(input)).toEqual(Object.keys(fixture));
  });

  it('drops the preprocess model outside upscale, the face stage without the engine feature, and fills defaults', () => {
    const s = state({ task: 'denoise', preprocess_model_id: 'fbcnn_color', enable_face_model: true, batch_mode: true }, [media('a')]);
    const partial = { ...s.settings } as Partial<UiSettings>;
    delete partial.neural_engine;
    delete partial.video_low_memory;
    delete partial.video_target_resolution;
    const input = startBatchInput({ ...s, settings: partial as UiSettings }, ['a'], false);
    expect(input).toMatchObject({
      batch_mode: true,
      preprocess_model_id: '',
      enable_face_model: false,
      neural_engine: true,
      video_low_memory: true,
      video_target_resolution: 0,
    });
  });
});

describe('H.264 and HEVC export', () => {
  const caps = (media: unknown): CapabilityInfo => ({ ...builtin.capabilities, media } as CapabilityInfo);
  const video = { ...builtin.settings, task: 'video', video_codec: 'h264', video_container: 'mp4', external_ffmpeg_path: '' };

  it.each<[string, Partial<UiSettings>, unknown, boolean]>([
    ['h264 with nothing to write it', {}, {}, true],
    ['hevc with nothing to write it', { video_codec: 'hevc' }, undefined, true],
    ['AV1 needs nothing', { video_codec: 'av1' }, {}, false],
    ['an image task never', { task: 'upscale' }, {}, false],
    ['a chosen FFmpeg', { external_ffmpeg_path: '/usr/bin/ffmpeg' }, {}, false],
    ['a blank FFmpeg path counts as none', { external_ffmpeg_path: '   ' }, {}, true],
    ['system codecs for mp4', {}, { system_codecs: { label: 'GStreamer' } }, false],
    ['system codecs without mkv', { video_container: 'mkv' }, { system_codecs: { label: 'GStreamer', containers: ['mp4'] } }, true],
    ['a detected FFmpeg', { video_container: 'mkv' }, { external_ffmpeg: { detected: ['/usr/bin/ffmpeg'] } }, false],
  ])('%s', (_name, settings, mediaRecord, expected) => {
    expect(exportNeedsFfmpeg({ ...video, ...settings }, caps(mediaRecord))).toBe(expected);
  });

  it('canExportH26x defaults to mp4', () => {
    expect(canExportH26x(caps({ system_codecs: { label: 'x' } }))).toBe(true);
  });
});
