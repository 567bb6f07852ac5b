// The root state of the page: the copy of the native snapshot plus the page's own state, and the
// operations that other interface areas use to change it (reload, settings writer, media actions,
// message dialog). The native side owns all state; the page changes it only through commands.
import { tick } from 'svelte';
import { api, errorText, isDesktopShell, whileChooserOpen, type Unsubscribe } from './api';
import { canPreserveHdr } from './modelHelpers';
import { defaultBenchmarkDevice } from './performance/benchmark';
import { previewSnapshot } from './previewSnapshot';
import { mergeSettings } from './settingsWriter';
import { answerIsBehind, mergeReloadedSnapshot, SettledLog } from './snapshotMerge';
import { nextTask, RefreshScheduler } from './snapshotRefresh';
import { WorkerMessageRouter, type PreviewHooks } from './workerMessages.svelte';
import type {
  AppSnapshot,
  IntegrationStatus,
  JobRecord,
  JsonObject,
  MediaItem,
  Recipe,
  RuntimeStatus,
  UiSettings,
} from './types';

export type Pane = 'media' | 'preview' | 'enhance';
export type DialogKind = 'message' | 'performance' | 'integrations';
/** The page's larger dialogs and sheets; at most one is open at a time. */
export type SheetKind = 'performance' | 'updates' | 'integrations' | 'advanced';

export interface MessageDialog {
  title: string;
  message: string;
  kind: DialogKind;
}


/**
 * Handlers that other interface areas plug into the root state. Each is optional: the root
 * skips the step of an area that is not part of this build.
 */
export interface AppExtensions {
  syncTaskToMedia?(): void;
  ensureModelChosen?(): void;
  rememberImageTask?(task: string): void;
  // The edit prompt area: its model choice, readiness, output size, device and start.
  ensureEditModelFits?(): void;
  editReadiness?(): { ready: boolean; blocked: boolean; message: string };
  editOutputSize?(): { width: number; height: number } | null;
  editDeviceName?(): string | null;
  startEditJob?(): Promise<void>;
  // Set once the model library sheet is part of the page; until then "Change…" is not offered.
  modelLibraryMounted?: boolean;
  // The FFmpeg notice, opened when an export needs FFmpeg.
  openFfmpegNotice?(context: 'open' | 'export', paths: string[]): void;
  // A failed probe that may need the FFmpeg notice.
  offerFfmpegNotice?(data: JsonObject): void;
  // Recipes: applies a saved recipe to the settings (refusing one of the other media kind).
  applyRecipe?(recipe: Recipe): void;
  // Whether the FFmpeg notice is showing; it then explains a probe failure itself.
  ffmpegNoticeOpen?(): boolean;
  tryAutoStart?(): void;
  handleMenuAction?(id: string): void;
  drainLaunchIntents?(): Promise<void>;
  startUpdates?(): Promise<Unsubscribe>;
  cleanup?(): void;
}

export const PERFORMANCE_DIALOG_TITLE = 'Performance & Diagnostics';
export const PERFORMANCE_DIALOG_MESSAGE =
  'Live values come from the isolated inference worker. Temperature is shown only when a supported backend reports it.';

export const DESKTOP_RUNTIME_HINT =
  'Start the page inside the Quellora desktop shell (make run) to choose local media.';

export class AppState {
  snapshot = $state.raw<AppSnapshot>(previewSnapshot());
  booting = $state(true);
  activePane = $state<Pane>('preview');
  messageDialog = $state<MessageDialog>({ title: '', message: '', kind: 'message' });
  diagnosticsText = $state('');
  /** The integration status the integrations dialog shows; held only while that dialog is open. */
  integrationStatus = $state.raw<IntegrationStatus | null>(null);
  dropHover = $state(false);
  /** The open sheet, if any: toolbar buttons and native menu items open them by kind. */
  openSheet = $state<SheetKind | null>(null);
  /** Whether the update dialog is shown; only the dialog's own close button clears it. */
  updateDialogOpen = $state(false);
  /** The device of the next benchmark run; empty until the performance dialog first opens. */
  benchmarkDevice = $state('');
  startingJob = $state(false);
  /** A job's end was heard that no snapshot shows yet: the run may go on, or have ended, unseen. */
  jobEndUnseen = $state(false);
  cancelRequested = $state(false);

