import { describe, expect, it } from 'vitest';
import {
  effectiveQuality,
  illustrationHint,
  planStages,
  presetDownloadLabel,
  presetPicks,
  downloadPlan,
} from '../../src/lib/enhance/modelPlan';
import {
  deviceFit,
  modelDisplayName,
  modelFixes,
  pickFixModel,
  pickPresetModel,
  sortModelsForQuality,
} from '../../src/lib/enhance/modelRanking';
import {
  needsPickleConsent,
  qualityChange,
  taskChange,
  taskForMedia,
  toggledFixes,
} from '../../src/lib/enhance/presetEngine';
import { previewSnapshot } from '../../src/lib/previewSnapshot';
import type { AppSnapshot, CatalogModel, UiSettings } from '../../src/lib/types';

const builtin = previewSnapshot();
const model = (id: string): CatalogModel => builtin.catalog.models.find((m) => m.model_id === id)!;
const withEngine = (features: string[]): AppSnapshot => ({ ...builtin, engine: { features, video_engines: [] } });
const settings = (overrides: Partial<UiSettings> = {}): UiSettings => ({ ...builtin.settings, ...overrides });
/** The settings after writing a change, as the settings writer merges it. */
const after = (base: UiSettings, change: Partial<UiSettings> | null): UiSettings => ({ ...base, ...change });

describe('preset picks over the built-in catalog', () => {
  it.each([
    ['upscale', 'quick', 'photo', 'span_photo_x4'],
    ['upscale', 'best', 'photo', 'realplksr_nomoswebphoto_x4'],
    ['video', 'quick', 'photo', 'span_photo_x4'],
    ['video', 'best', 'photo', 'realplksr_nomoswebphoto_x4'],
    ['upscale', 'quick', 'illustration', 'realesrgan_x4plus_anime_6b'],
    ['upscale', 'best', 'illustration', 'realplksr_hfa2k_anime_x4'],
    ['denoise', 'quick', 'photo', 'denoise_realplksr_1x'],
    ['denoise', 'best', 'photo', 'nafnet_sidd_width64'],
    ['edit', 'quick', 'photo', null],
    ['', 'best', 'photo', null],
  ])('%s / %s / %s → %s', (task, quality, content, expected) => {
    expect(pickPresetModel(builtin, task, quality, content)?.model_id ?? null).toBe(expected);
  });

  it.each([
    ['noise', 'quick', 'denoise_realplksr_1x'],
    ['noise', 'best', 'nafnet_sidd_width64'],
    ['jpeg', 'best', 'fbcnn_color'],
    ['blur', 'best', 'nafnet_gopro_deblur'],
    ['faces', 'best', null],
  ])('fix %s at %s → %s', (fix, quality, expected) => {
    expect(pickFixModel(builtin, fix, quality)?.model_id ?? null).toBe(expected);
  });

  it('a pin wins even without commercial rights or content score; a pin outside the task is ignored', () => {
    const catalog = {
      ...builtin.catalog,
      models: builtin.catalog.models.map((m) =>
        m.model_id === 'realesrgan_x2plus' ? { ...m, commercial_use_allowed: null } : m,
      ),
    };
    const snapshot = { ...builtin, catalog };
    const pins = { 'upscale/photo/quick': 'realesrgan_x2plus', 'upscale/photo/best': 'fbcnn_color' };
    expect(pickPresetModel(snapshot, 'upscale', 'quick', 'photo', pins)?.model_id).toBe('realesrgan_x2plus');
    expect(pickPresetModel(builtin, 'upscale', 'quick', 'illustration', { 'upscale/illustration/quick': 'span_photo_x4' })?.model_id).toBe('span_photo_x4');
    expect(pickPresetModel(snapshot, 'upscale', 'best', 'photo', pins)?.model_id).toBe('realplksr_nomoswebphoto_x4');
  });

  it('sorts without touching its input; quick by speed, best by quality tier then size', () => {
    const input = builtin.catalog.models.filter((m) => m.native_scale === 1);
    const ids = input.map((m) => m.model_id);
    expect(sortModelsForQuality(input, 'quick').map((m) => m.model_id).slice(0, 2)).toEqual([
      'denoise_realplksr_1x',
      'scunet_color_real_psnr',
    ]);
    expect(sortModelsForQuality(input, 'best')[0].model_id).toBe('nafnet_sidd_width64');
    expect(input.map((m) => m.model_id)).toEqual(ids);
  });

  it('derives fixes, display names and device fit', () => {
    expect(modelFixes({ ...model('nafnet_gopro_deblur'), fixes: [] })).toEqual(['blur']);
    expect(modelFixes({ ...model('fbcnn_color'), fixes: [] })).toEqual(['jpeg']);
    expect(modelFixes({ ...model('hat_s_x4_face'), fixes: [] })).toEqual([]);
    expect(modelDisplayName({ ...model('span_photo_x4'), display_name: undefined })).toBe('SPAN ×4 NomosUni');
    const device = (total: number) => ({ id: 'cuda:0', type: 'cuda', name: 'GPU', total_memory: total, free_memory: 0, supports_fp16: true });
    const gib = 1_073_741_824;
    expect(deviceFit(model('hat_l_x4_imagenet'), device(4 * gib))).toBe('too_heavy'); // 6000 MB
    expect(deviceFit(model('hat_l_x4_imagenet'), device(8 * gib))).toBe('heavy');
    expect(deviceFit(model('span_photo_x4'), device(8 * gib))).toBe('runs');
    expect(deviceFit(model('span_photo_x4'), device(0))).toBe('unknown');
    expect(deviceFit(model('span_photo_x4'), null)).toBe('unknown');
  });
});

