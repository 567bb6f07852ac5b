// The edit task's page state and operations: the prompt, the runtime chosen here, the device and
// model the edit uses, why it cannot start, and the start itself.
import { api, errorText } from '../api';
import type { AppState } from '../appState.svelte';
import type { DeviceInfo, EditModel } from '../types';
import {
  editBlockingMessage,
  editDevice,
  editModelChoice,
  editModelFit,
  editOutputSize,
  editReady,
  effectiveEditDimension,
  fittingEditModelChange,
  maxEditDimension,
  type EditFit,
} from './editModels';
import type { Inspector } from './enhanceState.svelte';
import { engineFeatures } from './modelPlan';

export class EditTask {
  readonly app: AppState;
  readonly inspector: Inspector;
  prompt = $state('');
  runtimeChoice = $state('');
  readonly device: DeviceInfo | null;
  readonly model: EditModel | null;
  readonly fit: EditFit;
  readonly allowedDimension: number;
  readonly dimension: number;
  readonly runtimePath: string;
  readonly engineCanEdit: boolean;
  readonly blockingMessage: string;
  readonly ready: boolean;

  constructor(app: AppState, inspector: Inspector) {
    this.app = app;
    this.inspector = inspector;
    this.device = $derived(editDevice(this.app.snapshot.capabilities, this.app.snapshot.settings));
    this.model = $derived(this.inspector.editModel);
    this.fit = $derived(this.model ? editModelFit(this.model, this.app.snapshot.capabilities, this.device) : 'unknown');
    this.allowedDimension = $derived(maxEditDimension(this.app.snapshot.capabilities, this.device));
    this.dimension = $derived(effectiveEditDimension(this.app.snapshot.settings, this.allowedDimension));
    this.runtimePath = $derived(this.runtimeChoice || this.app.snapshot.edit.runtime_path);
    this.engineCanEdit = $derived(engineFeatures(this.app.snapshot).includes('image_edit'));
    this.blockingMessage = $derived(
      this.app.snapshot.settings.task === 'edit'
        ? editBlockingMessage({
            capabilities: this.app.snapshot.capabilities,
            device: this.device,
            engineCanEdit: this.engineCanEdit,
            runtimePath: this.runtimePath,
            model: this.model,
            models: this.app.snapshot.edit.models,
          })
        : '',
    );
    this.ready = $derived(
      editReady({
        blockingMessage: this.blockingMessage,
        model: this.model,
        prompt: this.prompt,
        termsAccepted: this.inspector.termsAccepted,
      }),
    );
  }

  /** The hooks the start controls and the task switch call. */
  extensions() {
    return {
      ensureEditModelFits: this.ensureEditModelFits,
      editReadiness: () => ({ ready: this.ready, blocked: this.blockingMessage !== '', message: this.blockingMessage }),
      editOutputSize: this.outputSize,
      editDeviceName: () => this.device?.name ?? null,
      startEditJob: this.startEditJob,
    };
  }

  outputSize = (): { width: number; height: number } | null => {
    const selected = this.app.selectedMedia;
    if (!selected || selected.width <= 0 || selected.height <= 0) return null;
    return editOutputSize(selected.width, selected.height, this.dimension);
  };

  ensureEditModelFits = (): void => {
    const snapshot = this.app.snapshot;
    const change = fittingEditModelChange(snapshot.edit.models, snapshot.capabilities, this.device, this.model);
    if (change) this.app.updateSettings(editModelChoice(change));
  };

  chooseRuntime = async (): Promise<void> => {
    const path = await api.chooseEditRuntime();
    if (path) this.runtimeChoice = path;
  };

  startEditJob = async (): Promise<void> => {
    const app = this.app;
    const selected = app.selectedMedia;
    const model = this.model;
    const device = this.device;
    if (!selected || !model || !device) return;
    const settings = app.snapshot.settings;
    app.startingJob = true;
    try {
      await api.startEdit({
        media_id: selected.id,
        model_id: model.model_id,
        prompt: this.prompt.trim(),
        runtime_path: this.runtimePath,
        device: device.id,
        max_dimension: this.dimension,
        steps: settings.edit_steps || model.default_steps,
        seed: settings.edit_seed,
        accepted_terms: this.inspector.termsAccepted,
        output_directory: settings.output_directory,
      });
      app.activePane = 'preview';
      await app.reloadSnapshot();
    } catch (error) {
      app.showDialog('Could not start the edit', errorText(error));
    } finally {
      app.startingJob = false;
    }
  };
}
