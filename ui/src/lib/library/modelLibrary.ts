// What the model library shows: its groups, lists, labels and which model the detail shows.
// Pure functions over the snapshot, so that the sheet only renders their answers.
import { formatBytes } from '../format';
import { digestPublished, NOT_DOWNLOADABLE, obtainableAgainReason, unobtainableReason } from '../modelHelpers';
import {
  contentScore,
  isCommercialUseAllowed,
  isFaceModel,
  modelsForTask,
  pickPresetModel,
} from '../enhance/modelRanking';
import { editModelFamilies, editModelFit, quantizationDetail, type EditFit } from '../enhance/editModels';
import type { AppSnapshot, CatalogModel, CatalogVideoModel, DeviceInfo, EditModel, UiSettings } from '../types';

export type LibrarySlotKind = 'primary' | 'edit' | 'browse' | 'fix';
export type GroupId = 'job' | 'photos' | 'illustration' | 'faces' | 'fix' | 'video' | 'edit' | 'installed' | 'own';

export interface LibraryContext {
  task: string;
  content: string;
  quality: string;
  slot: LibrarySlotKind;
}

export interface LibraryGroup {
  id: GroupId;
  label: string;
  count: string;
}

export const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export const isUpscaler = (model: CatalogModel): boolean => model.native_scale > 1 && !isFaceModel(model);
const hasPurpose = (model: CatalogModel, ...purposes: string[]) => purposes.some((p) => model.purposes.includes(p));

/** Only the "primary" slot with a task other than edit has a job list. */
export const hasJobGroup = (context: LibraryContext): boolean =>
  context.slot === 'primary' && context.task !== '' && context.task !== 'edit';

export function jobList(snapshot: Pick<AppSnapshot, 'catalog'>, context: LibraryContext): CatalogModel[] {
  if (!hasJobGroup(context)) return [];
  const models = modelsForTask(snapshot, context.task);
  if (context.task === 'denoise') return models;
  const order = new Map(snapshot.catalog.models.map((m, i) => [m, i]));
  return models
    .filter((m) => contentScore(m, context.content) > 0)
    .sort(
      (a, b) =>
        contentScore(b, context.content) - contentScore(a, context.content) ||
        num(b.quality_tier) - num(a.quality_tier) ||
        num(b.speed_tier) - num(a.speed_tier) ||
        (order.get(a) ?? 0) - (order.get(b) ?? 0),
    );
}

export function groupModels(snapshot: AppSnapshot, group: GroupId, context: LibraryContext): CatalogModel[] {
  const models = snapshot.catalog.models;
  switch (group) {
    case 'job':
      return jobList(snapshot, context);
    case 'photos':
      return models
        .filter((m) => isUpscaler(m) && hasPurpose(m, 'photo', 'general'))
        .sort((a, b) => num(b.quality_tier) - num(a.quality_tier));
    case 'illustration':
      return models.filter((m) => isUpscaler(m) && hasPurpose(m, 'illustration', 'anime'));
    case 'faces':
      return models.filter(isFaceModel);
    case 'fix':
      return models.filter((m) => m.native_scale === 1 && !isFaceModel(m));
    case 'installed':
      return models.filter((m) => m.installed);
    default:
      return [];
  }
}

export const installedEditModels = (snapshot: AppSnapshot): EditModel[] => snapshot.edit.models.filter((m) => m.installed);

export function installedBytes(snapshot: AppSnapshot): number {
  const images = snapshot.catalog.models.filter((m) => m.installed).reduce((sum, m) => sum + num(m.size_bytes), 0);
  return images + installedEditModels(snapshot).reduce((sum, m) => sum + num(m.total_size_bytes), 0);
}

