// Files handed to the window from a command line: drained from the native queue, added, selected,
// given their preset or recipe, and, when asked, started together once requests stop arriving.
import { tick } from 'svelte';
import { api, errorText, isDesktopShell } from '../api';
import type { AppState } from '../appState.svelte';
import type { Readiness } from '../start/startReadiness';
import type { LaunchIntent, MediaItem, UiSettings } from '../types';
import {
  MIXED_REQUEST,
  NOTHING_TO_START,
  autoStartStep,
  findRecipeByName,
  launchTargets,
  mixesKinds,
  recipeNotFound,
  type Refusal,
} from './launchPlan';

/** Requests that arrive closer together than this start as one batch. */
export const GATHER_MS = 300;

export const DRAIN_FAILED_TITLE = 'Could not open requested media';

/** What the request handler uses of the inspector and the start controls. */
export interface LaunchHost {
  applyPreset(quality: 'quick' | 'best'): void;
  readinessFor(items: MediaItem[]): Readiness;
  startProcessing(ids: string[]): Promise<void>;
  /**
   * Whether a dialog, a sheet or a native chooser is open: a start then waits until it closes, as
   * the menu's does (started under the chooser, the queue would refuse the files the user picks).
   */
  dialogOpen(): boolean;
}

export class LaunchRequests {
  private readonly app: AppState;
  private readonly host: LaunchHost;
  private draining = false;
  private gathering: string[] = [];
  private gatherTimer: ReturnType<typeof setTimeout> | null = null;
  private pending: string[] = [];
  /** Failures that did not end their request (a refused settings save), reported with the rest. */
  private notes: string[] = [];

  constructor(app: AppState, host: LaunchHost) {
    this.app = app;
    this.host = host;
  }

  drainLaunchIntents = async (): Promise<void> => {
    if (!isDesktopShell() || this.draining) return;
    this.draining = true;
    const failures: string[] = [];
    try {
      for (;;) {
        let intents: LaunchIntent[];
        try {
          intents = (await api.takeLaunchIntents()) ?? [];
        } catch (error) {
          failures.push(errorText(error));
          break;
        }
        if (intents.length === 0) break;
        // One failing request must not cost the ones behind it.
        for (const intent of intents) {
          try {
            await this.applyLaunchIntent(intent);
          } catch (error) {
            failures.push(errorText(error));
          }
          failures.push(...this.notes.splice(0));
        }
      }
    } finally {
      this.draining = false;
    }
    if (failures.length > 0) this.app.showDialog(DRAIN_FAILED_TITLE, failures.join('\n'));
  };

  applyLaunchIntent = async (intent: LaunchIntent): Promise<void> => {
    const app = this.app;
    const known = new Set(app.snapshot.media.map((item) => item.id));
    if (intent.files.length > 0) {
      await api.addMedia(intent.files, false);
      app.activePane = 'preview';
      await app.reloadSnapshot();
    }
    const added = app.snapshot.media.filter((item) => !known.has(item.id));
    if (added.length > 0) {
      await api.selectMedia(added[0].id);
      await app.reloadSnapshot();
    }
    app.extensions.syncTaskToMedia?.();
    await tick();

    const chosen = app.snapshot.settings;
    if (intent.preset) this.host.applyPreset(intent.preset);
    if (intent.recipe !== null) {
      const recipe = findRecipeByName(app.snapshot.recipes, intent.recipe);
      if (!recipe) {
        this.refuse(recipeNotFound(intent.recipe));
        this.resetAutoStart();
        return;
      }
      app.extensions.applyRecipe?.(recipe);
    }
    await this.saveChangedSettings(chosen);
    if (!intent.auto_start) return;

    const targets = launchTargets(app.snapshot, added, app.selectedMedia);
    if (targets.length === 0) return this.refuse(NOTHING_TO_START);
    if (mixesKinds(targets)) return this.refuse(MIXED_REQUEST);
    if (targets.length > 1) {
      const before = app.snapshot.settings;
      app.updateSettings({ batch_mode: true });
      await tick();
      await this.saveChangedSettings(before);
    }
    for (const target of targets) {
      if (!this.gathering.includes(target.id)) this.gathering.push(target.id);
    }
    if (this.gathering.length > 1 && !app.snapshot.settings.batch_mode) app.updateSettings({ batch_mode: true });
    this.restartGatherTimer();
  };

  tryAutoStart = async (): Promise<void> => {
    await tick();
    const app = this.app;
    const step = autoStartStep(app.snapshot, this.pending, app.extensions.ffmpegNoticeOpen?.() ?? false);
    if (step.kind === 'idle' || step.kind === 'wait') return;
    if (step.kind === 'refuse') {
      this.pending = [];
      if (step.refusal) this.refuse(step.refusal);
      return;
    }
    // Waits for the engine, the models, the end of running work and the close of an open dialog
    // or chooser; every reload and every closing dialog or chooser tries again.
    if (this.host.dialogOpen() || !this.host.readinessFor(step.items).canStartNow) return;
    this.pending = [];
    await this.host.startProcessing(step.items.map((item) => item.id));
  };

  resetAutoStart = (): void => {
    this.gathering = [];
    this.pending = [];
    this.stopGatherTimer();
  };

  /** Stops the gathering timer when the page goes away. */
  dispose(): void {
    this.stopGatherTimer();
  }

  private restartGatherTimer(): void {
    this.stopGatherTimer();
    this.gatherTimer = setTimeout(() => {
      this.gatherTimer = null;
      this.pending = this.gathering;
      this.gathering = [];
      void this.tryAutoStart();
    }, GATHER_MS);
  }

  private stopGatherTimer(): void {
    if (this.gatherTimer !== null) clearTimeout(this.gatherTimer);
    this.gatherTimer = null;
  }

  private refuse(refusal: Refusal): void {
    this.app.showDialog(refusal.title, refusal.message);
  }

  /**
   * Persists what a preset, recipe or batch switch changed. Nothing changed or locked settings
   * send nothing; a refused save is reported with the drain's failures and the request goes on.
   */
  private async saveChangedSettings(before: UiSettings): Promise<void> {
    const app = this.app;
    if (app.snapshot.settings === before || app.settingsLocked) return;
    try {
      await api.saveSettings(app.snapshot.settings);
    } catch (error) {
      this.notes.push(errorText(error));
    }
  }
}
