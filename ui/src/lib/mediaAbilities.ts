// What the engine reports it can read and write: the system codec provider and any FFmpeg program
// it found. H.264 and HEVC export needs one of the two.
import type { CapabilityInfo, JsonObject, UiSettings } from './types';

const record = (value: unknown): JsonObject | null =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;

export interface SystemCodecs {
  label: string;
  containers: string[];
}

export function systemCodecs(capabilities: CapabilityInfo): SystemCodecs | null {
  const codecs = record(record(capabilities.media)?.system_codecs);
  if (!codecs) return null;
  const containers = Array.isArray(codecs.containers)
    ? codecs.containers.filter((c): c is string => typeof c === 'string')
    : ['mp4'];
  return { label: typeof codecs.label === 'string' ? codecs.label : '', containers };
}

export function detectedFfmpegPaths(capabilities: CapabilityInfo): string[] {
  const detected = record(record(capabilities.media)?.external_ffmpeg)?.detected;
  return Array.isArray(detected) ? detected.filter((p): p is string => typeof p === 'string') : [];
}

export function canExportH26x(capabilities: CapabilityInfo, container = 'mp4'): boolean {
  const codecs = systemCodecs(capabilities);
  if (codecs && codecs.containers.includes(container)) return true;
  return detectedFfmpegPaths(capabilities).length > 0;
}

export function exportNeedsFfmpeg(settings: UiSettings, capabilities: CapabilityInfo): boolean {
  const codec = settings.video_codec || 'auto';
  return (
    settings.task === 'video' &&
    (codec === 'h264' || codec === 'hevc') &&
    (settings.external_ffmpeg_path ?? '').trim() === '' &&
    !canExportH26x(capabilities, settings.video_container || 'mp4')
  );
}

/** Whether a failed probe failed for lack of FFmpeg. */
export function probeNeedsFfmpeg(data: JsonObject): boolean {
  if (data.reason === 'external_ffmpeg_required') return true;
  const message = typeof data.error_message === 'string' ? data.error_message : '';
  return message.toLowerCase().includes('patent-licensed format');
}

export type Platform = 'windows' | 'macos' | 'linux';

export function detectPlatform(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): Platform {
  const agent = userAgent.toLowerCase();
  if (agent.includes('windows')) return 'windows';
  if (agent.includes('mac os') || agent.includes('macintosh')) return 'macos';
  return 'linux';
}

/** Shown until the native side names the command for this system. */
export const defaultInstallCommands: Record<Platform, string> = {
  macos: 'brew install ffmpeg',
  linux: 'sudo apt install ffmpeg',
  windows: 'winget install --id Gyan.FFmpeg -e',
};
