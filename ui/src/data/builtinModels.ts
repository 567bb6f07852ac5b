// The page's copy of the built-in model catalog and edit-model list. Both are read at build time
// from the same resource files that the native side compiles in, so the two can never drift.
import type { CatalogManifest, CatalogModel, CatalogVideoModel, EditModel } from '../lib/types';

const resources = import.meta.glob<{ default: unknown }>('../../../resources/{catalog,edit_models}.json', {
  eager: true,
});

function resource(name: string): unknown {
  return resources[`../../../resources/${name}`]?.default;
}

export interface BuiltinModels {
  catalog: CatalogManifest;
  editModels: EditModel[];
}

function editModelList(value: unknown): EditModel[] {
  if (Array.isArray(value)) return value as EditModel[];
  if (value && typeof value === 'object' && Array.isArray((value as { models?: unknown }).models)) {
    return (value as { models: EditModel[] }).models;
  }
  return [];
}

const rawCatalog = resource('catalog.json') as Partial<CatalogManifest> | undefined;

export const builtinModels: BuiltinModels = {
  catalog: {
    schema_version: rawCatalog?.schema_version ?? 2,
    catalog_revision: rawCatalog?.catalog_revision ?? '',
    models: (rawCatalog?.models ?? []) as CatalogModel[],
    video_models: (rawCatalog?.video_models ?? []) as CatalogVideoModel[],
  },
  editModels: editModelList(resource('edit_models.json')),
};
