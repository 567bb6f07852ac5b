// The model plan of the inspector: which models the current settings select, the stages a job
// would run, what they need downloaded, and the effective quality shown by the preset cards.
import { formatBytes } from '../format';
import { CUSTOM_MODEL_ID, NOT_DOWNLOADABLE, unobtainableReason } from '../modelHelpers';
import { editFamilyLabel } from './editModels';
import type { AppSnapshot, CatalogModel, CatalogVideoModel, DeviceInfo, EditModel, UiSettings } from '../types';
import { isFaceModel, modelDisplayName, modelFixes, modelsForTask, pickFixModel, pickPresetModel, textList } from './modelRanking';

export type StageKind = 'edit' | 'deblock' | 'restore' | 'video' | 'upscale' | 'face_restore';

export interface PlanStage {
  kind: StageKind;
  label: string;
  model?: CatalogModel;
  videoModel?: CatalogVideoModel;
  editModel?: EditModel;
  custom?: string;
  installed: boolean;
  canDownload: boolean;
  needsFile: boolean;
  /** Why this build can never obtain the stage's model (native text), or ''. */
  unavailable: string;
  sizeBytes: number;
}

export type DownloadableModel = CatalogModel | CatalogVideoModel | EditModel;

type PlanSnapshot = Pick<AppSnapshot, 'catalog' | 'engine'>;

export const engineFeatures = (snapshot: Pick<AppSnapshot, 'engine'>): string[] => textList(snapshot.engine?.features);
export const engineVideoEngines = (snapshot: Pick<AppSnapshot, 'engine'>): string[] =>
  textList(snapshot.engine?.video_engines);

export function selectedTaskModel(snapshot: PlanSnapshot, settings: UiSettings): CatalogModel | null {
  return modelsForTask(snapshot, settings.task).find((m) => m.model_id === settings.selected_model_id) ?? null;
}

export function faceCompanionOf(snapshot: PlanSnapshot, model: CatalogModel | null): CatalogModel | null {
  const pair = typeof model?.pair_with === 'string' ? model.pair_with : '';
  if (!pair) return null;
  return snapshot.catalog.models.find((m) => m.model_id === pair && isFaceModel(m)) ?? null;
}

export function preprocessModelOf(snapshot: PlanSnapshot, settings: UiSettings): CatalogModel | null {
  if (!settings.preprocess_model_id) return null;
  return (
    snapshot.catalog.models.find(
      (m) => m.model_id === settings.preprocess_model_id && m.native_scale === 1 && !isFaceModel(m),
    ) ?? null
  );
}

export const faceStageOn = (snapshot: Pick<AppSnapshot, 'engine'>, settings: UiSettings): boolean =>
  settings.enable_face_model && engineFeatures(snapshot).includes('face_aware');

export const usesTemporalVideo = (settings: UiSettings): boolean =>
  settings.task === 'video' && settings.selected_video_model_id !== 'frame_by_frame';

export function selectedVideoModel(snapshot: PlanSnapshot, settings: UiSettings): CatalogVideoModel | null {
  return snapshot.catalog.video_models.find((m) => m.model_id === settings.selected_video_model_id) ?? null;
}

/** Why the temporal video engine cannot run here, or '' when it can. */
export function seedvr2Message(snapshot: PlanSnapshot, settings: UiSettings): string {
  if (!snapshot.engine || !engineVideoEngines(snapshot).includes('seedvr2')) {
    return 'This installation supports frame-by-frame video. SeedVR2 requires a compatible CUDA, ROCm or Metal engine.';
  }
  if (/^(directml|xpu)(:.*)?$/.test(settings.device_id)) {
    return 'SeedVR2 cannot run on this device. Choose frame-by-frame video or a compatible CUDA, ROCm or Metal device.';
  }
  return '';
}

export function deviceOf(snapshot: Pick<AppSnapshot, 'capabilities'>, settings: UiSettings): DeviceInfo | null {
  return snapshot.capabilities.devices.find((d) => d.id === settings.device_id) ?? null;
}

/** What a stage's model still needs: nothing once installed, else a download or, where none is
 * allowed, its file; neither when this build can never obtain it. */
function downloadState(model: {
  installed: boolean;
  automated_download_allowed?: unknown;
  unavailable_reason?: unknown;
}, size: unknown) {
  const { installed } = model;
  const unavailable = unobtainableReason(model);
  const automated = model.automated_download_allowed === true;
  return {
    installed,
    canDownload: !installed && automated && !unavailable,
    needsFile: !installed && !automated && !unavailable,
    unavailable,
    sizeBytes: installed ? 0 : Number(size ?? 0),
  };
}

