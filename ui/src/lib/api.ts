// The page's only road to the native side: named commands, pushed events and the shell's file
// dialogs, all through the bridge object that the desktop shell injects as window.__QUELLORA__.
// Without that bridge (a plain browser) the page runs on its built-in preview snapshot.
import { previewSnapshot } from './previewSnapshot';
import type { AppSnapshot, IntegrationStatus, JsonValue, LaunchIntent, UiSettings, UpdateStatus, WorkerEnvelope } from './types';

export type Unsubscribe = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
  // Tells the native side what the pick is for; a program picked for "edit-runtime" may be run.
  purpose?: 'edit-runtime';
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface DragDropPayload {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths?: string[];
}

export interface QuelloraBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> | Unsubscribe;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
  };
  path: { join(...parts: string[]): Promise<string> | string };
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __QUELLORA__?: QuelloraBridge;
  }
}

function bridge(): QuelloraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUELLORA__;
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

function shell(): QuelloraBridge {
  const b = bridge();
  if (!b) throw new Error('The desktop shell is not available in this page.');
  return b;
}

function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return shell().invoke(command, args ?? {}) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The display text of a failure: commands fail with the error's text itself. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** The answer of a model download that the user (or the program's exit) cancelled. */
export const isCancelledDownload = (error: unknown): boolean => errorText(error) === 'download cancelled';

const MEDIA_EXTENSIONS = [
  'png', 'jpg', 'jpeg', 'webp', 'bmp', 'tif', 'tiff', 'gif', 'avif', 'jp2', 'j2k', 'heic', 'heif',
  'hif', 'jxl', 'dng', 'cr2', 'cr3', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'raf', 'orf', 'rw2', 'pef',
  'srw', '3fr', 'iiq', 'erf', 'rwl', 'mrw', 'mef', 'mos', 'dcr', 'kdc', 'mp4', 'mov', 'm4v', 'avi',
  'mkv', 'webm', 'mpg', 'mpeg', 'mpe', 'vob', 'ts', 'mts', 'm2ts', 'wmv', 'asf', 'flv', 'f4v', '3gp',
  '3g2', 'ogv', 'divx',
];

// The shell's choosers the page is waiting on. A native chooser is not a page layer, yet the user is
// in the middle of an action: work that must not start under it waits until the last one closes.
let choosersOpen = 0;
const choosersClosedListeners = new Set<() => void>();

/** Whether a native file chooser the page opened is still waiting for the user. */
export const nativeChooserOpen = (): boolean => choosersOpen > 0;

/** Calls `listener` each time the last open native chooser closes; answers how to stop that. */
export function onNativeChoosersClosed(listener: () => void): () => void {
  choosersClosedListeners.add(listener);
  return () => choosersClosedListeners.delete(listener);
}

/** Longest a chooser's work holds waiting starts once the user has answered the chooser. */
export const CHOOSER_WORK_LIMIT_MS = 60_000;

/** What a chooser's work tells the hold. */
export interface ChooserWork {
  /**
   * The user has answered: what is left is the page's own work, which holds waiting starts at most
   * CHOOSER_WORK_LIMIT_MS more, so a step that never answers cannot hold them for good.
   */
  answered(): void;
}

/**
 * Runs `chooser` (a native dialog and what the page does with its answer) as an open chooser.
 * The close is told a task later, once the caller has sent what it does with the answer (adding
 * the picked files), so that work waiting for the close goes after it.
 */
export async function whileChooserOpen<T>(chooser: (work: ChooserWork) => Promise<T>): Promise<T> {
  choosersOpen += 1;
  let open = true;
  let limit: ReturnType<typeof setTimeout> | null = null;
  const close = () => {
    if (!open) return;
    open = false;
    if (limit !== null) clearTimeout(limit);
    choosersOpen -= 1;
    if (choosersOpen === 0) {
      setTimeout(() => {
        if (choosersOpen === 0) for (const listener of choosersClosedListeners) listener();
      }, 0);
    }
  };
  try {
    return await chooser({
      answered: () => {
        if (open && limit === null) limit = setTimeout(close, CHOOSER_WORK_LIMIT_MS);
      },
    });
  } finally {
    close();
  }
}

/** One chosen path, or none when the dialog was cancelled or answered several. */
function singlePath(answer: string | string[] | null): string | null {
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer) && answer.length === 1) return answer[0];
  return null;
}

/** One path from the shell's open dialog; null outside the shell or when none was chosen. */
async function chooseOnePath(options: OpenDialogOptions): Promise<string | null> {
  const b = bridge();
  if (!b) return null;
  return singlePath(await whileChooserOpen(() => b.dialog.open({ multiple: false, ...options })));
}