  readonly router: WorkerMessageRouter;
  extensions: AppExtensions = {};
  /** The preview pane's hooks, once the pane is mounted. */
  preview: PreviewHooks | undefined = undefined;

  // The snapshot's parts, each its own signal: the reducer and the reload keep the parts that did
  // not change, so state derived from the library is not recomputed for a progress message.
  media = $derived<MediaItem[]>(this.snapshot.media);
  jobs = $derived<JobRecord[]>(this.snapshot.jobs);
  runtime = $derived<RuntimeStatus>(this.snapshot.runtime);
  activeJobId = $derived(this.runtime.active_job_id);

  settingsLocked = $derived(this.startingJob || this.activeJobId !== '');
  cancelInProgress = $derived.by(() => {
    if (this.cancelRequested || this.runtime.status_title === 'Cancelling') return true;
    const activeId = this.activeJobId;
    const active = this.jobs.find((job) => job.id === activeId);
    return active?.status === 'cancelling';
  });
  selectedMedia = $derived<MediaItem | null>(this.media.find((item) => item.selected) ?? this.media[0] ?? null);
  activeMediaId = $derived.by<string | null>(() => {
    const activeId = this.activeJobId;
    return this.jobs.find((job) => job.id === activeId)?.media_id ?? null;
  });

  private unmounted = false;
  private unsubscribers: Unsubscribe[] = [];
  private readonly refresh = new RefreshScheduler(() => this.fetchSnapshot());
  /** Counts local settings edits, so a reload asked before one cannot undo it. */
  private settingsEdits = 0;
  /** What events settled, so a reload asked before them cannot undo it. */
  private readonly settled = new SettledLog();
  /**
   * Native changes heard of (a "state-changed", a job's end the page could not place), and how many
   * of them the snapshot's runtime and job list show: while some are not shown, the list may miss
   * jobs or ends, and the page does not end a run on its own.
   */
  private changesHeard = 0;
  private changesShown = 0;
  /** The count of changes heard at the newest job end left to a snapshot. */
  private jobEndHeardAt = 0;

  constructor() {
    const state = this;
    this.router = new WorkerMessageRouter({
      getSnapshot: () => this.snapshot,
      setSnapshot: (snapshot) => (this.snapshot = snapshot),
      cancelInProgress: () => this.cancelInProgress,
      activeMediaId: () => this.activeMediaId,
      selectedMedia: () => this.selectedMedia,
      scheduleRefresh: () => this.scheduleRefresh(),
      listCurrent: () => this.changesShown === this.changesHeard,
      jobEndWaits: () => {
        this.changesHeard += 1;
        this.jobEndHeardAt = this.changesHeard;
        this.jobEndUnseen = true;
        void this.reloadSnapshot();
      },
      applied: (before, message) => {
        const settled = this.settled.note(before, message);
        // Only a run's end hurries the next reload (the status bar, the queue and the start
        // controls follow it); probe outcomes and download ends, which a folder's probing sends
        // by the thousand, keep the spacing: the merge holds them until the next reload.
        if (settled.some((s) => s.kind === 'run-ended')) this.refresh.newerEventApplied();
      },
      offerFfmpegNotice: (data) => this.extensions.offerFfmpegNotice?.(data),
      get preview() {
        return state.preview;
      },
    });
  }

  get settings(): UiSettings {
    return this.snapshot.settings;
  }

  // ---- start-up and teardown

