// The advanced settings panel's pure pieces: the clamps of its number fields, the choices of its
// selects and the texts that depend on the engine's media abilities.
import { detectedFfmpegPaths, systemCodecs } from '../mediaAbilities';
import type { CapabilityInfo, CatalogModel, UiSettings } from '../types';

export const MAX_SEED = 2147483647;
export const DEFAULT_EDIT_STEPS = 40;

const wholeNumber = (raw: string): number | null => {
  if (raw.trim() === '') return null;
  const value = Math.round(Number(raw));
  return Number.isFinite(value) ? value : null;
};

/** Steps: an empty field (or 0) means the edit model's own default, stored as 0. */
export function clampSteps(raw: string): number {
  const value = wholeNumber(raw);
  if (value === null || value === 0) return 0;
  return Math.min(60, Math.max(1, value));
}

export function clampSeed(raw: string): number {
  const value = wholeNumber(raw);
  if (value === null) return 0;
  return Math.min(MAX_SEED, Math.max(0, value));
}

export function shownSteps(settings: Pick<UiSettings, 'edit_steps'>, defaultSteps: number | null | undefined): number {
  return settings.edit_steps || defaultSteps || DEFAULT_EDIT_STEPS;
}

/** Output scales from 2× to the model's native scale (4× without a model), at least 2×. */
export function scaleChoices(model: Pick<CatalogModel, 'native_scale'> | null): number[] {
  const top = model ? model.native_scale : 4;
  const choices: number[] = [];
  for (let n = 2; n <= top; n++) choices.push(n);
  return choices.length > 0 ? choices : [2];
}

export interface EditSizeChoice {
  value: number;
  label: string;
  disabled: boolean;
}

export function editSizeChoices(allowed: number): EditSizeChoice[] {
  return [512, 768, 1024].map((n) => ({
    value: n,
    label: `${n} px · longest edge${n > allowed ? ' · needs more memory' : ''}`,
    disabled: n > allowed,
  }));
}

/** Whether "Automatic" means the system's own hardware encoder. */
export function hardwareEncoder(settings: UiSettings, capabilities: CapabilityInfo): boolean {
  return (
    systemCodecs(capabilities) !== null &&
    (settings.video_container || 'mp4') === 'mp4' &&
    settings.video_hdr_mode !== 'preserve'
  );
}

export function writerText(capabilities: CapabilityInfo): string {
  const codecs = systemCodecs(capabilities);
  if (codecs) return `via ${codecs.label}`;
  return detectedFfmpegPaths(capabilities).length > 0 ? 'via FFmpeg' : 'needs your FFmpeg';
}

export function videoCodecChoices(settings: UiSettings, capabilities: CapabilityInfo): Array<[string, string]> {
  const writer = writerText(capabilities);
  return [
    ['auto', hardwareEncoder(settings, capabilities) ? 'Automatic · HEVC, hardware encoder' : 'Automatic · AV1'],
    ['av1', 'AV1'],
    ['vp9', 'VP9'],
    ['ffv1', 'FFV1 · lossless, MKV'],
    ['h264', `H.264 · ${writer}`],
    ['hevc', `HEVC · ${writer}`],
  ];
}

/** The settings a "Video format" choice writes: FFV1 only fits MKV. */
export function videoCodecChange(codec: string): Partial<UiSettings> {
  return codec === 'ffv1' ? { video_codec: codec, video_container: 'mkv' } : { video_codec: codec };
}

/** The result line of "Find installed FFmpeg": the path to store and the message. */
export function ffmpegSearchOutcome(paths: readonly string[]): { path: string | null; message: string } {
  if (paths.length === 0) {
    return {
      path: null,
      message:
        'No FFmpeg was found. Install it (for example with Homebrew, winget or your package manager), then choose it here.',
    };
  }
  return { path: paths[0], message: paths.length > 1 ? `Also found: ${paths.slice(1).join(', ')}` : '' };
}

export function memoryCard(capabilities: CapabilityInfo): { text: string; percent: number } {
  const level = capabilities.system_memory_pressure_level;
  return {
    text: level === 'unknown' ? 'Hardware ready' : `${level} memory pressure`,
    percent: Math.max(3, capabilities.system_memory_pressure_percent),
  };
}
