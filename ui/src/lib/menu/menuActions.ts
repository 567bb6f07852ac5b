// What each item of the window's native menu does in the page. The native side only forwards the
// item's id; the two help items never arrive here.
import { api, errorText } from '../api';
import type { ComparisonView } from '../../components/preview/PreviewPane.svelte';
import type { AppState } from '../appState.svelte';

export const RECIPE_ITEM_PREFIX = 'preset.recipe.';
export const MENU_FAILED_TITLE = 'Native action failed';

/** The preview pane's view controls; absent while the pane is not mounted. */
export interface PreviewViewHooks {
  fitView(): void;
  actualSize(): void;
  setComparisonView(view: ComparisonView): void;
}

/** What the menu uses of the inspector, the start controls and the preview pane. */
export interface MenuHost {
  app: AppState;
  applyPreset(quality: 'quick' | 'best'): void;
  openModelLibrary(slot: 'browse'): void;
  start: {
    readonly ready: { canStartNow: boolean; canDownloadThenStart: boolean };
    readonly stageDownloadsRunning: boolean;
    /** Why nothing can start now, with the step that helps. */
    readonly startRefusal: string;
    startProcessing(): Promise<void>;
    downloadThenStart(): Promise<void>;
    cancelStageDownloads(): Promise<void>;
  };
  preview(): PreviewViewHooks | undefined;
  /** Whether a dialog or sheet is open over the page. */
  layerOpen(): boolean;
}

// While a dialog or sheet is open, the menu acts on nothing behind it: only Cancel Job (running
// work must stay stoppable) and Check for Updates (its dialog is painted above every other layer)
// do anything. The open layer keeps the focus.
const ALLOWED_UNDER_LAYER = new Set(['file.cancel', 'app.updates']);

type Action = (host: MenuHost) => unknown;

const compare =
  (view: ComparisonView): Action =>
  (host) =>
    host.preview()?.setComparisonView(view);

const ACTIONS = new Map<string, Action>(Object.entries({
  'file.add-media': ({ app }) => app.addFiles(false, MENU_FAILED_TITLE),
  'file.add-folder': ({ app }) => app.addFolder(MENU_FAILED_TITLE),
  'file.open-output': () => api.openOutputDirectory(),
  'file.clear': async ({ app }) => {
    await api.clearMedia();
    await app.reloadSnapshot();
  },
  'file.start': ({ app, start }) => {
    if (start.ready.canStartNow) return start.startProcessing();
    if (start.ready.canDownloadThenStart) return start.downloadThenStart();
    app.showDialog('Cannot start yet', start.startRefusal);
  },
  // The "state-changed" that follows a cancel brings the change; no reload here.
  'file.cancel': ({ start }) => (start.stageDownloadsRunning ? start.cancelStageDownloads() : api.cancelJobs()),
  'file.integrations': ({ app }) => app.openIntegrationsDialog(),
  'preset.quick': (host) => host.applyPreset('quick'),
  'preset.best': (host) => host.applyPreset('best'),
  'view.fit': (host) => host.preview()?.fitView(),
  'view.actual': (host) => host.preview()?.actualSize(),
  'view.compare-original': compare('original'),
  'view.compare-split': compare('split'),
  'view.compare-enhanced': compare('enhanced'),
  'view.refresh-hardware': async ({ app }) => {
    await api.refreshCapabilities();
    app.scheduleRefresh();
  },
  'view.performance': ({ app }) => app.openPerformanceDialog(),
  'view.models': (host) => host.openModelLibrary('browse'),
  'app.updates': ({ app }) => {
    app.updateDialogOpen = true;
  },
} satisfies Record<string, Action>));

/** The action of a menu id, or null for an id the page does not know. */
function actionFor(id: string, host: MenuHost): Action | null {
  if (id.startsWith(RECIPE_ITEM_PREFIX)) {
    const recipeId = id.slice(RECIPE_ITEM_PREFIX.length);
    const recipe = host.app.snapshot.recipes.find((r) => r.id === recipeId);
    return recipe ? ({ app }) => app.extensions.applyRecipe?.(recipe) : null;
  }
  return ACTIONS.get(id) ?? null;
}

/** Runs the menu item's action (unless a layer blocks it); a failure is shown under "Native action failed". */
export async function handleMenuAction(host: MenuHost, id: string): Promise<void> {
  if (host.layerOpen() && !ALLOWED_UNDER_LAYER.has(id)) return;
  const action = actionFor(id, host);
  if (!action) return;
  try {
    await action(host);
  } catch (error) {
    host.app.showDialog(MENU_FAILED_TITLE, errorText(error));
  }
}
