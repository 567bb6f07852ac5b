// The saved recipes in the inspector: which one matches, applying, saving the current setup under
// a name and deleting.
import { tick } from 'svelte';
import { api, errorText } from '../api';
import type { AppState } from '../appState.svelte';
import type { Recipe } from '../types';
import type { Inspector } from './enhanceState.svelte';
import { buildRecipe, recipeMatches, recipeMediaMismatch, recipeName, recipeSettings } from './recipes';

export class RecipeShelf {
  readonly app: AppState;
  readonly inspector: Inspector;
  nameOpen = $state(false);
  nameText = $state('');
  nameInput: HTMLInputElement | undefined = $state();

  constructor(app: AppState, inspector: Inspector) {
    this.app = app;
    this.inspector = inspector;
  }

  matches = (recipe: Recipe): boolean => recipeMatches(recipe, this.app.snapshot.settings, this.app.snapshot.catalog);

  /** A recipe for the other kind of media than the one selected cannot be applied. */
  mismatched = (recipe: Recipe): boolean => recipeMediaMismatch(recipe, this.app.selectedMedia) !== null;

  applyRecipe = (recipe: Recipe): void => {
    const mismatch = recipeMediaMismatch(recipe, this.app.selectedMedia);
    if (mismatch) {
      this.app.showDialog('Recipe does not match this media', mismatch);
      return;
    }
    if (recipe.task !== 'video') this.inspector.lastImageTask = recipe.task;
    this.app.updateSettings(recipeSettings(recipe, this.app.snapshot.settings, this.app.snapshot.catalog));
    this.inspector.clearConsent();
  };

  openRecipeNameInput = async (): Promise<void> => {
    this.nameOpen = true;
    await tick();
    this.nameInput?.focus();
  };

  closeNameInput = (): void => {
    this.nameOpen = false;
  };

  saveCurrentAsRecipe = async (): Promise<void> => {
    const snapshot = this.app.snapshot;
    const settings = snapshot.settings;
    if (!settings.task) return;
    const inspector = this.inspector;
    const recipe = buildRecipe(crypto.randomUUID(), recipeName(this.nameText, snapshot.recipes.length), settings, {
      quality: inspector.quality,
      faceOn: inspector.faceOn,
      faceCompanion: inspector.faceCompanion,
      preprocessModel: inspector.preprocessModel,
      temporalVideo: inspector.temporalVideo,
    });
    try {
      await api.saveRecipe(recipe);
      this.nameText = '';
      this.nameOpen = false;
      await this.app.reloadSnapshot();
    } catch (error) {
      this.app.showDialog('Could not save the recipe', errorText(error));
    }
  };

  deleteRecipe = async (id: string): Promise<void> => {
    try {
      await api.deleteRecipe(id);
      await this.app.reloadSnapshot();
    } catch (error) {
      this.app.showDialog('Could not delete the recipe', errorText(error));
    }
  };
}