export function libraryGroups(snapshot: AppSnapshot, context: LibraryContext): LibraryGroup[] {
  const count = (group: GroupId) => String(groupModels(snapshot, group, context).length);
  const groups: LibraryGroup[] = [];
  if (hasJobGroup(context)) groups.push({ id: 'job', label: 'For this job', count: count('job') });
  groups.push(
    { id: 'photos', label: 'Upscale photos', count: count('photos') },
    { id: 'illustration', label: 'Illustration', count: count('illustration') },
    { id: 'faces', label: 'Faces', count: count('faces') },
    { id: 'fix', label: 'Fix noise, blur, JPEG', count: count('fix') },
    { id: 'video', label: 'Video (Labs)', count: String(snapshot.catalog.video_models.length) },
    { id: 'edit', label: 'Edit with a prompt', count: String(snapshot.edit.models.length) },
  );
  const installed = groupModels(snapshot, 'installed', context).length + installedEditModels(snapshot).length;
  const bytes = installedBytes(snapshot);
  groups.push(
    { id: 'installed', label: 'Installed', count: bytes > 0 ? `${installed} · ${formatBytes(bytes)}` : String(installed) },
    { id: 'own', label: 'Your own file', count: '' },
  );
  return groups;
}

export function initialGroup(context: LibraryContext): GroupId {
  if (context.slot === 'edit') return 'edit';
  if (context.slot === 'fix') return 'fix';
  if (context.slot === 'primary' && hasJobGroup(context)) return 'job';
  return 'photos';
}

export function contextNote(context: LibraryContext): string {
  if (context.slot === 'edit') return 'Choosing for Edit';
  if (context.slot !== 'primary' || !context.task) return '';
  const task = context.task === 'video' ? 'Video' : context.task === 'denoise' ? 'Restore' : 'Upscale';
  const quality = context.quality === 'quick' ? 'Quick' : context.quality === 'best' ? 'Best' : 'Custom';
  const content = context.content === 'illustration' ? 'Illustration' : 'Photo';
  return `Choosing for ${task} · ${quality} · ${content}`;
}

export function listHead(group: LibraryGroup, snapshot: AppSnapshot): string {
  if (group.id === 'installed') return `INSTALLED · ${formatBytes(installedBytes(snapshot))}`;
  return group.label;
}

/** What the library's buttons call; the root component does the work (the library calls no command). */
export interface LibraryActions {
  useForJob: (model: CatalogModel) => void;
  useEditModel: (model: EditModel) => void;
  pin: (model: CatalogModel, quality: 'quick' | 'best') => void;
  download: (model: CatalogModel | CatalogVideoModel | EditModel, accepted: boolean) => void;
  importFile: (model: CatalogModel, accepted: boolean) => void;
  remove: (model: CatalogModel | EditModel) => void;
  openLicense: (modelId: string) => void;
  openSource: (modelId: string) => void;
}

export interface Picks {
  quick: string;
  best: string;
}

export function presetPicksFor(snapshot: AppSnapshot, settings: UiSettings, context: LibraryContext): Picks {
  if (!context.task) return { quick: '', best: '' };
  const pins = (settings.preset_pins ?? {}) as Record<string, string>;
  const pick = (quality: string) => pickPresetModel(snapshot, context.task, quality, context.content, pins)?.model_id ?? '';
  return { quick: pick('quick'), best: pick('best') };
}

// ---- labels

export function rightsLabel(model: CatalogModel): string {
  const status = text(model.rights_status) || (model.commercial_use_allowed === true ? 'verified' : 'unresolved');
  const license = text(model.license_name);
  if (status === 'non_commercial') return 'Non-commercial';
  if (status === 'unresolved') return 'Rights unresolved · your file';
  if (status === 'attribution') return `${license} · attribution`;
  return license;
}

export function memoryLabel(model: CatalogModel): string {
  const mb = num(model.vram_estimate_mb);
  if (mb <= 0) return 'Not estimated';
  if (mb >= 1000) return `about ${mb % 1000 === 0 ? mb / 1000 : (mb / 1000).toFixed(1)} GB`;
  return `about ${mb} MB`;
}

