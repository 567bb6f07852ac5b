// Image-editing models against this computer: which devices can edit, how much memory a device
// offers, which model fits, the edit size it allows, and why an edit cannot start yet.
import { unobtainableReason } from '../modelHelpers';
import type { CapabilityInfo, DeviceInfo, EditModel, UiSettings } from '../types';

export const GIB = 1024 ** 3;
export const MAX_PROMPT_CHARACTERS = 4000;

export type EditFit = 'runs' | 'heavy' | 'too_heavy' | 'unknown';

export const editModelFamilies = [
  { id: 'qwen-image-edit-2511', label: 'Qwen Image Edit 2511', summary: 'Edits a photo from a written instruction · Apache-2.0' },
  { id: 'flux2-klein-4b', label: 'FLUX.2 klein 4B', summary: 'Fast 4-step editor for 16 GB computers · Apache-2.0' },
] as const;

export const editFitLabels: Record<Exclude<EditFit, 'unknown'>, string> = {
  runs: 'Fits this computer',
  heavy: 'Fits this computer',
  too_heavy: 'Too heavy for this computer',
};

type Capabilities = Pick<CapabilityInfo, 'devices' | 'system_ram_total'>;

const isEditDeviceId = (id: string): boolean => id === 'mps' || id === 'cuda' || /^cuda:\d+$/.test(id);

export const editDevices = (capabilities: Capabilities): DeviceInfo[] =>
  capabilities.devices.filter((device) => isEditDeviceId(device.id));

export function editDevice(capabilities: Capabilities, settings: Pick<UiSettings, 'device_id'>): DeviceInfo | null {
  const devices = editDevices(capabilities);
  return devices.find((device) => device.id === settings.device_id) ?? devices[0] ?? null;
}

export function deviceMemoryBudget(capabilities: Capabilities, device: DeviceInfo | null): number {
  if (!device) return 0;
  if (device.id === 'mps') return capabilities.system_ram_total;
  return device.total_memory + GIB / 4;
}

const minimumBytes = (model: EditModel, device: DeviceInfo): number =>
  (device.id === 'mps' ? model.min_unified_memory_gb : model.min_vram_gb) * GIB;

export function editModelFits(model: EditModel, capabilities: Capabilities, device: DeviceInfo | null): boolean {
  return device !== null && deviceMemoryBudget(capabilities, device) >= minimumBytes(model, device);
}

export function editModelFit(model: EditModel, capabilities: Capabilities, device: DeviceInfo | null): EditFit {
  if (!device || deviceMemoryBudget(capabilities, device) === 0) return 'unknown';
  return editModelFits(model, capabilities, device) ? 'runs' : 'too_heavy';
}

const sizeOfRoles = (model: EditModel, roles: string[]): number =>
  model.files.filter((file) => roles.includes(file.role)).reduce((sum, file) => sum + file.size_bytes, 0);

/** The larger of the two phases: the encoders, then the autoencoder with the diffusion network. */
export function editPeakMemoryEstimate(model: EditModel): number {
  const encoding = sizeOfRoles(model, ['text_encoder', 'vision']);
  const denoising = sizeOfRoles(model, ['vae']) + 1.5 * GIB + sizeOfRoles(model, ['diffusion']);
  return 1.1 * Math.max(encoding, denoising);
}

const totalSize = (model: EditModel): number =>
  model.total_size_bytes || model.files.reduce((sum, file) => sum + file.size_bytes, 0);

function lastOfFirstFamily(models: readonly EditModel[], accept: (model: EditModel) => boolean): EditModel | null {
  for (const family of editModelFamilies) {
    const fitting = models.filter((model) => model.family === family.id && accept(model));
    if (fitting.length > 0) return fitting[fitting.length - 1];
  }
  return null;
}

export function pickEditModel(
  models: readonly EditModel[],
  capabilities: Capabilities,
  device: DeviceInfo | null,
): EditModel | null {
  if (device?.id === 'mps') {
    const budget = 0.35 * capabilities.system_ram_total;
    const pick = lastOfFirstFamily(
      models,
      (m) => m.quantization !== 'Q2_K' && editModelFits(m, capabilities, device) && editPeakMemoryEstimate(m) <= budget,
    );
    if (pick) return pick;
  }
  const pick = lastOfFirstFamily(models, (m) => editModelFits(m, capabilities, device));
  if (pick) return pick;
  return models.reduce<EditModel | null>((smallest, m) => (!smallest || totalSize(m) < totalSize(smallest) ? m : smallest), null);
}

export function maxEditDimension(capabilities: Capabilities, device: DeviceInfo | null): number {
  const budget = deviceMemoryBudget(capabilities, device);
  const mps = device?.id === 'mps';
  if (budget < (mps ? 36 : 12) * GIB) return 512;
  if (budget < (mps ? 48 : 16) * GIB) return 768;
  return 1024;
}

