// The page's copy of the built-in model catalog and edit-model list, taken at build time from the
// same resource files that the native side compiles in, so the two cannot drift apart.
import catalog from '../../../resources/catalog.json';
import editModels from '../../../resources/edit_models.json';
import type { CatalogManifest, EditModel } from '../lib/types';

export interface BuiltinModels {
  catalog: CatalogManifest;
  editModels: EditModel[];
}

export const builtinModels: BuiltinModels = {
  catalog: catalog as unknown as CatalogManifest,
  editModels: editModels as unknown as EditModel[],
};
