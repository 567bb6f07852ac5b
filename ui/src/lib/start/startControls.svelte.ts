// Turns the inspector's plan into work: start, add to the queue, download the plan's missing
// models and then start, and cancel. The readiness rules are the pure ones of startReadiness.
import { tick } from 'svelte';
import { api, errorText, isCancelledDownload } from '../api';
import type { AppState } from '../appState.svelte';
import type { Inspector } from '../enhance/enhanceState.svelte';
import type { MediaItem } from '../types';
import { otherPresetOffer, stageModel, type DownloadableModel } from '../enhance/modelPlan';
import { exportNeedsFfmpeg } from '../mediaAbilities';
import {
  outputSizeText,
  readiness,
  readySummaryShown,
  readySummaryText,
  scopeMessage,
  startBatchInput,
  startRefusal,
  startControl,
  type Readiness,
  type StartControl,
} from './startReadiness';

export const FFMPEG_EXPORT_TITLE = 'H.264 and HEVC export needs FFmpeg';
// Shown only while the FFmpeg notice itself is not part of the build.
export const FFMPEG_EXPORT_HINT =
  'Nothing on this computer can write this codec. Install FFmpeg and choose it under Advanced, or pick another video codec.';

export const CANCEL_DOWNLOAD_TRIES = 30;
export const CANCEL_DOWNLOAD_RETRY_MS = 100;

export class StartControls {
  readonly app: AppState;
  readonly inspector: Inspector;
  stageDownloadsRunning = $state(false);
  stageCancelRequested = $state(false);
  private downloadingStageId = '';
  private readonly wait: (ms: number) => Promise<void>;
  private readonly editState: { ready: boolean; blocked: boolean; message?: string };
  readonly ready: Readiness;
  readonly control: StartControl;
  readonly scopeMessage: string;
  /** Why the native start action cannot start now (its "Cannot start yet" message). */
  readonly startRefusal: string;
  readonly outputSize: string;
  readonly readySummary: string;

