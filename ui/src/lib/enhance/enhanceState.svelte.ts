// The enhance inspector's page state and operations. Every choice is written into the settings at
// once through the root's settings writer; the inspector keeps only what the settings cannot hold:
// the image task to return to, the consent boxes and the model library's slot context.
import { api, errorText, isCancelledDownload } from '../api';
import type { AppState } from '../appState.svelte';
import { canPreserveHdr } from '../modelHelpers';
import { matchesTask } from '../start/startReadiness';
import { editModelChoice } from './editModels';
import type { CatalogModel, CatalogVideoModel, DeviceInfo, EditModel, UiSettings } from '../types';
import {
  deviceOf,
  downloadPlan,
  effectiveQuality,
  engineFeatures,
  faceCompanionOf,
  faceStageOn,
  planStages,
  preprocessModelOf,
  presetPicks,
  primaryFix,
  selectedTaskModel,
  selectedVideoModel,
  seedvr2Message,
  usesTemporalVideo,
  type DownloadableModel,
  type DownloadPlan,
  type PlanStage,
  type PresetPicks,
} from './modelPlan';
import { presetPinKey } from './modelRanking';
import {
  customCheckpointChange,
  modelChoiceChange,
  qualityChange,
  taskChange,
  taskForMedia,
  toggledFixes,
} from './presetEngine';

export type LibrarySlot = 'primary' | 'edit' | 'browse' | 'fix';

export interface ModelLibraryContext {
  task: string;
  content: string;
  quality: string;
  slot: LibrarySlot;
  fix?: string;
}

export class Inspector {
  readonly app: AppState;
  lastImageTask = $state('upscale');
  termsAccepted = $state(false);
  faceRightsAccepted = $state(false);
  modelLibrary = $state.raw<ModelLibraryContext | null>(null);
  /** Models whose running download the user cancelled here; their end is not a failure. */
  private cancelledByUser = new Set<string>();
  readonly selectedModel: CatalogModel | null;
  readonly faceCompanion: CatalogModel | null;
  readonly preprocessModel: CatalogModel | null;
  readonly faceOn: boolean;
  readonly temporalVideo: boolean;
  readonly videoModel: CatalogVideoModel | null;
  readonly editModel: EditModel | null;
  readonly picks: PresetPicks;
  readonly quality: string;
  readonly stages: PlanStage[];
  readonly downloads: DownloadPlan;
  readonly device: DeviceInfo | null;
  readonly seedvr2: string;
  readonly faceAware: boolean;
  readonly canPreserveHdr: boolean;

  constructor(app: AppState) {
    this.app = app;
    this.selectedModel = $derived(selectedTaskModel(this.app.snapshot, this.app.snapshot.settings));
    this.faceCompanion = $derived(faceCompanionOf(this.app.snapshot, this.selectedModel));
    this.preprocessModel = $derived(preprocessModelOf(this.app.snapshot, this.app.snapshot.settings));
    this.faceOn = $derived(faceStageOn(this.app.snapshot, this.app.snapshot.settings));
    this.temporalVideo = $derived(usesTemporalVideo(this.app.snapshot.settings));
    this.videoModel = $derived(selectedVideoModel(this.app.snapshot, this.app.snapshot.settings));
    this.editModel = $derived(
      this.app.snapshot.edit.models.find((m) => m.model_id === this.app.snapshot.settings.edit_model_id) ?? null,
    );
    this.picks = $derived(presetPicks(this.app.snapshot, this.app.snapshot.settings));
    this.quality = $derived(effectiveQuality(this.app.snapshot, this.app.snapshot.settings, this.picks));
    this.stages = $derived(
      planStages(this.app.snapshot, this.app.snapshot.settings, {
        faceCompanion: this.faceCompanion,
        faceStageOn: this.faceOn,
        temporalVideo: this.temporalVideo,
        videoModel: this.videoModel,
        editModel: this.editModel,
      }),
    );
    this.downloads = $derived(downloadPlan(this.stages));
    this.device = $derived(deviceOf(this.app.snapshot, this.app.snapshot.settings));
    this.seedvr2 = $derived(seedvr2Message(this.app.snapshot, this.app.snapshot.settings));
    this.faceAware = $derived(engineFeatures(this.app.snapshot).includes('face_aware'));
    this.canPreserveHdr = $derived(canPreserveHdr(this.app.snapshot, this.app.snapshot.settings));
  }

  get settings(): UiSettings {
    return this.app.snapshot.settings;
  }

  clearConsent(): void {
    this.termsAccepted = false;
    this.faceRightsAccepted = false;
  }

  // ---- task

  chooseTask = (task: string): void => {
    const selected = this.app.selectedMedia;
    if (selected && !matchesTask(selected, task)) return;
    if (task !== 'video') this.lastImageTask = task;
    if (task === 'edit') {
      this.app.updateSettings({ task: 'edit', enable_face_model: false });
      this.clearConsent();
      this.app.extensions.ensureEditModelFits?.();
      return;
    }
    const { change, applyQuality } = taskChange(this.app.snapshot, this.settings, task, this.quality);
    this.app.updateSettings(change);
    this.clearConsent();
    if (applyQuality) this.applyQuality(applyQuality, true);
  };

  rememberImageTask = (task: string): void => {
    this.lastImageTask = task;
  };

  syncTaskToMedia = (): void => {
    const selected = this.app.selectedMedia;
    const next = taskForMedia(this.settings.task, selected?.kind ?? null, this.lastImageTask);
    if (!next) return;
    if (next.rememberImageTask) this.lastImageTask = next.rememberImageTask;
    this.chooseTask(next.task);
  };