  async start(): Promise<void> {
    const ext = this.extensions;
    try {
      const snapshot = await api.bootstrap();
      if (this.unmounted) return;
      this.snapshot = snapshot;
      await tick();
      if (this.unmounted) return;
      ext.syncTaskToMedia?.();
      ext.ensureModelChosen?.();
      const settings = this.snapshot.settings;
      if (settings.task === 'video' && settings.video_hdr_mode === 'preserve' && !canPreserveHdr(this.snapshot, settings)) {
        this.updateSettings({ video_hdr_mode: 'tone_map' });
      }

      const subscriptions: Array<() => Promise<Unsubscribe>> = [
        () => api.listenForWorker((message) => this.router.handleWorkerMessage(message)),
        () =>
          api.listenForStateChange(() => {
            this.changesHeard += 1;
            this.scheduleRefresh();
          }),
      ];
      const menu = ext.handleMenuAction;
      if (menu) subscriptions.push(() => api.listenForNativeMenu((id) => menu(id)));
      const drain = ext.drainLaunchIntents;
      if (drain) subscriptions.push(() => api.listenForLaunchIntent(() => void drain()));
      if (ext.startUpdates) subscriptions.push(ext.startUpdates);
      subscriptions.push(() =>
        api.listenForFileDrops(
          (hover) => (this.dropHover = hover),
          (paths) => void this.addDroppedFiles(paths),
        ),
      );
      for (const subscribe of subscriptions) {
        const unsubscribe = await subscribe();
        if (this.unmounted) {
          unsubscribe();
          return;
        }
        this.unsubscribers.push(unsubscribe);
      }
      if (drain && !this.unmounted) await drain();
    } catch (error) {
      if (!this.unmounted) this.showDialog('Could not start Quellora', errorText(error));
    } finally {
      this.booting = false;
    }
  }

  destroy(): void {
    this.unmounted = true;
    this.refresh.cancel();
    this.router.discardPending();
    this.extensions.cleanup?.();
    for (const unsubscribe of this.unsubscribers.splice(0)) unsubscribe();
  }

  // ---- snapshot refresh

  /** Fetches the native state now, or right after a reload already in flight. */
  reloadSnapshot(): Promise<void> {
    if (!isDesktopShell()) return Promise.resolve();
    return this.refresh.run();
  }

  /** The debounced reload that events ask for. */
  scheduleRefresh(): void {
    this.refresh.schedule();
  }

  private async fetchSnapshot(): Promise<void> {
    if (this.unmounted || !isDesktopShell()) return;
    const edits = this.settingsEdits;
    const events = this.settled.mark();
    const heard = this.changesHeard;
    let fresh: AppSnapshot;
    try {
      fresh = await api.refreshSnapshot();
    } catch (error) {
      console.error('Could not refresh Quellora state', error);
      return;
    }
    if (this.unmounted) return;
    // Reading a large snapshot holds the page for a while; merging and rendering it wait for the
    // next turn, so input, timers and other answers get in between the two.
    await nextTask();
    if (this.unmounted) return;
    const newer = this.settled.since(events);
    const merged = mergeReloadedSnapshot(this.snapshot, fresh, newer);
    // An answer whose runtime the page kept its own over shows none of the changes.
    if (!answerIsBehind(fresh, newer)) {
      this.changesShown = Math.max(this.changesShown, heard);
      if (this.changesShown >= this.jobEndHeardAt) this.jobEndUnseen = false;
    }
    // A snapshot asked before an edit's save may lack the edit: the page's own settings stay.
    this.snapshot = edits === this.settingsEdits ? merged : { ...merged, settings: this.snapshot.settings };
    this.extensions.ensureModelChosen?.();
    this.extensions.tryAutoStart?.();
  }

  // ---- settings

  updateSettings(partial: Partial<UiSettings>): void {
    if (this.settingsLocked) return;
    const merged = mergeSettings(this.snapshot, this.snapshot.settings, partial);
    this.setLocalSettings(merged);
    if (isDesktopShell()) {
      api.saveSettings(merged).catch((error) => this.showDialog('Could not save settings', errorText(error)));
    }
  }

  /** Puts settings into the page's copy before they are saved; a reload asked earlier keeps them. */
  setLocalSettings(settings: UiSettings): void {
    this.snapshot = { ...this.snapshot, settings };
    this.settingsEdits += 1;
  }

  setBatchMode(batch: boolean): void {
    if (this.snapshot.runtime.active_job_id !== '' || this.snapshot.settings.batch_mode === batch) return;
    this.updateSettings({ batch_mode: batch });
  }

  // ---- message dialog

  showDialog(title: string, message: string, kind: DialogKind = 'message'): void {
    this.messageDialog = { title, message, kind };
  }

  openPerformanceDialog(): void {
    if (this.benchmarkDevice === '') this.benchmarkDevice = defaultBenchmarkDevice(this.snapshot.capabilities.devices);
    this.showDialog(PERFORMANCE_DIALOG_TITLE, PERFORMANCE_DIALOG_MESSAGE, 'performance');
  }

