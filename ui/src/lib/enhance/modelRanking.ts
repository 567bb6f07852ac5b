// Ranking and picking of catalog models for a task and a quality. The inspector, the start
// controls and the model library all call these, so that they agree on what a preset means.
import type { AppSnapshot, CatalogModel, DeviceInfo } from '../types';

export type Quality = 'quick' | 'best' | 'custom';
export type Fix = 'noise' | 'jpeg' | 'blur' | 'faces';
export type DeviceFit = 'runs' | 'heavy' | 'too_heavy' | 'unknown';

type CatalogOnly = Pick<AppSnapshot, 'catalog'>;

export const fixLabels: Record<Fix, string> = {
  noise: 'Noise',
  jpeg: 'JPEG artifacts',
  blur: 'Blur',
  faces: 'Faces',
};

export const deviceFitLabels: Record<Exclude<DeviceFit, 'unknown'>, string> = {
  runs: 'Runs well here',
  heavy: 'Heavy here · safe-memory mode',
  too_heavy: 'Too heavy for this device',
};

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
/** The strings of a list read from outside data; anything else gives an empty list. */
export const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];

export const isFaceModel = (model: CatalogModel): boolean => model.purposes.includes('face');

export function modelsForTask(snapshot: CatalogOnly, task: string): CatalogModel[] {
  const models = snapshot.catalog.models;
  if (task === 'upscale' || task === 'video') return models.filter((m) => m.native_scale > 1 && !isFaceModel(m));
  if (task === 'denoise') return models.filter((m) => m.native_scale === 1);
  return [];
}

export function modelFixes(model: CatalogModel): string[] {
  const declared = textList(model.fixes);
  if (declared.length > 0) return declared;
  if (model.native_scale !== 1 || isFaceModel(model)) return [];
  const fixes: string[] = [];
  if (model.purposes.includes('denoise')) fixes.push('noise');
  if (model.purposes.includes('deblur')) fixes.push('blur');
  if (fixes.length === 0 && model.purposes.includes('restoration')) fixes.push('jpeg');
  return fixes;
}

export const isCommercialUseAllowed = (model: CatalogModel): boolean => model.commercial_use_allowed === true;

export function contentScore(model: CatalogModel, content: string): number {
  const has = (purpose: string) => model.purposes.includes(purpose);
  if (content === 'illustration') {
    if (has('illustration') || has('anime')) return 2;
    return has('general') ? 1 : 0;
  }
  if (has('photo')) return 2;
  return has('general') ? 1 : 0;
}

const byId = (a: CatalogModel, b: CatalogModel) => a.model_id.localeCompare(b.model_id);

export function sortModelsForQuality(models: readonly CatalogModel[], quality: string): CatalogModel[] {
  const sorted = [...models];
  if (quality === 'quick') {
    sorted.sort(
      (a, b) =>
        num(b.speed_tier) - num(a.speed_tier) ||
        num(b.speed_factor) - num(a.speed_factor) ||
        num(a.memory_factor) - num(b.memory_factor) ||
        num(a.size_bytes) - num(b.size_bytes) ||
        byId(a, b),
    );
  } else {
    sorted.sort(
      (a, b) =>
        num(b.quality_tier) - num(a.quality_tier) ||
        num(b.size_bytes) - num(a.size_bytes) ||
        num(b.speed_tier) - num(a.speed_tier) ||
        byId(a, b),
    );
  }
  return sorted;
}

export const presetPinKey = (task: string, content: string, quality: string): string => `${task}/${content}/${quality}`;

export function pickFixModel(snapshot: CatalogOnly, fix: string, quality: string): CatalogModel | null {
  const candidates = snapshot.catalog.models.filter(
    (m) => m.native_scale === 1 && !isFaceModel(m) && modelFixes(m).includes(fix) && isCommercialUseAllowed(m),
  );
  return sortModelsForQuality(candidates, quality)[0] ?? null;
}

export function pickPresetModel(
  snapshot: CatalogOnly,
  task: string,
  quality: string,
  content = 'photo',
  pins: Record<string, string> = {},
): CatalogModel | null {
  const candidates = modelsForTask(snapshot, task);
  const pinned = pins[presetPinKey(task, content, quality)];
  if (pinned) {
    const model = candidates.find((m) => m.model_id === pinned);
    if (model) return model;
  }
  const allowed = candidates.filter(
    (m) => isCommercialUseAllowed(m) && (task === 'denoise' || contentScore(m, content) > 0),
  );
  const ranked = sortModelsForQuality(allowed, quality);
  if (task === 'denoise') return ranked[0] ?? null;
  // Array.prototype.sort is stable, so the quality order survives among equal content scores.
  ranked.sort((a, b) => contentScore(b, content) - contentScore(a, content));
  return ranked[0] ?? null;
}

export function deviceFit(model: CatalogModel, device: DeviceInfo | null | undefined): DeviceFit {
  const vram = num(model.vram_estimate_mb);
  if (!device || num(device.total_memory) === 0 || vram === 0) return 'unknown';
  const need = vram * 1_048_576;
  const total = num(device.total_memory);
  if (need > total) return 'too_heavy';
  if (need > (total * 2) / 3) return 'heavy';
  return 'runs';
}

export function modelDisplayName(model: CatalogModel): string {
  if (model.display_name) return model.display_name;
  const base = model.name.split(' — ')[0];
  return base.replace(/ ([421])x /g, ' ×$1 ');
}
