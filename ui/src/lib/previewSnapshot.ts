// The page's own complete snapshot: shown before the native side answers, and used in place of
// the native state when the page runs outside the desktop shell.
import { builtinModels } from '../data/builtinModels';
import { previewRuntime, previewSettings } from './previewDefaults';
import type { AppSnapshot, ModelFile } from './types';

const sumSizes = (files: ModelFile[] | undefined) =>
  (files ?? []).reduce((sum, file) => sum + (file.size_bytes ?? 0), 0);

export function previewSnapshot(): AppSnapshot {
  // structuredClone: every answer is a fresh object that callers may change freely.
  const { catalog, editModels } = structuredClone(builtinModels);
  return {
    app_version: '0.3.0-beta',
    protocol_version: 1,
    catalog: {
      schema_version: catalog.schema_version,
      catalog_revision: catalog.catalog_revision,
      models: catalog.models.map((model) => ({ ...model, installed: false })),
      video_models: catalog.video_models.map((model) => ({
        ...model,
        installed: false,
        total_size_bytes: sumSizes(model.files),
      })),
    },
    media: [],
    jobs: [],
    settings: previewSettings(),
    recipes: [],
    capabilities: {
      system_ram_total: 0,
      system_ram_available: 0,
      system_memory_pressure_percent: 0,
      system_memory_pressure_level: 'unknown',
      devices: [
        {
          id: 'cpu',
          type: 'cpu',
          name: 'Start the Quellora desktop app to detect this computer’s hardware',
          total_memory: 0,
          free_memory: 0,
          supports_fp16: false,
          is_integrated: false,
          recommended_tile_sizes: [64, 128, 192, 256],
        },
      ],
    },
    engine: null,
    runtime: previewRuntime(),
    latest_benchmark: null,
    edit: {
      models: editModels.map((model) => ({ ...model, installed: false, total_size_bytes: sumSizes(model.files) })),
      runtime_path: '',
    },
  };
}