function catalogStage(kind: StageKind, label: string, model: CatalogModel): PlanStage {
  return { kind, label, model, ...downloadState(model, model.size_bytes) };
}

function bundleStage(
  kind: StageKind,
  label: string,
  bundle: { installed: boolean; total_size_bytes: number; automated_download_allowed?: unknown; unavailable_reason?: unknown },
): Omit<PlanStage, 'videoModel' | 'editModel'> {
  return { kind, label, ...downloadState(bundle, bundle.total_size_bytes) };
}

export interface PlanInputs {
  faceCompanion: CatalogModel | null;
  faceStageOn: boolean;
  temporalVideo: boolean;
  videoModel: CatalogVideoModel | null;
  editModel: EditModel | null;
}

export function planStages(snapshot: PlanSnapshot, settings: UiSettings, inputs: PlanInputs): PlanStage[] {
  const task = settings.task;
  if (task === 'edit') {
    return inputs.editModel ? [{ ...bundleStage('edit', 'Edit', inputs.editModel), editModel: inputs.editModel }] : [];
  }
  const stages: PlanStage[] = [];
  const catalog = snapshot.catalog.models;
  if (task === 'upscale' && settings.preprocess_model_id) {
    const pre = catalog.find((m) => m.model_id === settings.preprocess_model_id);
    if (pre) {
      const deblock = pre.stage === 'deblock' || modelFixes(pre).includes('jpeg');
      stages.push(catalogStage(deblock ? 'deblock' : 'restore', deblock ? 'Fix JPEG' : 'Fix first', pre));
    }
  }
  const mainKind: StageKind = task === 'denoise' ? 'restore' : 'upscale';
  const mainLabel = task === 'denoise' ? 'Restore' : `Upscale ×${settings.output_scale}`;
  if (inputs.temporalVideo && inputs.videoModel) {
    stages.push({ ...bundleStage('video', 'Video', inputs.videoModel), videoModel: inputs.videoModel });
  } else if (settings.selected_model_id === CUSTOM_MODEL_ID) {
    const path = settings.custom_model_path;
    stages.push({
      kind: mainKind,
      label: mainLabel,
      custom: path,
      installed: path !== '',
      canDownload: false,
      needsFile: path === '',
      unavailable: '',
      sizeBytes: 0,
    });
  } else {
    const model = catalog.find((m) => m.model_id === settings.selected_model_id);
    if (model) stages.push(catalogStage(mainKind, mainLabel, model));
  }
  if (inputs.faceStageOn && inputs.faceCompanion && task !== 'denoise') {
    stages.push(catalogStage('face_restore', 'Faces', inputs.faceCompanion));
  }
  return stages;
}

export function stageModel(stage: PlanStage): DownloadableModel | null {
  return stage.model ?? stage.videoModel ?? stage.editModel ?? null;
}

/** The name a plan row shows for its model. */
export function stageName(stage: PlanStage): string {
  if (stage.model) return modelDisplayName(stage.model);
  if (stage.videoModel) return stage.videoModel.name;
  if (stage.editModel) return editFamilyLabel(stage.editModel.family);
  return 'Your checkpoint';
}

export interface DownloadPlan {
  stages: PlanStage[];
  totalBytes: number;
}

export function downloadPlan(stages: readonly PlanStage[]): DownloadPlan {
  const downloadable = stages.filter((stage) => stage.canDownload);
  return { stages: downloadable, totalBytes: downloadable.reduce((sum, stage) => sum + stage.sizeBytes, 0) };
}

/** The quality the preset cards show as chosen. */
export function effectiveQuality(
  snapshot: PlanSnapshot,
  settings: UiSettings,
  picks: PresetPicks,
): string {
  if (settings.quality) return settings.quality;
  if (
    usesTemporalVideo(settings) ||
    settings.selected_model_id === CUSTOM_MODEL_ID ||
    settings.preprocess_model_id !== '' ||
    settings.enable_face_model
  ) {
    return 'custom';
  }
  if (picks.best && settings.selected_model_id === picks.best.model_id) return 'best';
  if (picks.quick && settings.selected_model_id === picks.quick.model_id) return 'quick';
  return 'custom';
}

/** The Quick and Best picks shown by the cards; content and pins count for every task. */
export interface PresetPicks {
  quick: CatalogModel | null;
  best: CatalogModel | null;
}

