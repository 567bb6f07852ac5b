// The processor a job runs on as the user chose it: a device id, or the Neural Engine of the
// Apple GPU device, which some model architectures cannot use.
import type { CapabilityInfo, DeviceInfo, UiSettings } from './types';

/** The "Hardware" choices: the devices, with the Neural Engine right before an Apple GPU that has one. */
export function hardwareChoices(capabilities: CapabilityInfo): DeviceInfo[] {
  const choices: DeviceInfo[] = [];
  for (const device of capabilities.devices) {
    if (device.id === 'mps' && device.neural_engine === true) {
      choices.push({ ...device, id: 'neural-engine', name: 'Neural Engine' });
    }
    choices.push(device);
  }
  return choices;
}

/** The settings a "Hardware" choice writes. */
export function hardwareSettingsFor(choice: string): Partial<UiSettings> {
  if (choice === 'neural-engine') return { device_id: 'mps', neural_engine: true };
  if (choice === 'mps') return { device_id: 'mps', neural_engine: false };
  return { device_id: choice };
}

export function hardwareChoiceValue(settings: UiSettings, capabilities: CapabilityInfo): string {
  const neural = capabilities.devices.some((d) => d.id === 'mps' && d.neural_engine === true);
  if (settings.device_id === 'mps' && settings.neural_engine !== false && neural) return 'neural-engine';
  return settings.device_id;
}

const NEURAL_ENGINE_ARCHITECTURES = new Set(['SPAN', 'RealESRGAN', 'FBCNN']);

export function processorLabel(
  settings: UiSettings,
  capabilities: CapabilityInfo,
  architecture: string | null,
  fallbackName: string,
): string {
  if (hardwareChoiceValue(settings, capabilities) !== 'neural-engine') return fallbackName;
  if (!architecture) return 'Neural Engine where supported';
  if (NEURAL_ENGINE_ARCHITECTURES.has(architecture)) return 'Neural Engine';
  if (architecture === 'RealPLKSR') return 'Apple GPU (Core ML)';
  return 'Apple GPU (Metal) · this model is unsupported on the Neural Engine';
}
