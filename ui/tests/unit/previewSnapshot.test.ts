import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { previewSnapshot } from '../../src/lib/previewSnapshot';

const resource = (name: string) =>
  JSON.parse(readFileSync(resolve(process.cwd(), '../resources', name), 'utf8'));

type Files = { files?: { size_bytes: number }[] };
const sum = (model: Files) => (model.files ?? []).reduce((total, file) => total + file.size_bytes, 0);

describe('previewSnapshot', () => {
  it('carries the native catalog and edit list, every model not installed', () => {
    const catalog = resource('catalog.json');
    const edits = resource('edit_models.json');
    const preview = previewSnapshot();
    expect(preview.catalog).toEqual({
      schema_version: catalog.schema_version,
      catalog_revision: catalog.catalog_revision,
      models: catalog.models.map((m: object) => ({ ...m, installed: false })),
      video_models: catalog.video_models.map((m: Files) => ({ ...m, installed: false, total_size_bytes: sum(m) })),
    });
    expect(preview.edit.models).toEqual(
      edits.map((m: Files) => ({ ...m, installed: false, total_size_bytes: sum(m) })),
    );
    expect(preview.catalog.models).toHaveLength(16);
    expect(preview.catalog.video_models).toHaveLength(2);
    expect(preview.edit.models).toHaveLength(8);
    expect(preview.edit.models.every((m) => m.total_size_bytes > 0)).toBe(true);
  });

  it('answers equal but distinct snapshots', () => {
    const first = previewSnapshot();
    const second = previewSnapshot();
    expect(second).toEqual(first);
    first.settings.task = 'video';
    first.catalog.models[0].installed = true;
    first.edit.models[0].files[0].size_bytes = 1;
    expect(second.settings.task).toBe('');
    expect(second.catalog.models[0].installed).toBe(false);
    expect(previewSnapshot()).toEqual(second);
  });

  it('describes an engine-less preview', () => {
    const preview = previewSnapshot();
    expect(preview.runtime.worker).toBe('unavailable');
    expect(preview.runtime.status_title).toBe('Interface preview');
    expect(preview.engine).toBeNull();
    expect(preview.capabilities.devices.map((d) => d.id)).toEqual(['cpu']);
    expect(preview.settings.video_codec).toBe('av1');
  });
});