async function listenEvent(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const b = bridge();
  if (!b) return () => {};
  return await b.listen(event, handler);
}

export const api = {
  // media
  addMedia: (paths: string[], replace: boolean) => invoke('add_media', { paths, replace }),
  selectMedia: (id: string) => invoke('select_media', { id }),
  removeMedia: (id: string) => invoke('remove_media', { id }),
  clearMedia: () => invoke('clear_media'),
  probePath: (path: string) => invoke('probe_path', { path }),
  // state and settings
  saveSettings: (settings: UiSettings) => invoke('save_settings', { settings }),
  refreshCapabilities: () => invoke('refresh_capabilities'),
  diagnosticSummary: () => invoke<string>('diagnostic_summary'),
  takeLaunchIntents: () => invoke<LaunchIntent[]>('take_launch_intents'),
  // jobs
  startJobs: (input: unknown) => invoke('start_jobs', { input }),
  startEdit: (input: unknown) => invoke('start_edit', { input }),
  cancelJobs: () => invoke('cancel_jobs'),
  startBenchmark: (device: string) => invoke('start_benchmark', { input: { device } }),
  // results
  openResult: (path: string) => invoke('open_result', { path }),
  revealResult: (path: string) => invoke('reveal_result', { path }),
  openOutputDirectory: () => invoke('open_output_directory'),
  requestImageComparison: (mediaId: string) => invoke('request_image_comparison', { mediaId }),
  cancelVideoComparison: (requestId: string) => invoke('cancel_video_comparison', { requestId }),
  // recipes
  saveRecipe: (recipe: unknown) => invoke('save_recipe', { recipe }),
  deleteRecipe: (id: string) => invoke('delete_recipe', { id }),
  // models
  downloadModel: (modelId: string, acceptedTerms: boolean) =>
    invoke('download_model', { modelId, acceptedTerms }),
  cancelDownload: (modelId: string) => invoke('cancel_download', { modelId }),
  removeModel: (modelId: string) => invoke('remove_model', { modelId }),
  importCatalogModel: (modelId: string, sourcePath: string, acceptedTerms: boolean) =>
    invoke('import_catalog_model', { modelId, sourcePath, acceptedTerms }),
  openEditLink: (modelId: string, link: string) => invoke('open_edit_link', { modelId, link }),
  // integrations
  integrationStatus: () => invoke<IntegrationStatus>('integration_status'),
  installIntegrations: () => invoke<IntegrationStatus>('install_integrations'),
  uninstallIntegrations: () => invoke<IntegrationStatus>('uninstall_integrations'),
  // updates
  updateStatus: () => invoke<UpdateStatus>('update_status'),
  checkUpdate: (channel: string) => invoke<UpdateStatus>('check_update', { channel }),
  downloadUpdate: () => invoke('download_update'),
  installUpdate: () => invoke('install_update'),
  cancelUpdate: () => invoke('cancel_update'),
  discardUpdate: () => invoke('discard_update'),
  recoverUpdateSettings: () => invoke('recover_update_settings'),
  openStoreUpdates: () => invoke('open_store_updates'),

  // Wrappers with an answer of their own outside the desktop shell.
  async bootstrap(): Promise<AppSnapshot> {
    return isDesktopShell() ? invoke<AppSnapshot>('bootstrap') : previewSnapshot();
  },
  async refreshSnapshot(): Promise<AppSnapshot> {
    return isDesktopShell() ? invoke<AppSnapshot>('get_snapshot') : previewSnapshot();
  },
  /**
   * The media file chooser. The caller holds it, with what it does with the answer, as one open
   * chooser (`whileChooserOpen`) and hands its `work` in.
   */
  async chooseMediaFiles(work: ChooserWork): Promise<string[]> {
    const b = bridge();
    if (!b) return [];
    const answer = await b.dialog.open({
      multiple: true,
      directory: false,
      filters: [{ name: 'Images and video', extensions: MEDIA_EXTENSIONS }],
    });
    work.answered();
    if (answer === null || answer === undefined) return [];
    return Array.isArray(answer) ? answer : [answer];
  },
  /**
   * The folder chooser and the scan of the picked folder. The caller holds them, with what it does
   * with the answer, as one open chooser (`whileChooserOpen`) and hands its `work` in.
   */
  async chooseMediaFolder(work: ChooserWork): Promise<{ paths: string[]; outputDirectory: string } | null> {
    const folder = await chooseOnePath({ directory: true });
    work.answered();
    if (folder === null) return null;
    const paths = await invoke<string[]>('scan_media_folder', { path: folder });
    const outputDirectory = await shell().path.join(folder, 'Quellora Results');
    return { paths, outputDirectory };
  },
  chooseOutputDirectory: (current: string): Promise<string | null> =>
    chooseOnePath({ directory: true, ...(current ? { defaultPath: current } : {}) }),
  chooseCustomModel: (): Promise<string | null> =>
    chooseOnePath({
      directory: false,
      filters: [{ name: 'Model checkpoints', extensions: ['safetensors', 'pth', 'pt', 'ckpt'] }],
    }),
  chooseEditRuntime: (): Promise<string | null> =>
    chooseOnePath({ directory: false, title: 'Choose the sd-cli image editing runtime', purpose: 'edit-runtime' }),
  chooseExternalFFmpeg: (current: string): Promise<string | null> =>
    chooseOnePath({
      directory: false,
      title: 'Select the FFmpeg program installed on this computer',
      ...(current ? { defaultPath: current } : {}),
    }),
  async exportBenchmark(): Promise<boolean> {
    const b = bridge();
    if (!b) return false;
    const destination = await whileChooserOpen(() =>
      b.dialog.save({
        defaultPath: 'quellora-benchmark-v1.json',
        filters: [{ name: 'JSON', extensions: ['json'] }],
      }),
    );
    if (!destination) return false;
    await invoke('export_benchmark', { destination });
    return true;
  },
  async detectExternalFFmpeg(): Promise<string[]> {
    return isDesktopShell() ? invoke<string[]>('detect_external_ffmpeg') : [];
  },
  async ffmpegInstallHint(): Promise<JsonValue | null> {
    return isDesktopShell() ? invoke<JsonValue>('ffmpeg_install_hint') : null;
  },
  async openUserGuide(): Promise<void> {
    if (isDesktopShell()) await invoke('open_user_guide');
  },
  async openFfmpegDownloadPage(): Promise<void> {
    if (isDesktopShell()) await invoke('open_ffmpeg_download_page');
  },
  async openTerminalWithInstallCommand(command: string): Promise<void> {
    if (isDesktopShell()) await invoke('open_terminal_with_install_command', { command });
  },
  async openModelLicense(modelId: string): Promise<void> {
    if (isDesktopShell()) await invoke('open_model_license', { modelId });
  },
  async openModelSource(modelId: string): Promise<void> {
    if (isDesktopShell()) await invoke('open_model_license', { modelId, source: true });
  },
  async prepareVideoComparison(
    mediaId: string,
    requestId: string,
    forceCompatible = false,
  ): Promise<{ playback_note: string; original_url: string; enhanced_url: string }> {
    const b = shell();
    const answer = (await invoke<Record<string, string | undefined>>('prepare_video_comparison', {
      mediaId,
      requestId,
      forceCompatible,
    })) ?? {};
    const url = (urlKey: string, pathKey: string) => {
      if (answer[urlKey]) return answer[urlKey] as string;
      const path = answer[pathKey];
      return path ? b.convertFileSrc(path) : '';
    };
    return {
      playback_note: answer.playback_note ?? '',
      original_url: url('original_url', 'original_path'),
      enhanced_url: url('enhanced_url', 'enhanced_path'),
    };
  },

  // Event listeners; each resolves to its unsubscribe function.
  listenForWorker: (handler: (message: WorkerEnvelope) => void) =>
    listenEvent('worker-message', (payload) => handler(payload as WorkerEnvelope)),
  listenForStateChange: (handler: () => void) => listenEvent('state-changed', () => handler()),
  listenForNativeMenu: (handler: (id: string) => void) =>
    listenEvent('native-menu-action', (payload) => handler(String(payload))),
  listenForLaunchIntent: (handler: () => void) => listenEvent('launch-intent-available', () => handler()),
  listenForFileDrops: (hover: (active: boolean) => void, drop: (paths: string[]) => void) =>
    listenEvent('drag-drop', (payload) => {
      const event = payload as DragDropPayload;
      if (event.type === 'enter' || event.type === 'over') hover(true);
      else if (event.type === 'leave') hover(false);
      else if (event.type === 'drop') {
        hover(false);
        if (event.paths && event.paths.length > 0) drop(event.paths);
      }
    }),
  listenForUpdates: (handler: (status: UpdateStatus) => void) =>
    listenEvent('update-status', (payload) => handler(payload as UpdateStatus)),
  listenVideoComparisonProgress: (handler: (payload: JsonValue) => void) =>
    listenEvent('video-comparison-progress', (payload) => handler(payload as JsonValue)),
};

export type Api = typeof api;