describe('preset engine', () => {
  it('a fresh profile with an image selected ends at upscale, quick, ×4, halo 16', () => {
    const fresh = settings({ halo: 32 });
    const task = taskForMedia(fresh.task, 'image', 'upscale');
    expect(task).toEqual({ task: 'upscale', rememberImageTask: null });
    const quality = effectiveQuality(builtin, fresh, presetPicks(builtin, fresh));
    const { change, applyQuality } = taskChange(builtin, fresh, 'upscale', quality);
    const written = after(after(fresh, change), qualityChange(builtin, after(fresh, change), applyQuality!, true));
    expect(written).toMatchObject({
      task: 'upscale',
      quality: 'quick',
      selected_model_id: 'span_photo_x4',
      selected_video_model_id: 'frame_by_frame',
      output_scale: 4,
      halo: 16,
    });
  });

  it('follows the media kind and returns to the last image task', () => {
    expect(taskForMedia('denoise', 'video', 'upscale')).toEqual({ task: 'video', rememberImageTask: 'denoise' });
    expect(taskForMedia('video', 'image', 'denoise')).toEqual({ task: 'denoise', rememberImageTask: null });
    expect(taskForMedia('edit', 'image', 'upscale')).toBeNull();
    expect(taskForMedia('upscale', null, 'upscale')).toBeNull();
  });

  it('Best keeps safe memory, Quick turns it off', () => {
    const base = settings({ task: 'upscale', safe_memory: true });
    expect(qualityChange(builtin, base, { quality: 'best' }, false)?.safe_memory).toBe(true);
    expect(qualityChange(builtin, base, { quality: 'quick' }, false)?.safe_memory).toBe(false);
  });

  it('a fix sets the preprocess model for upscale; Restore runs the fix model itself at scale 1', () => {
    const up = qualityChange(builtin, settings({ task: 'upscale' }), { quality: 'best', fixes: ['jpeg'] }, false);
    expect(up).toMatchObject({ selected_model_id: 'realplksr_nomoswebphoto_x4', preprocess_model_id: 'fbcnn_color' });
    const restore = qualityChange(builtin, settings({ task: 'denoise' }), { quality: 'best', fixes: ['blur'] }, false);
    expect(restore).toMatchObject({ selected_model_id: 'nafnet_gopro_deblur', output_scale: 1, preprocess_model_id: '', halo: 32 });
  });

  it('custom quality keeps the user model; faces need a companion and the engine feature', () => {
    const base = settings({ task: 'upscale', selected_model_id: 'hat_s_x4', quality: 'custom' });
    const noFeature = qualityChange(builtin, base, { fixes: ['faces'] }, false);
    expect(noFeature).toMatchObject({ enable_face_model: false, quality: 'custom' });
    expect(noFeature).not.toHaveProperty('selected_model_id');
    expect(qualityChange(withEngine(['face_aware']), base, { fixes: ['faces'] }, false)?.enable_face_model).toBe(true);
    expect(qualityChange(builtin, settings({ task: 'edit' }), { quality: 'best' }, false)).toBeNull();
  });

  it('switching custom ×4 upscale to Restore drops the model and applies Quick', () => {
    const base = settings({ task: 'upscale', selected_model_id: 'hat_s_x4', quality: 'custom' });
    const { change, applyQuality } = taskChange(builtin, base, 'denoise', 'custom');
    expect(change).toMatchObject({ selected_model_id: '', output_scale: 1 });
    expect(applyQuality).toEqual({ quality: 'quick', fixes: [] });
    const kept = taskChange(builtin, base, 'video', 'custom');
    expect(kept.change.selected_model_id).toBe('hat_s_x4');
    expect(kept.applyQuality).toBeNull();
  });

  it.each<[string[], string, boolean, string[] | null]>([
    [[], 'noise', true, ['noise']],
    [['noise', 'faces'], 'jpeg', true, ['jpeg', 'faces']],
    [['jpeg', 'faces'], 'jpeg', true, ['faces']],
    [['noise'], 'noise', false, []],
    [['noise'], 'faces', false, null],
    [['noise'], 'faces', true, ['noise', 'faces']],
    [['noise', 'faces'], 'faces', false, ['noise']],
  ])('fix chips: %j + %s (companion %s) → %j', (fixes, fix, companion, expected) => {
    expect(toggledFixes(fixes, fix, companion)).toEqual(expected);
  });
});