  closeDialog(): void {
    this.messageDialog = { title: '', message: '', kind: 'message' };
    this.diagnosticsText = '';
    this.integrationStatus = null;
  }


  // ---- desktop integrations

  /** Fetches the integration status and shows it; a failure is the caller's to report. */
  async openIntegrationsDialog(): Promise<void> {
    const status = await api.integrationStatus();
    this.integrationStatus = status;
    this.showDialog('System Integrations', status.summary, 'integrations');
  }

  /**
   * Installs or removes the integrations; a refusal replaces the message and keeps the status.
   * Answers whether it succeeded.
   */
  async toggleIntegrations(install: boolean): Promise<boolean> {
    try {
      const status = await (install ? api.installIntegrations() : api.uninstallIntegrations());
      this.integrationStatus = status;
      this.messageDialog = { ...this.messageDialog, message: status.summary };
      return true;
    } catch (error) {
      this.messageDialog = { ...this.messageDialog, message: errorText(error) };
      return false;
    }
  }

  /** Runs an action and reports its failure in the message dialog under the action's title. */
  private async attempt(title: string, action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (error) {
      this.showDialog(title, errorText(error));
    }
  }

  // ---- media actions

  private async afterMediaAdded(): Promise<void> {
    this.activePane = 'preview';
    await this.reloadSnapshot();
    this.extensions.syncTaskToMedia?.();
  }

  async addDroppedFiles(paths: string[]): Promise<void> {
    try {
      await api.addMedia(paths, false);
    } catch (error) {
      this.showDialog('Could not add dropped files', errorText(error));
      return;
    }
    await this.afterMediaAdded();
  }

  /** The failure title is the caller's: the native menu reports under its own. */
  addFiles = async (replace: boolean, failureTitle = 'Could not add media'): Promise<void> => {
    if (!isDesktopShell()) {
      this.showDialog('Desktop runtime required', DESKTOP_RUNTIME_HINT);
      return;
    }
    // Held as the folder's pick is: the task the added files switch to is saved before a waiting
    // start goes.
    await this.attempt(failureTitle, () =>
      whileChooserOpen(async (work) => {
        const paths = await api.chooseMediaFiles(work);
        if (paths.length === 0) return;
        await api.addMedia(paths, replace);
        await this.afterMediaAdded();
      }),
    );
  };

  /**
   * The chooser counts as open until everything the pick does has been applied (its files added,
   * batch mode and its output folder saved, the library reloaded): a launch start waiting for it
   * would otherwise lock the queue and the folder's settings would be refused.
   */
  addFolder = async (failureTitle = 'Could not add the folder'): Promise<void> => {
    await this.attempt(failureTitle, () =>
      whileChooserOpen(async (work) => {
        const chosen = await api.chooseMediaFolder(work);
        if (!chosen || chosen.paths.length === 0) return;
        await api.addMedia(chosen.paths, false);
        await api.saveSettings({ ...this.snapshot.settings, batch_mode: true, output_directory: chosen.outputDirectory });
        await this.afterMediaAdded();
      }),
    );
  };

  selectQueueMedia = async (id: string): Promise<void> => {
    const task = this.snapshot.settings.task;
    if (task === 'upscale' || task === 'denoise') this.extensions.rememberImageTask?.(task);
    await this.attempt('Could not select media', async () => {
      await api.selectMedia(id);
      await this.reloadSnapshot();
      this.extensions.syncTaskToMedia?.();
      this.activePane = 'preview';
    });
  };

  removeMedia = async (id: string): Promise<void> => {
    await this.attempt('Could not remove media', async () => {
      await api.removeMedia(id);
      await this.reloadSnapshot();
    });
  };

  clearMedia = async (): Promise<void> => {
    await this.attempt('Could not clear media', async () => {
      await api.clearMedia();
      await this.reloadSnapshot();
    });
  };

  // ---- results

  revealResult = (path: string): Promise<void> =>
    this.attempt('Could not show the result', async () => void (await api.revealResult(path)));

  openResult = (path: string): Promise<void> =>
    this.attempt('Could not open the result', async () => void (await api.openResult(path)));
}