export function speedLabel(model: CatalogModel): string {
  const tier = num(model.speed_tier);
  if (tier >= 3) return 'Fast';
  return tier === 2 ? 'Medium' : 'Slow';
}

export function commercialUseLabel(model: CatalogModel): string {
  if (model.commercial_use_allowed === true) return model.attribution_required === true ? 'Allowed · attribution kept' : 'Allowed';
  if (model.commercial_use_allowed === false) return 'Not allowed';
  return 'Rights unresolved';
}

/** The text at a standard row's right under its size. */
export function rowState(model: CatalogModel): string {
  if (model.installed) return 'Installed';
  if (unobtainableReason(model)) return NOT_DOWNLOADABLE;
  return model.automated_download_allowed === true ? '' : 'Your file';
}

/** "Used by Best", "Used by Quick", or the model's role. */
export function installedUse(model: CatalogModel, picks: Picks): string {
  if (picks.best === model.model_id) return 'Used by Best';
  if (picks.quick === model.model_id) return 'Used by Quick';
  return text(model.role);
}

export function removalWarning(model: CatalogModel, picks: Picks): string {
  const preset = picks.best === model.model_id ? 'Best' : picks.quick === model.model_id ? 'Quick' : '';
  const never = obtainableAgainReason(model);
  const uses = preset ? `${preset} uses this model. ` : '';
  if (never) return `${uses}This build cannot download it again: ${never}.`;
  if (!preset) return '';
  return `${uses}Removing it means the preset needs a ${formatBytes(num(model.size_bytes))} download again.`;
}

/** What the detail's "Integrity" row can truly say. */
export const integrityLabel = (model: object): string =>
  digestPublished(model) ? 'SHA-256 checked before use' : 'No published checksum · not verified';

/** The badge of an installed model: checked only when a digest was published. */
export const installedBadge = (model: object): string =>
  digestPublished(model) ? '✓ Installed · integrity checked before use' : '✓ Installed · not verified (no published checksum)';

/** The right-hand state of an installed row. */
export const installedState = (model: object): string =>
  digestPublished(model) ? 'Verified' : 'Not verified';

/** The label of the size fact: a download only where this build can download the model. */
export const sizeFactLabel = (model: { installed: boolean; unavailable_reason?: unknown }): string =>
  unobtainableReason(model) ? 'File size' : 'Download';

// ---- downloads

export interface DownloadButton {
  label: string;
  disabled: boolean;
}

/** The download button of a model: it cancels while that model downloads; others wait. */
export function downloadButton(
  modelId: string,
  sizeBytes: number,
  activeDownload: string,
  progress: number,
  busy: boolean,
): DownloadButton {
  if (activeDownload === modelId) return { label: `Downloading ${Math.round(progress)}% · Cancel`, disabled: busy };
  return { label: `Download ${formatBytes(sizeBytes)}`, disabled: busy || activeDownload !== '' };
}

// ---- the detail

export type DetailModel =
  | { kind: 'image'; model: CatalogModel }
  | { kind: 'video'; model: CatalogVideoModel }
  | { kind: 'edit'; model: EditModel }
  | { kind: 'none' };

export function detailModel(
  snapshot: AppSnapshot,
  settings: UiSettings,
  group: GroupId,
  list: CatalogModel[],
  selectedId: string,
  editFamilies: readonly EditFamilyList[],
): DetailModel {
  if (group === 'own') return { kind: 'none' };
  if (group === 'video') {
    const video = snapshot.catalog.video_models.find((m) => m.model_id === selectedId);
    return video ? { kind: 'video', model: video } : { kind: 'none' };
  }
  const edit = snapshot.edit.models.find((m) => m.model_id === selectedId);
  if (edit) return { kind: 'edit', model: edit };
  if (group === 'edit') {
    const chosen = defaultEditModel(snapshot.edit.models, editFamilies, settings);
    return chosen ? { kind: 'edit', model: chosen } : { kind: 'none' };
  }
  const image = snapshot.catalog.models.find((m) => m.model_id === selectedId) ?? list[0];
  return image ? { kind: 'image', model: image } : { kind: 'none' };
}