describe('plan', () => {
  const inputs = { faceCompanion: null, faceStageOn: false, temporalVideo: false, videoModel: null, editModel: null };

  it('orders fix, main and face stages, with download sizes', () => {
    const s = settings({ task: 'upscale', preprocess_model_id: 'fbcnn_color', selected_model_id: 'hat_s_x4', output_scale: 4 });
    const stages = planStages(builtin, s, { ...inputs, faceCompanion: model('hat_s_x4_face'), faceStageOn: true });
    expect(stages.map((st) => [st.kind, st.label, st.model?.model_id])).toEqual([
      ['deblock', 'Fix JPEG', 'fbcnn_color'],
      ['upscale', 'Upscale ×4', 'hat_s_x4'],
      ['face_restore', 'Faces', 'hat_s_x4_face'],
    ]);
    const plan = downloadPlan(stages);
    // The face companion cannot be fetched automatically; it needs the user's file.
    expect(plan.stages.map((st) => st.kind)).toEqual(['deblock', 'upscale']);
    expect(plan.totalBytes).toBe(287755111 + 81089561);
    expect(stages[2]).toMatchObject({ canDownload: false, needsFile: true });
  });

  it('custom checkpoints, denoise labels, unknown ids and temporal video', () => {
    const custom = planStages(builtin, settings({ task: 'denoise', selected_model_id: '__custom__' }), inputs);
    expect(custom).toEqual([
      { kind: 'restore', label: 'Restore', custom: '', installed: false, canDownload: false, needsFile: true, unavailable: '', sizeBytes: 0 },
    ]);
    expect(planStages(builtin, settings({ task: 'upscale', selected_model_id: 'gone' }), inputs)).toEqual([]);
    const video = builtin.catalog.video_models[0];
    const temporal = planStages(builtin, settings({ task: 'video', selected_video_model_id: video.model_id }), {
      ...inputs,
      temporalVideo: true,
      videoModel: video,
    });
    expect(temporal.map((st) => [st.kind, st.label, st.sizeBytes])).toEqual([['video', 'Video', video.total_size_bytes]]);
  });

  it('effective quality follows the picks; preset cards show what they would download', () => {
    const s = settings({ task: 'upscale', selected_model_id: 'realplksr_nomoswebphoto_x4' });
    expect(effectiveQuality(builtin, s, presetPicks(builtin, s))).toBe('best');
    expect(effectiveQuality(builtin, { ...s, preprocess_model_id: 'fbcnn_color' }, presetPicks(builtin, s))).toBe('custom');
    expect(effectiveQuality(builtin, { ...s, selected_model_id: 'hat_s_x4' }, presetPicks(builtin, s))).toBe('custom');
    expect(presetDownloadLabel(builtin, s, 'quick')).toBe('4 MB download');
    expect(presetDownloadLabel(builtin, { ...s, fixes: ['jpeg'] }, 'best')).toBe('303 MB download');
    expect(presetDownloadLabel(builtin, { ...s, task: 'edit' }, 'best')).toBe('');
  });
});

describe('hints and consent', () => {
  it('an illustration with a pinned photo model offers the first illustration upscaler', () => {
    const s = settings({
      task: 'upscale',
      content: 'illustration',
      quality: 'best',
      selected_model_id: 'span_photo_x4',
      preset_pins: { 'upscale/illustration/best': 'span_photo_x4' },
    });
    const hint = illustrationHint(builtin, s, 'best', model('span_photo_x4'));
    expect(hint?.offer && modelDisplayName(hint.offer)).toBe('RealPLKSR ×4 HFA2k');
    expect(illustrationHint(builtin, s, 'custom', model('span_photo_x4'))).toBeNull();
    expect(illustrationHint(builtin, s, 'best', model('realesrgan_x4plus_anime_6b'))).toBeNull();
    expect(illustrationHint(builtin, { ...s, content: 'photo' }, 'best', model('span_photo_x4'))).toBeNull();
  });

  it.each([
    ['/m/face.PTH', true],
    ['/m/model.SafeTensors', false],
    ['/m/model.ckpt', true],
  ])('checkpoint %s asks for pickle consent: %s', (path, expected) => {
    expect(needsPickleConsent(path)).toBe(expected);
  });
});
