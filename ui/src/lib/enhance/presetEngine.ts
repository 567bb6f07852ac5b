// The settings changes behind the inspector's choices, as pure functions: each returns the
// partial settings to write, so the rules can be checked without a page.
import { CUSTOM_MODEL_ID } from '../modelHelpers';
import type { AppSnapshot, CatalogModel, UiSettings } from '../types';
import { engineFeatures, faceCompanionOf, primaryFix, restoreModelFor } from './modelPlan';
import { modelsForTask, pickFixModel, pickPresetModel } from './modelRanking';

type PlanSnapshot = Pick<AppSnapshot, 'catalog' | 'engine'>;

/**
 * The preset engine: merges the changes over the settings and picks the models that the merged
 * task, quality, content and fixes call for. Null when there is nothing to apply (no task, edit).
 */
export function qualityChange(
  snapshot: PlanSnapshot,
  settings: UiSettings,
  changes: Partial<UiSettings>,
  keepVideoEngine: boolean,
): Partial<UiSettings> | null {
  const merged: UiSettings = { ...settings, ...changes };
  const task = merged.task;
  if (!task || task === 'edit') return null;
  const presetQuality = merged.quality === 'quick' || merged.quality === 'best' ? merged.quality : 'best';
  const fix = primaryFix(merged.fixes);
  const wantFaces = merged.fixes.includes('faces');
  const custom = merged.quality === 'custom';
  const change: Partial<UiSettings> = {
    ...changes,
    quality: merged.quality || presetQuality,
    content: merged.content,
    fixes: merged.fixes,
  };

  if (task === 'denoise') {
    const model = restoreModelFor(snapshot, fix, presetQuality);
    if (model && !custom) {
      change.selected_model_id = model.model_id;
      change.halo = Number(model.recommended_halo ?? merged.halo);
    }
    change.preprocess_model_id = '';
    change.output_scale = 1;
    change.enable_face_model = false;
    return change;
  }

  let picked: CatalogModel | null = null;
  if (!custom) {
    picked = pickPresetModel(snapshot, task, presetQuality, merged.content, merged.preset_pins);
    if (picked) {
      change.selected_model_id = picked.model_id;
      if (!keepVideoEngine) change.selected_video_model_id = 'frame_by_frame';
      change.output_scale = picked.native_scale;
      change.halo = Number(picked.recommended_halo ?? merged.halo);
      change.safe_memory = presetQuality === 'best' ? merged.safe_memory : false;
    }
  }
  change.preprocess_model_id =
    task === 'upscale' && fix ? (pickFixModel(snapshot, fix, presetQuality)?.model_id ?? '') : '';
  const current = picked ?? snapshot.catalog.models.find((m) => m.model_id === merged.selected_model_id) ?? null;
  change.enable_face_model =
    wantFaces && faceCompanionOf(snapshot, current) !== null && engineFeatures(snapshot).includes('face_aware');
  return change;
}

/** The fix list after a chip click; null when the click changes nothing. */
export function toggledFixes(fixes: readonly string[], fix: string, hasFaceCompanion: boolean): string[] | null {
  const facesOn = fixes.includes('faces');
  if (fix === 'faces') {
    if (!hasFaceCompanion && !facesOn) return null;
    return facesOn ? fixes.filter((f) => f !== 'faces') : [...fixes, 'faces'];
  }
  const tail = facesOn ? ['faces'] : [];
  return fixes.includes(fix) ? tail : [fix, ...tail];
}

/** What a task button writes, and whether the preset engine must pick a model afterwards. */
export function taskChange(
  snapshot: PlanSnapshot,
  settings: UiSettings,
  task: string,
  quality: string,
): { change: Partial<UiSettings>; applyQuality: Partial<UiSettings> | null } {
  const keep =
    quality === 'custom' && settings.selected_model_id !== CUSTOM_MODEL_ID
      ? (modelsForTask(snapshot, task).find((m) => m.model_id === settings.selected_model_id) ?? null)
      : null;
  const change: Partial<UiSettings> = {
    task,
    selected_model_id: keep?.model_id ?? '',
    preprocess_model_id: task === 'upscale' ? settings.preprocess_model_id : '',
    output_scale:
      task === 'denoise' ? 1 : Math.min(keep?.native_scale ?? 4, Math.max(2, settings.output_scale)),
    enable_face_model: false,
  };
  const applyQuality = keep
    ? null
    : {
        quality: quality === 'quick' || quality === 'best' ? quality : 'quick',
        fixes: task === 'video' ? [] : [...settings.fixes],
      };
  return { change, applyQuality };
}

/** What choosing one catalog model for the job writes. */
export function modelChoiceChange(snapshot: PlanSnapshot, settings: UiSettings, modelId: string): Partial<UiSettings> {
  const model = snapshot.catalog.models.find((m) => m.model_id === modelId);
  return {
    selected_model_id: modelId,
    output_scale: model ? Math.min(model.native_scale, Math.max(2, settings.output_scale)) : settings.output_scale,
    allow_unsafe_pickle_model: false,
    enable_face_model: false,
    quality: 'custom',
  };
}

export function customCheckpointChange(path: string): Partial<UiSettings> {
  return {
    selected_model_id: CUSTOM_MODEL_ID,
    custom_model_path: path,
    allow_unsafe_pickle_model: false,
    enable_face_model: false,
    quality: 'custom',
  };
}

/** A checkpoint that is not a .safetensors file needs the user's consent to load. */
export const needsPickleConsent = (path: string): boolean => !path.toLowerCase().endsWith('.safetensors');

/**
 * The task the selected media calls for: the video task for a video, the last image task for an
 * image after a video (or with no task yet). Null when the task stays.
 */
export function taskForMedia(
  task: string,
  selectedKind: string | null,
  lastImageTask: string,
): { task: string; rememberImageTask: string | null } | null {
  if (selectedKind === null) return null;
  const isVideo = selectedKind === 'video';
  if (isVideo && task !== 'video') {
    return { task: 'video', rememberImageTask: task === 'upscale' || task === 'denoise' ? task : null };
  }
  if (!isVideo && (task === 'video' || task === '')) return { task: lastImageTask, rememberImageTask: null };
  return null;
}
