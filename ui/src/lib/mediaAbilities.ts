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