/** On the job list: the slot is not "browse" and the model is in the job list. */
export const onJob = (model: CatalogModel, context: LibraryContext, list: CatalogModel[]): boolean =>
  context.slot !== 'browse' && list.some((m) => m.model_id === model.model_id);

export const pinnable = (model: CatalogModel, context: LibraryContext, list: CatalogModel[]): boolean =>
  context.slot === 'primary' && context.task !== 'denoise' && onJob(model, context, list) && isCommercialUseAllowed(model);

export function pinLabel(context: LibraryContext): { quality: 'quick' | 'best'; label: string } {
  const quality = context.quality === 'quick' ? 'quick' : 'best';
  const content = context.content === 'illustration' ? 'Illustration' : 'Photo';
  return { quality, label: `Make my ${quality === 'quick' ? 'Quick' : 'Best'} · ${content}` };
}

// ---- the edit group

type EditCapabilities = Pick<AppSnapshot['capabilities'], 'devices' | 'system_ram_total'>;

export interface EditFamilyList {
  id: string;
  label: string;
  /** The family's summary before its first " · ". */
  summary: string;
  fitting: EditModel[];
  heavy: EditModel[];
}

const summaryHead = (summary: string): string => summary.split(' · ')[0];

/** The edit families in their order, those with a fitting model first, each split by fit on this device. */
export function editFamilyLists(
  models: readonly EditModel[],
  capabilities: EditCapabilities,
  device: DeviceInfo | null,
): EditFamilyList[] {
  const families = editModelFamilies.map((family) => {
    const members = models.filter((m) => m.family === family.id);
    const tooHeavy = (m: EditModel) => editModelFit(m, capabilities, device) === 'too_heavy';
    return {
      id: family.id,
      label: family.label,
      summary: summaryHead(family.summary),
      fitting: members.filter((m) => !tooHeavy(m)),
      heavy: members.filter(tooHeavy),
    };
  });
  return [...families.filter((f) => f.fitting.length > 0), ...families.filter((f) => f.fitting.length === 0)];
}

export const heavyEditCount = (families: readonly EditFamilyList[]): number =>
  families.reduce((sum, family) => sum + family.heavy.length, 0);

export const showMoreLabel = (heavyCount: number, showing: boolean): string =>
  showing ? 'Hide models that need more memory' : `Show ${heavyCount} more that need more memory than this computer has`;

/** The memory line of an edit row: unified memory on a Mac, GPU memory otherwise. */
export function editNeedsLine(model: EditModel, fit: EditFit, mps: boolean): string {
  if (fit === 'too_heavy' && mps) return `Needs a Mac with ${num(model.min_unified_memory_gb)} GB`;
  if (mps) return `Needs ${num(model.min_unified_memory_gb)} GB of memory`;
  return `Needs ${num(model.min_vram_gb)} GB of GPU memory`;
}

export function editDetailText(model: EditModel): string {
  const family = editModelFamilies.find((f) => f.id === model.family);
  const summary = family ? summaryHead(family.summary) : model.name;
  return `${summary}. ${quantizationDetail(model)} size: smaller sizes download faster and need less memory, but can lose some edit fidelity.`;
}

/** The edit model the edit group shows before a row is chosen. */
export function defaultEditModel(
  models: readonly EditModel[],
  families: readonly EditFamilyList[],
  settings: Pick<UiSettings, 'edit_model_id'>,
): EditModel | null {
  return (
    models.find((m) => m.model_id === settings.edit_model_id) ??
    families.find((f) => f.fitting.length > 0)?.fitting[0] ??
    models[0] ??
    null
  );
}