/** The size the select shows and the request sends: the saved size, never above what the device allows. */
export const effectiveEditDimension = (settings: Pick<UiSettings, 'edit_max_dimension'>, allowed: number): number =>
  Math.min(settings.edit_max_dimension, allowed);

export function editOutputSize(width: number, height: number, edge: number): { width: number; height: number } {
  const factor = Math.min(1, edge / Math.max(1, width, height));
  const side = (length: number) => Math.max(32, Math.floor((length * factor) / 32) * 32);
  return { width: side(width), height: side(height) };
}

export function deviceMemorySentence(capabilities: Capabilities, device: DeviceInfo | null): string {
  if (!device) return 'No Apple Silicon or CUDA/ROCm GPU was detected';
  const gigabytes = Math.round(deviceMemoryBudget(capabilities, device) / GIB);
  if (device.id === 'mps') return `this Mac has ${gigabytes} GB of unified memory`;
  return `${device.name} has ${gigabytes} GB`;
}

export function quantizationDetail(model: Pick<EditModel, 'quantization'>): string {
  const digit = /^q(\d)/i.exec(model.quantization);
  const bits = digit ? Number(digit[1]) : 0;
  if (bits >= 8) return 'Full detail';
  if (bits >= 5) return 'High detail';
  if (bits === 4) return 'Balanced';
  if (bits >= 1) return 'Compact';
  return model.quantization;
}

export const editFamilyLabel = (family: string): string =>
  editModelFamilies.find((entry) => entry.id === family)?.label ?? family;

export const gpuApiLabel = (device: DeviceInfo | null): string => (device?.id === 'mps' ? 'Metal' : 'CUDA, ROCm or Vulkan');

/** Counts characters as the native side does: Unicode scalar values. */
export const promptLength = (prompt: string): number => [...prompt].length;

export interface EditConditions {
  capabilities: Capabilities;
  device: DeviceInfo | null;
  engineCanEdit: boolean;
  runtimePath: string;
  model: EditModel | null;
  models: readonly EditModel[];
}

/** Why an edit cannot start, the first that applies, or '' when nothing blocks it. */
export function editBlockingMessage(c: EditConditions): string {
  if (!c.device) return 'Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.';
  if (!c.engineCanEdit) return 'This engine cannot edit yet. Update Quellora.';
  if (!c.runtimePath) return 'The editing runtime is missing from this build.';
  if (!c.model) return 'Choose an editing model.';
  if (editModelFit(c.model, c.capabilities, c.device) !== 'too_heavy') return '';
  const need =
    c.device.id === 'mps' ? `${c.model.min_unified_memory_gb} GB of unified memory` : `a GPU with ${c.model.min_vram_gb} GB`;
  const someFits = c.models.some((m) => editModelFits(m, c.capabilities, c.device));
  const ending = someFits ? 'Pick a smaller model under Change….' : 'No listed model fits this computer yet.';
  return `${c.model.name} needs ${need} and ${deviceMemorySentence(c.capabilities, c.device)}. ${ending}`;
}

export interface EditReadinessInputs {
  blockingMessage: string;
  model: EditModel | null;
  prompt: string;
  termsAccepted: boolean;
}

// The edit size is not a condition: the request always carries the clamped size the select shows,
// so a saved size above what this device allows cannot leave Start disabled.
export function editReady(r: EditReadinessInputs): boolean {
  if (r.blockingMessage || !r.model?.installed) return false;
  if (r.prompt.trim() === '' || promptLength(r.prompt) > MAX_PROMPT_CHARACTERS) return false;
  return !r.model.terms_acceptance_required || r.termsAccepted;
}

/** Making a model the edit model: its step count goes back to 0, the model's own default. */
export function editModelChoice(model: Pick<EditModel, 'model_id'>): Pick<UiSettings, 'edit_model_id' | 'edit_steps'> {
  return { edit_model_id: model.model_id, edit_steps: 0 };
}

/** How readily a model can be had: 0 installed, 1 downloadable, 2 never in this build. */
const availability = (model: EditModel): number => (model.installed ? 0 : unobtainableReason(model) ? 2 : 1);

/**
 * The edit model to switch to, or null to keep the current one. Installed models come first, then
 * those this build can download; a model it can never obtain is picked only when nothing else
 * fits. Within that, the current model stays while it fits (or nothing fits at all).
 */
export function fittingEditModelChange(
  models: readonly EditModel[],
  capabilities: Capabilities,
  device: DeviceInfo | null,
  current: EditModel | null,
): EditModel | null {
  if (!device) return null;
  const fits = (model: EditModel) => editModelFits(model, capabilities, device);
  const fitting = models.filter(fits);
  const best = Math.min(...(fitting.length > 0 ? fitting : models).map(availability));
  if (current && (fitting.length === 0 || fits(current)) && availability(current) <= best) return null;
  const pick = pickEditModel(
    models.filter((model) => availability(model) <= best),
    capabilities,
    device,
  );
  return pick && pick.model_id !== current?.model_id ? pick : null;
}