  constructor(app: AppState, inspector: Inspector, wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))) {
    this.app = app;
    this.inspector = inspector;
    this.wait = wait;
    this.editState = $derived(this.app.extensions.editReadiness?.() ?? { ready: false, blocked: true });
    this.ready = $derived(this.readinessFor());
    this.control = $derived(
      startControl(this.app.snapshot, this.ready, this.inspector.stages, {
        cancelInProgress: this.app.cancelInProgress,
        stageDownloadsRunning: this.stageDownloadsRunning,
        stageCancelRequested: this.stageCancelRequested,
      }),
    );
    this.scopeMessage = $derived(scopeMessage(this.app.snapshot, this.app.selectedMedia, this.ready.targets));
    this.startRefusal = $derived(
      startRefusal(this.app.snapshot, this.ready.targets, {
        stages: this.inspector.stages,
        offer: otherPresetOffer(this.app.snapshot, this.app.snapshot.settings, this.inspector.quality),
        editBlockingMessage: this.editState.message ?? '',
        scope: this.scopeMessage,
      }),
    );
    this.outputSize = $derived(
      outputSizeText(this.app.snapshot.settings, this.app.selectedMedia, this.app.extensions.editOutputSize?.() ?? null),
    );
    this.readySummary = $derived.by(() => {
      const selected = this.app.selectedMedia;
      const shown = readySummaryShown(
        this.app.snapshot,
        selected,
        this.app.activeMediaId,
        this.app.booting,
        this.stageDownloadsRunning,
        this.ready,
      );
      if (!shown || !selected) return '';
      return readySummaryText(this.app.snapshot, selected, this.outputSize, this.app.extensions.editDeviceName?.() ?? null);
    });
  }

  /** The Start button's readiness, for the given media instead of the current targets when named. */
  readinessFor = (targets?: MediaItem[]): Readiness =>
    readiness(
      this.app.snapshot,
      this.app.selectedMedia,
      this.inspector.stages,
      {
        startingJob: this.app.startingJob,
        jobEndUnseen: this.app.jobEndUnseen,
        cancelInProgress: this.app.cancelInProgress,
        stageDownloadsRunning: this.stageDownloadsRunning,
        editReady: this.editState.ready,
        editBlocked: this.editState.blocked,
      },
      targets,
    );

  /** Starts the current targets, or exactly the named media; both pass the Start button's checks. */
  startProcessing = async (ids?: string[]): Promise<void> => {
    const app = this.app;
    const settings = app.snapshot.settings;
    if (!app.selectedMedia || !settings.task) return;
    if (ids) {
      // A start racing another one (or a removed item) is skipped, not sent to be refused.
      const items = app.snapshot.media.filter((item) => ids.includes(item.id));
      if (items.length !== ids.length || !this.readinessFor(items).canStart) return;
    } else if (!this.ready.canStart) return;
    if (settings.task === 'edit') {
      await app.extensions.startEditJob?.();
      return;
    }
    const mediaIds = ids ?? this.ready.targets.map((item) => item.id);
    if (mediaIds.length === 0) return;
    if (exportNeedsFfmpeg(settings, app.snapshot.capabilities)) {
      const notice = app.extensions.openFfmpegNotice;
      if (notice) notice('export', []);
      else app.showDialog(FFMPEG_EXPORT_TITLE, FFMPEG_EXPORT_HINT);
      return;
    }
    const input = startBatchInput(app.snapshot, mediaIds, ids !== undefined);
    app.startingJob = true;
    try {
      await api.startJobs(input);
      await app.reloadSnapshot();
    } catch (error) {
      app.showDialog('Could not start', errorText(error));
    } finally {
      app.startingJob = false;
    }
  };

  downloadThenStart = async (): Promise<void> => {
    if (!this.ready.canDownloadThenStart) return;
    const models = this.inspector.downloads.stages.map(stageModel);
    const finished = await this.downloadStages(models);
    if (!finished) return;
    await tick();
    if (this.ready.canStartNow) await this.startProcessing();
  };

  downloadStages = async (models: Array<DownloadableModel | null>): Promise<boolean> => {
    this.stageDownloadsRunning = true;
    this.stageCancelRequested = false;
    try {
      for (const model of models) {
        if (this.stageCancelRequested) return false;
        if (!model || model.installed || model.automated_download_allowed !== true) continue;
        this.downloadingStageId = model.model_id;
        await api.downloadModel(model.model_id, false);
      }
      await this.app.reloadSnapshot();
      return !this.stageCancelRequested;
    } catch (error) {
      if (!this.stageCancelRequested && !isCancelledDownload(error)) this.app.showDialog('Download failed', errorText(error));
      else await this.app.reloadSnapshot();
      return false;
    } finally {
      this.stageDownloadsRunning = false;
      this.downloadingStageId = '';
    }
  };

  cancelStageDownloads = async (): Promise<void> => {
    this.stageCancelRequested = true;
    for (let attempt = 0; attempt < CANCEL_DOWNLOAD_TRIES && this.stageDownloadsRunning; attempt += 1) {
      const id = this.app.snapshot.runtime.download_model_id || this.downloadingStageId;
      if (id) {
        try {
          await api.cancelDownload(id);
          return;
        } catch {
          // The download may not have registered yet; try again shortly.
        }
      }
      await this.wait(CANCEL_DOWNLOAD_RETRY_MS);
    }
  };

  cancelQueue = async (): Promise<void> => {
    const app = this.app;
    if (app.cancelInProgress) return;
    app.cancelRequested = true;
    app.router.discardPending();
    try {
      await api.cancelJobs();
      await app.reloadSnapshot();
    } catch (error) {
      app.showDialog('Could not cancel', errorText(error));
    } finally {
      app.cancelRequested = false;
    }
  };
}
