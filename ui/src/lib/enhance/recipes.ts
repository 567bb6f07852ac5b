// Recipes against the current settings: which one matches, what applying one writes, and the
// recipe that saving the current setup stores.
import { CUSTOM_MODEL_ID } from '../modelHelpers';
import type { CatalogModel, MediaItem, Recipe, RecipeStage, UiSettings } from '../types';

type Catalog = { models: readonly CatalogModel[] };

const FRAME_BY_FRAME = 'frame_by_frame';

/** The output scale a recipe gives: never above what its model makes natively. */
export function recipeScale(recipe: Recipe, catalog: Catalog): number {
  if (recipe.task === 'denoise') return 1;
  const scale = recipe.output_scale ?? 1;
  const native = catalog.models.find((m) => m.model_id === recipe.model_id)?.native_scale ?? scale;
  return Math.min(native, scale);
}

const recipePreprocess = (recipe: Recipe): string =>
  recipe.task === 'upscale'
    ? ((recipe.stages ?? []).find((s) => s.kind === 'deblock' || s.kind === 'restore')?.model_id ?? '')
    : '';

const faceStage = (recipe: Recipe): RecipeStage | undefined => (recipe.stages ?? []).find((s) => s.kind === 'face_restore');

const recipeFaces = (recipe: Recipe): boolean => faceStage(recipe) !== undefined || recipe.enable_face_model === true;

const qualityOrCustom = (quality: string | undefined): string => quality || 'custom';

export function recipeMatches(recipe: Recipe, settings: UiSettings, catalog: Catalog): boolean {
  if (settings.task !== recipe.task) return false;
  if (recipe.task === 'video' && (recipe.video_model_id || FRAME_BY_FRAME) !== settings.selected_video_model_id) return false;
  return (
    settings.selected_model_id === recipe.model_id &&
    settings.output_scale === recipeScale(recipe, catalog) &&
    settings.precision === recipe.precision &&
    settings.tile_size === recipe.tile_size &&
    settings.halo === recipe.halo &&
    settings.safe_memory === recipe.safe_memory &&
    (settings.preprocess_model_id ?? '') === recipePreprocess(recipe) &&
    settings.enable_face_model === recipeFaces(recipe) &&
    qualityOrCustom(settings.quality) === qualityOrCustom(recipe.quality)
  );
}

/** The mismatch dialog's text when the recipe is for the other kind of media, else null. */
export function recipeMediaMismatch(recipe: Recipe, selected: Pick<MediaItem, 'kind'> | null): string | null {
  if (!selected || (recipe.task === 'video') === (selected.kind === 'video')) return null;
  return `Select a ${recipe.task === 'video' ? 'video' : 'photo'} before applying “${recipe.name}”.`;
}

/** The settings that applying `recipe` writes over `settings`. */
export function recipeSettings(recipe: Recipe, settings: UiSettings, catalog: Catalog): Partial<UiSettings> {
  const face = faceStage(recipe);
  return {
    task: recipe.task,
    selected_model_id: recipe.model_id ?? '',
    selected_video_model_id: recipe.video_model_id || FRAME_BY_FRAME,
    preprocess_model_id: recipePreprocess(recipe),
    custom_model_path: recipe.custom_model_path ?? '',
    output_scale: recipeScale(recipe, catalog),
    output_format: recipe.output_format || settings.output_format,
    preserve_metadata: recipe.preserve_metadata ?? settings.preserve_metadata,
    jpeg_quality: recipe.jpeg_quality ?? settings.jpeg_quality,
    tile_size: recipe.tile_size ?? settings.tile_size,
    halo: recipe.halo ?? settings.halo,
    precision: recipe.precision ?? settings.precision,
    safe_memory: recipe.safe_memory ?? settings.safe_memory,
    deflicker: recipe.deflicker ?? settings.deflicker,
    deflicker_window: recipe.deflicker_window ?? settings.deflicker_window,
    video_container: recipe.video_container || settings.video_container,
    video_codec: recipe.video_codec || settings.video_codec || 'auto',
    video_hdr_mode: recipe.video_hdr_mode || 'tone_map',
    video_target_resolution: recipe.video_target_resolution ?? 0,
    video_low_memory: recipe.video_low_memory ?? true,
    video_crf: recipe.video_crf ?? settings.video_crf,
    enable_face_model: face ? true : (recipe.enable_face_model ?? false),
    face_fidelity:
      face?.fidelity !== undefined ? Math.round(face.fidelity * 100) : (recipe.face_fidelity ?? 70),
    allow_unsafe_pickle_model: false,
    quality: recipe.quality || 'custom',
    content: recipe.content || settings.content,
    fixes: recipe.fixes ?? [],
  };
}

/** The typed name, or "My Recipe {n}" numbered after the saved ones. */
export const recipeName = (typed: string, savedCount: number): string => typed.trim() || `My Recipe ${savedCount + 1}`;

export const recipeSummary = (recipe: Recipe): string =>
  `${recipe.task} · ${recipe.output_scale ?? 1}× · ${(recipe.precision ?? '').toUpperCase()}`;

export interface RecipeContext {
  quality: string;
  faceOn: boolean;
  faceCompanion: CatalogModel | null;
  preprocessModel: CatalogModel | null;
  temporalVideo: boolean;
}

// A pickle checkpoint may run code when it loads, so only a safetensors path is ever stored.
const storableCheckpoint = (settings: UiSettings): string =>
  settings.selected_model_id === CUSTOM_MODEL_ID && settings.custom_model_path.toLowerCase().endsWith('.safetensors')
    ? settings.custom_model_path
    : '';

export function buildRecipe(id: string, name: string, settings: UiSettings, context: RecipeContext): Recipe {
  const task = settings.task;
  const stages: RecipeStage[] = [];
  if (task === 'upscale' && context.preprocessModel) {
    const preId = context.preprocessModel.model_id;
    stages.push({ kind: preId === 'fbcnn_color' ? 'deblock' : 'restore', model_id: preId });
  }
  stages.push({
    kind: task === 'video' ? 'video' : task === 'denoise' ? 'restore' : 'upscale',
    model_id: context.temporalVideo ? settings.selected_video_model_id : settings.selected_model_id,
  });
  if (context.faceOn && context.faceCompanion) {
    stages.push({ kind: 'face_restore', model_id: context.faceCompanion.model_id, fidelity: settings.face_fidelity / 100 });
  }
  return {
    id,
    name,
    task,
    model_id: settings.selected_model_id,
    output_scale: settings.output_scale,
    tile_size: settings.tile_size,
    halo: settings.halo,
    precision: settings.precision,
    safe_memory: settings.safe_memory,
    video_model_id: settings.selected_video_model_id,
    custom_model_path: storableCheckpoint(settings),
    output_format: settings.output_format,
    preserve_metadata: settings.preserve_metadata,
    jpeg_quality: settings.jpeg_quality,
    deflicker: settings.deflicker,
    deflicker_window: settings.deflicker_window,
    video_container: settings.video_container,
    video_codec: settings.video_codec || 'auto',
    video_hdr_mode: settings.video_hdr_mode || 'tone_map',
    video_target_resolution: settings.video_target_resolution ?? 0,
    video_low_memory: settings.video_low_memory ?? true,
    video_crf: settings.video_crf,
    enable_face_model: context.faceOn,
    face_fidelity: settings.face_fidelity,
    quality: context.quality,
    content: settings.content,
    fixes: settings.fixes,
    stages,
  };
}