export function presetPicks(snapshot: PlanSnapshot, settings: UiSettings): PresetPicks {
  if (!settings.task) return { quick: null, best: null };
  const pick = (quality: string) =>
    pickPresetModel(snapshot, settings.task, quality, settings.content, settings.preset_pins);
  return { quick: pick('quick'), best: pick('best') };
}

/** The first fix of the list other than "faces", or ''. */
export const primaryFix = (fixes: readonly string[]): string => fixes.find((f) => f !== 'faces') ?? '';

/** The model the Restore task runs for a quality: the fix model when one fits, else the preset. */
export function restoreModelFor(snapshot: PlanSnapshot, fix: string, quality: string): CatalogModel | null {
  return (fix ? pickFixModel(snapshot, fix, quality) : null) ?? pickPresetModel(snapshot, 'denoise', quality);
}

/** "{size} download" for a preset card, "Not downloadable" when this build cannot obtain one of
 * its models, or '' when nothing would be downloaded. */
export function presetDownloadLabel(snapshot: PlanSnapshot, settings: UiSettings, quality: string): string {
  const task = settings.task;
  if (!task || task === 'edit') return '';
  const fix = primaryFix(settings.fixes);
  const models: Array<CatalogModel | null> = [];
  if (task === 'denoise') {
    models.push(restoreModelFor(snapshot, fix, quality));
  } else {
    models.push(pickPresetModel(snapshot, task, quality, settings.content, settings.preset_pins));
    if (task === 'upscale' && fix) models.push(pickFixModel(snapshot, fix, quality));
  }
  if (models.some((m) => m && unobtainableReason(m))) return NOT_DOWNLOADABLE;
  const bytes = models.reduce((sum, m) => sum + (m && !m.installed ? Number(m.size_bytes ?? 0) : 0), 0);
  return bytes > 0 ? `${formatBytes(bytes)} download` : '';
}

export function presetSubtitle(task: string, quality: 'quick' | 'best'): string {
  if (task === 'denoise') return quality === 'quick' ? 'Fast clean-up' : 'Most careful, slower';
  if (task === 'video') return quality === 'quick' ? 'Fast, frame by frame' : 'More detail, slower';
  return quality === 'quick' ? 'Fast, clean result' : 'Finest detail, slower';
}

export function taskCaption(task: string, selectedIsVideo: boolean): string {
  if (task === 'denoise') return 'Removes noise, blur and JPEG artifacts at the same size.';
  if (task === 'edit') return 'Describe a change in words.';
  if (task === 'video' || selectedIsVideo) return 'Enlarges video, SDR or HDR.';
  return 'Enlarges photos and artwork with new detail.';
}

/** The illustration warning and the model it offers instead, or null when no warning applies. */
export function illustrationHint(
  snapshot: PlanSnapshot,
  settings: UiSettings,
  quality: string,
  selected: CatalogModel | null,
): { offer: CatalogModel | null } | null {
  if (settings.task === 'denoise' || settings.content !== 'illustration' || quality === 'custom' || !selected) return null;
  if (selected.purposes.includes('illustration') || selected.purposes.includes('anime')) return null;
  const offer =
    snapshot.catalog.models.find(
      (m) => m.native_scale > 1 && (m.purposes.includes('illustration') || m.purposes.includes('anime')),
    ) ?? null;
  return { offer };
}

/** The other preset card, offered instead of the current one when every model of its plan can be
 * had (installed or downloadable): its quality, label and download label ('' when installed). */
export interface PresetOffer {
  quality: 'quick' | 'best';
  label: 'Quick' | 'Best';
  download: string;
}

export function otherPresetOffer(snapshot: PlanSnapshot, settings: UiSettings, quality: string): PresetOffer | null {
  if (quality !== 'quick' && quality !== 'best') return null;
  const other = quality === 'quick' ? 'best' : 'quick';
  const download = presetDownloadLabel(snapshot, settings, other);
  if (download === NOT_DOWNLOADABLE) return null;
  return { quality: other, label: other === 'best' ? 'Best' : 'Quick', download };
}

/** What gives a result instead of a stage whose model this build cannot obtain. The other preset
 * card is named only for the stages the presets choose. */
export function unobtainableAdvice(stage: PlanStage, task: string, offer: PresetOffer | null): string {
  if (stage.kind === 'face_restore') return 'Turn off Faces to process without this pass.';
  const ownFile = task !== 'edit' && stage.kind !== 'video';
  const presetStage = stage.model !== undefined && offer !== null;
  const lead = presetStage ? `Pick ${offer.label} (${offer.download || 'installed'}), choose` : 'Choose';
  return `${lead} another model in the model library${ownFile ? ', or use your own file' : ''}.`;
}
