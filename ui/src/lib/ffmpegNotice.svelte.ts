// The FFmpeg notice as the page keeps it: opened by a video that failed to open for lack of FFmpeg
// or by an export that needs it, and the use of the program the user then chose.
import { api, errorText, isDesktopShell } from './api';
import type { AppState } from './appState.svelte';
import { probeNeedsFfmpeg } from './mediaAbilities';
import type { JsonObject, MediaItem } from './types';

export type NoticeContext = 'open' | 'export';

export interface FfmpegNoticeState {
  context: NoticeContext;
  paths: string[];
}

export function noticeTitle(context: NoticeContext, names: number, systemCodecs: string, container: string): string {
  if (context === 'export') {
    return systemCodecs && container !== 'mp4' ? 'H.264 and HEVC in MKV need FFmpeg' : 'H.264 and HEVC export needs FFmpeg';
  }
  return names > 1 ? 'These videos need FFmpeg' : 'This video needs FFmpeg';
}

/** The name shown for a failed path: its media item's name, else its last component. */
export function mediaNameFor(path: string, media: readonly MediaItem[]): string {
  const item = media.find((m) => m.path === path);
  if (item?.name) return item.name;
  const last = path.split(/[/\\]/).pop();
  return last || path;
}

/** The paths whose failed probes are repeated after FFmpeg was chosen: failed videos, and failed listed items. */
export function mediaToReprobe(media: readonly MediaItem[], listed: readonly string[]): MediaItem[] {
  return media.filter((m) => m.probe_status === 'failed' && (listed.includes(m.path) || m.kind === 'video'));
}

export class FfmpegNoticeControl {
  notice = $state.raw<FfmpegNoticeState | null>(null);

  constructor(private readonly app: AppState) {}

  open = (context: NoticeContext, paths: string[]): void => {
    this.notice = { context, paths };
  };

  close = (): void => {
    this.notice = null;
  };

  offer = (data: JsonObject): void => {
    if (!probeNeedsFfmpeg(data)) return;
    if ((this.app.snapshot.settings.external_ffmpeg_path ?? '').trim() !== '') return;
    const path = typeof data.media_path === 'string' ? data.media_path : '';
    const current = this.notice;
    if (current) {
      if (current.context === 'open' && path && !current.paths.includes(path)) {
        this.notice = { context: 'open', paths: [...current.paths, path] };
      }
      return;
    }
    this.notice = { context: 'open', paths: path ? [path] : [] };
  };

  useChosen = async (path: string): Promise<void> => {
    const remembered = this.notice ?? { context: 'open' as const, paths: [] };
    this.close();
    const app = this.app;
    if (app.settingsLocked) {
      app.showDialog(
        'Settings are locked',
        'Wait for the running job to finish, then select FFmpeg under Advanced settings → Video.',
      );
      return;
    }
    const settings = { ...app.snapshot.settings, external_ffmpeg_path: path };
    app.setLocalSettings(settings);
    if (isDesktopShell()) {
      try {
        await api.saveSettings(settings);
      } catch (error) {
        app.showDialog('Could not save settings', errorText(error));
        return;
      }
    }
    if (remembered.context !== 'open') return;
    for (const item of mediaToReprobe(app.snapshot.media, remembered.paths)) {
      try {
        await api.probePath(item.path);
      } catch (error) {
        console.error('Could not re-inspect the video', item.path, error);
      }
    }
    await app.reloadSnapshot();
  };
}
