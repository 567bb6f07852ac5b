import { describe, expect, it } from 'vitest';
import { previewSettings } from '../../src/lib/previewDefaults';
import {
  buildRecipe,
  recipeMatches,
  recipeMediaMismatch,
  recipeName,
  recipeSettings,
  recipeSummary,
  type RecipeContext,
} from '../../src/lib/enhance/recipes';
import type { CatalogModel, Recipe, UiSettings } from '../../src/lib/types';

const catalog = {
  models: [
    { model_id: 'up2', name: 'Up 2', architecture: 'SPAN', native_scale: 2, purposes: ['photo'], installed: true },
    { model_id: 'up4', name: 'Up 4', architecture: 'HAT', native_scale: 4, purposes: ['photo'], installed: true },
    { model_id: 'fbcnn_color', name: 'FBCNN', architecture: 'FBCNN', native_scale: 1, purposes: ['restoration'], installed: true },
    { model_id: 'face', name: 'Face', architecture: 'GFPGAN', native_scale: 1, purposes: ['face'], installed: true },
  ] as CatalogModel[],
};
const model = (id: string) => catalog.models.find((m) => m.model_id === id)!;

function settings(overrides: Partial<UiSettings> = {}): UiSettings {
  return {
    ...previewSettings(),
    task: 'upscale',
    selected_model_id: 'up4',
    output_scale: 4,
    tile_size: 256,
    halo: 32,
    precision: 'fp16',
    safe_memory: false,
    quality: 'best',
    ...overrides,
  };
}

const context = (overrides: Partial<RecipeContext> = {}): RecipeContext => ({
  quality: 'best',
  faceOn: false,
  faceCompanion: null,
  preprocessModel: null,
  temporalVideo: false,
  ...overrides,
});

const saved = (s: UiSettings, c: Partial<RecipeContext> = {}): Recipe => buildRecipe('r1', 'Mine', s, context(c));

describe('recipe match', () => {
  it('matches the settings it was saved from, and each difference clears the mark', () => {
    const s = settings({ preprocess_model_id: 'fbcnn_color' });
    const recipe = saved(s, { preprocessModel: model('fbcnn_color') });
    expect(recipeMatches(recipe, s, catalog)).toBe(true);
    const changes: Partial<UiSettings>[] = [
      { task: 'denoise' },
      { selected_model_id: 'up2' },
      { output_scale: 2 },
      { tile_size: 512 },
      { halo: 16 },
      { precision: 'fp32' },
      { safe_memory: true },
      { preprocess_model_id: '' },
      { enable_face_model: true },
      { quality: 'quick' },
    ];
    for (const change of changes) expect(recipeMatches(recipe, { ...s, ...change }, catalog), JSON.stringify(change)).toBe(false);
  });

  it.each<[string, Partial<Recipe>, Partial<UiSettings>, boolean]>([
    ['an empty quality matches custom', { quality: '' }, { quality: 'custom' }, true],
    ['a scale above the native one is the native one', { model_id: 'up2', output_scale: 4 }, { selected_model_id: 'up2', output_scale: 2 }, true],
    ['denoise is always 1×', { task: 'denoise', output_scale: 4 }, { task: 'denoise', output_scale: 1 }, true],
    ['a face stage turns faces on', { stages: [{ kind: 'face_restore', model_id: 'face', fidelity: 0.5 }] }, { enable_face_model: true }, true],
    ['a video recipe follows its engine', { task: 'video', video_model_id: '' }, { task: 'video', selected_video_model_id: 'frame_by_frame' }, true],
    ['another video engine differs', { task: 'video', video_model_id: 'seedvr' }, { task: 'video', selected_video_model_id: 'frame_by_frame' }, false],
  ])('%s', (_name, recipeChange, settingsChange, matches) => {
    const recipe = { ...saved(settings()), ...recipeChange };
    expect(recipeMatches(recipe, settings(settingsChange), catalog)).toBe(matches);
  });
});

