// Texts of the preview's activity chip and of the "Preparing preview…" block.

export const LONG_WAIT_SECONDS = 15;
export const LONG_WAIT_NOTE = 'Large files can take longer to open.';

const PROBE_PHASES: Record<string, string> = {
  opening: 'Opening file',
  decoding_video: 'Reading the first video frame',
  decoding_image: 'Reading image pixels',
  converting_hdr: 'Converting HDR to an SDR preview',
  preparing_preview: 'Creating preview',
};

export function probePhaseText(stage: string | undefined): string {
  return (stage && PROBE_PHASES[stage]) || 'Waiting for the preview engine';
}

/** Whole seconds since the probe started, never below 0. */
export function elapsedSeconds(startedAt: number, now: number): number {
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

/** The chip's main line; the frame is the current progressive frame (-1 for none). */
export function activityLine(modelLabel: string, activityLabel: string, frame: number, hdrFormat: string): string {
  const current = frame >= 0 ? frame + 1 : 0;
  let activity: string;
  if (activityLabel) activity = current ? `${activityLabel} · Frame ${current}` : activityLabel;
  else activity = current ? `Frame ${current} · live tiles` : 'Preparing model output…';
  return `${modelLabel} · ${activity}${hdrFormat ? ' · SDR display preview' : ''}`;
}

export function editProgressLine(detail: string, progress: number): string {
  return `${detail || 'Starting…'} · ${Math.round(progress)}%`;
}

/** Width of the edit progress track's fill, held within 2 % and 100 %. */
export function editTrackPercent(progress: number): number {
  return Math.min(100, Math.max(2, Number.isFinite(progress) ? progress : 0));
}

export function dimensionsLine(item: { width: number; height: number; kind: string } | null): string {
  if (!item) return 'No media selected';
  const side = (value: number) => (value ? String(value) : '—');
  return `${side(item.width)} × ${side(item.height)}${item.kind === 'video' ? ' · Video' : ''}`;
}