  ensureModelChosen = (): void => {
    const settings = this.settings;
    if (settings.task === 'edit') {
      this.app.extensions.ensureEditModelFits?.();
      return;
    }
    if (settings.selected_model_id === '') this.applyQuality({ quality: settings.quality || 'quick' }, true);
  };

  // ---- presets

  applyPreset = (quality: 'quick' | 'best'): void => {
    const task = this.settings.task;
    if (!task || task === 'edit') {
      this.app.showDialog('Choose a task', 'Select Upscale or Restore before applying a preset.');
      return;
    }
    this.applyQuality({ quality }, false);
  };

  applyQuality = (changes: Partial<UiSettings>, keepVideoEngine: boolean): void => {
    const change = qualityChange(this.app.snapshot, this.settings, changes, keepVideoEngine);
    if (!change) return;
    this.app.updateSettings(change);
    this.clearConsent();
  };

  setContent = (content: string): void => {
    if (content === this.settings.content) return;
    this.applyQuality({ content, quality: this.quality }, false);
  };

  toggleFix = (fix: string): void => {
    const fixes = toggledFixes(this.settings.fixes, fix, this.faceCompanion !== null);
    if (!fixes) return;
    this.applyQuality({ fixes, quality: this.quality }, false);
  };

  // ---- models

  chooseModel = (modelId: string): void => {
    this.app.updateSettings(modelChoiceChange(this.app.snapshot, this.settings, modelId));
    this.clearConsent();
  };

  useForJob = (model: CatalogModel): void => {
    this.chooseModel(model.model_id);
    this.modelLibrary = null;
  };

  pin = (model: CatalogModel, quality: string): void => {
    const settings = this.settings;
    if (!settings.task) return;
    const key = presetPinKey(settings.task, settings.content, quality);
    this.applyQuality({ preset_pins: { ...settings.preset_pins, [key]: model.model_id }, quality }, false);
    this.modelLibrary = null;
  };

  chooseCustom = async (): Promise<void> => {
    const path = await api.chooseCustomModel();
    if (!path) return;
    this.app.updateSettings(customCheckpointChange(path));
    this.modelLibrary = null;
    this.clearConsent();
  };

  chooseVideoEngine = (id: string): void => {
    this.app.updateSettings({ selected_video_model_id: id, enable_face_model: false });
    this.clearConsent();
  };

  openModelLibrary = (slot: LibrarySlot): void => {
    const settings = this.settings;
    const fix = (slot === 'fix' && primaryFix(settings.fixes)) || undefined;
    this.modelLibrary = { task: settings.task, content: settings.content, quality: this.quality, slot, fix };
  };

  /** The library's "Use for this job" on an edit model: the earlier model's step count and consent do not carry over. */
  useEditModel = (model: EditModel): void => {
    this.app.updateSettings(editModelChoice(model));
    this.termsAccepted = false;
    this.modelLibrary = null;
  };

  remove = async (model: CatalogModel | EditModel): Promise<void> => {
    try {
      await api.removeModel(model.model_id);
      await this.app.reloadSnapshot();
    } catch (error) {
      this.app.showDialog('Could not remove the model', errorText(error));
    }
  };

  downloadOrImportModel = async (model: DownloadableModel | null, accepted: boolean): Promise<void> => {
    if (!model) return;
    const id = model.model_id;
    if (this.app.snapshot.runtime.download_model_id === id) {
      this.cancelledByUser.add(id);
      await api.cancelDownload(id).catch(() => undefined);
      return;
    }
    if (model.terms_acceptance_required === true && !accepted) {
      this.app.showDialog('Review the model terms', 'Confirm the model-specific license before downloading.');
      return;
    }
    const automated = model.automated_download_allowed === true;
    this.cancelledByUser.delete(id);
    try {
      if (automated) {
        await api.downloadModel(id, accepted);
      } else {
        const path = await api.chooseCustomModel();
        if (!path) return;
        await api.importCatalogModel(id, path, accepted);
      }
      await this.app.reloadSnapshot();
    } catch (error) {
      // A cancelled download (here, from the plan or at exit) is a quiet stop, not a failure.
      if (automated && (this.cancelledByUser.has(id) || isCancelledDownload(error))) await this.app.reloadSnapshot();
      else this.app.showDialog(automated ? 'Download failed' : 'Import failed', errorText(error));
    } finally {
      this.cancelledByUser.delete(id);
    }
  };

  /** Licence and source pages: edit models through their own links, catalog models otherwise. */
  openLicense = (modelId: string): Promise<void> => this.openModelLink(modelId, 'license');
  openSource = (modelId: string): Promise<void> => this.openModelLink(modelId, 'source');

  private async openModelLink(modelId: string, link: 'license' | 'source'): Promise<void> {
    try {
      if (this.app.snapshot.edit.models.some((m) => m.model_id === modelId)) await api.openEditLink(modelId, link);
      else if (link === 'license') await api.openModelLicense(modelId);
      else await api.openModelSource(modelId);
    } catch (error) {
      this.app.showDialog('Could not open the link', errorText(error));
    }
  }

  // ---- plan details

  setPickleConsent = (allowed: boolean): void => this.app.updateSettings({ allow_unsafe_pickle_model: allowed });
  setFaceFidelity = (value: number): void => this.app.updateSettings({ face_fidelity: value });
  setTargetResolution = (value: number): void => this.app.updateSettings({ video_target_resolution: value });

  setHdrMode = (mode: string): void => {
    if (mode === 'preserve') this.app.updateSettings({ video_hdr_mode: 'preserve', precision: 'fp32', deflicker: false });
    else this.app.updateSettings({ video_hdr_mode: 'tone_map' });
  };

}