describe('applying a recipe', () => {
  it('maps the recipe onto the settings, keeping the current values it does not carry', () => {
    const current = settings({
      output_format: 'jpg',
      jpeg_quality: 90,
      video_container: 'mkv',
      video_codec: 'av1',
      video_crf: 30,
      content: 'illustration',
      external_ffmpeg_path: '/usr/bin/ffmpeg',
      allow_unsafe_pickle_model: true,
    });
    const recipe: Recipe = {
      id: 'r',
      name: 'Old',
      task: 'upscale',
      model_id: 'up2',
      output_scale: 4,
      tile_size: 128,
      halo: 8,
      precision: 'fp32',
      safe_memory: true,
      preserve_metadata: null,
      jpeg_quality: null,
      video_codec: '',
      video_crf: null,
      stages: [
        { kind: 'deblock', model_id: 'fbcnn_color' },
        { kind: 'upscale', model_id: 'up2' },
        { kind: 'face_restore', model_id: 'face', fidelity: 0.65 },
      ],
    };
    expect(recipeSettings(recipe, current, catalog)).toEqual({
      task: 'upscale',
      selected_model_id: 'up2',
      selected_video_model_id: 'frame_by_frame',
      preprocess_model_id: 'fbcnn_color',
      custom_model_path: '',
      output_scale: 2,
      output_format: 'jpg',
      preserve_metadata: current.preserve_metadata,
      jpeg_quality: 90,
      tile_size: 128,
      halo: 8,
      precision: 'fp32',
      safe_memory: true,
      deflicker: current.deflicker,
      deflicker_window: current.deflicker_window,
      video_container: 'mkv',
      video_codec: 'av1',
      video_hdr_mode: 'tone_map',
      video_target_resolution: 0,
      video_low_memory: true,
      video_crf: 30,
      enable_face_model: true,
      face_fidelity: 65,
      allow_unsafe_pickle_model: false,
      quality: 'custom',
      content: 'illustration',
      fixes: [],
    });
  });

  it('refuses a recipe for the other kind of media', () => {
    const video: Recipe = { id: 'v', name: 'Clip', task: 'video' };
    const photo: Recipe = { id: 'p', name: 'Snap', task: 'upscale' };
    expect(recipeMediaMismatch(video, { kind: 'image' })).toBe('Select a video before applying “Clip”.');
    expect(recipeMediaMismatch(photo, { kind: 'video' })).toBe('Select a photo before applying “Snap”.');
    expect(recipeMediaMismatch(video, { kind: 'video' })).toBeNull();
    expect(recipeMediaMismatch(video, null)).toBeNull();
  });
});

describe('saving a recipe', () => {
  it('names an unnamed recipe after the saved ones', () => {
    expect(recipeName('  ', 2)).toBe('My Recipe 3');
    expect(recipeName('  Portraits ', 2)).toBe('Portraits');
  });

  it('builds the stages in order and never stores a pickle checkpoint', () => {
    const s = settings({ face_fidelity: 70, preprocess_model_id: 'fbcnn_color' });
    const recipe = saved(s, { faceOn: true, faceCompanion: model('face'), preprocessModel: model('fbcnn_color') });
    expect(recipe.stages).toEqual([
      { kind: 'deblock', model_id: 'fbcnn_color' },
      { kind: 'upscale', model_id: 'up4' },
      { kind: 'face_restore', model_id: 'face', fidelity: 0.7 },
    ]);
    expect(recipeSummary(recipe)).toBe('upscale · 4× · FP16');

    const custom = (path: string) =>
      saved(settings({ selected_model_id: '__custom__', custom_model_path: path })).custom_model_path;
    expect(custom('/m/net.SafeTensors')).toBe('/m/net.SafeTensors');
    expect(custom('/m/net.pth')).toBe('');
    expect(saved(settings({ task: 'denoise' })).stages).toEqual([{ kind: 'restore', model_id: 'up4' }]);
    expect(
      saved(settings({ task: 'video', selected_video_model_id: 'seedvr' }), { temporalVideo: true }).stages,
    ).toEqual([{ kind: 'video', model_id: 'seedvr' }]);
  });
});
