import { describe, expect, it } from 'vitest';
import {
  commercialUseLabel,
  contextNote,
  detailModel,
  downloadButton,
  editDetailText,
  editFamilyLists,
  editNeedsLine,
  groupModels,
  heavyEditCount,
  installedBadge,
  installedState,
  integrityLabel,
  jobList,
  libraryGroups,
  memoryLabel,
  pinnable,
  removalWarning,
  rightsLabel,
  showMoreLabel,
  sizeFactLabel,
  speedLabel,
  type LibraryContext,
} from '../../src/lib/library/modelLibrary';
import { GIB } from '../../src/lib/enhance/editModels';
import { previewSnapshot } from '../../src/lib/previewSnapshot';
import type { CapabilityInfo, CatalogModel, DeviceInfo } from '../../src/lib/types';
import { snapshot } from '../fixtures/snapshots';

function model(id: string, overrides: Partial<CatalogModel> = {}): CatalogModel {
  return {
    model_id: id,
    name: id,
    architecture: 'ESRGAN',
    native_scale: 4,
    purposes: ['photo'],
    installed: false,
    size_bytes: 64 * 1024 * 1024,
    commercial_use_allowed: true,
    quality_tier: 2,
    speed_tier: 2,
    license_name: 'MIT',
    ...overrides,
  };
}

const browse: LibraryContext = { task: 'upscale', content: 'photo', quality: 'best', slot: 'browse' };
const primary = (task: string, content = 'photo', quality = 'best'): LibraryContext => ({ task, content, quality, slot: 'primary' });

describe('model library labels', () => {
  it.each([
    [0, 'Not estimated'],
    [undefined, 'Not estimated'],
    [512, 'about 512 MB'],
    [999, 'about 999 MB'],
    [1000, 'about 1 GB'],
    [1500, 'about 1.5 GB'],
    [2000, 'about 2 GB'],
    [2250, 'about 2.3 GB'],
  ])('memory of %s MB reads %s', (mb, label) => {
    expect(memoryLabel(model('m', { vram_estimate_mb: mb }))).toBe(label);
  });

  it.each([
    [{ rights_status: 'non_commercial' }, 'Non-commercial'],
    [{ rights_status: 'unresolved' }, 'Rights unresolved · your file'],
    [{ rights_status: 'attribution', license_name: 'CC-BY-4.0' }, 'CC-BY-4.0 · attribution'],
    [{ rights_status: 'verified', license_name: 'Apache-2.0' }, 'Apache-2.0'],
    [{ commercial_use_allowed: true, license_name: 'MIT' }, 'MIT'],
    [{ commercial_use_allowed: false }, 'Rights unresolved · your file'],
    [{ commercial_use_allowed: null }, 'Rights unresolved · your file'],
  ])('rights of %o read %s', (fields, label) => {
    expect(rightsLabel(model('m', fields as Partial<CatalogModel>))).toBe(label);
  });

  it.each([
    [{ commercial_use_allowed: true, attribution_required: true }, 'Allowed · attribution kept'],
    [{ commercial_use_allowed: true }, 'Allowed'],
    [{ commercial_use_allowed: false }, 'Not allowed'],
    [{ commercial_use_allowed: null }, 'Rights unresolved'],
  ])('commercial use of %o reads %s', (fields, label) => {
    expect(commercialUseLabel(model('m', fields as Partial<CatalogModel>))).toBe(label);
  });

  it('speed and context notes', () => {
    expect([1, 2, 3, 4].map((tier) => speedLabel(model('m', { speed_tier: tier })))).toEqual(['Slow', 'Medium', 'Fast', 'Fast']);
    expect(contextNote(browse)).toBe('');
    expect(contextNote({ ...browse, slot: 'edit' })).toBe('Choosing for Edit');
    expect(contextNote(primary('denoise', 'photo', 'quick'))).toBe('Choosing for Restore · Quick · Photo');
    expect(contextNote(primary('upscale', 'illustration', 'custom'))).toBe('Choosing for Upscale · Custom · Illustration');
  });
});

describe('model library lists', () => {
  const models = [
    model('photo_hi', { quality_tier: 4 }),
    model('anime', { purposes: ['anime'] }),
    model('general', { purposes: ['general'], quality_tier: 3 }),
    model('face', { purposes: ['face'], commercial_use_allowed: null }),
    model('restore_a', { native_scale: 1, purposes: ['denoise'] }),
    model('restore_b', { native_scale: 1, purposes: ['restoration'], installed: true }),
  ];
  const snap = snapshot({ catalog: { schema_version: 2, catalog_revision: 'abcdef123', models, video_models: [] } });

  it('the job list of an illustration upscale keeps only fitting upscalers, best content first', () => {
    expect(jobList(snap, primary('upscale', 'illustration')).map((m) => m.model_id)).toEqual(['anime', 'general']);
    expect(jobList(snap, primary('denoise')).map((m) => m.model_id)).toEqual(['restore_a', 'restore_b']);
    expect(jobList(snap, browse)).toEqual([]);
  });

  it('groups, counts and installed bytes', () => {
    const groups = libraryGroups(snap, browse);
    expect(groups.map((g) => g.id)).toEqual(['photos', 'illustration', 'faces', 'fix', 'video', 'edit', 'installed', 'own']);
    expect(groups.find((g) => g.id === 'installed')?.count).toBe('1 · 64 MB');
    expect(libraryGroups(snap, primary('upscale'))[0]).toEqual({ id: 'job', label: 'For this job', count: '2' });
    expect(groupModels(snap, 'photos', browse).map((m) => m.model_id)).toEqual(['photo_hi', 'general']);
    expect(groupModels(snap, 'fix', browse).map((m) => m.model_id)).toEqual(['restore_a', 'restore_b']);

    const empty = snapshot();
    expect(libraryGroups(empty, browse).find((g) => g.id === 'installed')?.count).toBe('0');
  });

  it('the detail falls back to the first listed model and never shows in the own group', () => {
    const list = groupModels(snap, 'photos', browse);
    expect(detailModel(snap, snap.settings, 'photos', list, '', [])).toEqual({ kind: 'image', model: models[0] });
    expect(detailModel(snap, snap.settings, 'photos', list, 'face', [])).toEqual({ kind: 'image', model: models[3] });
    expect(detailModel(snap, snap.settings, 'own', list, 'face', []).kind).toBe('none');
    expect(detailModel(snap, snap.settings, 'video', [], '', []).kind).toBe('none');
  });

  it('pinning needs the primary slot, a task other than restore, the job list and commercial rights', () => {
    const upscale = primary('upscale');
    const job = jobList(snap, upscale);
    expect(pinnable(models[0], upscale, job)).toBe(true);
    expect(pinnable(models[0], browse, jobList(snap, browse))).toBe(false);
    const restore = primary('denoise');
    expect(pinnable(models[4], restore, jobList(snap, restore))).toBe(false);
  });

  it('the removal warning names Best before Quick', () => {
    const m = model('both', { size_bytes: 2 * 1024 ** 3 });
    expect(removalWarning(m, { quick: 'both', best: 'both' })).toBe(
      'Best uses this model. Removing it means the preset needs a 2.0 GB download again.',
    );
    expect(removalWarning(m, { quick: 'both', best: '' })).toMatch(/^Quick uses this model\./);
    expect(removalWarning(m, { quick: '', best: '' })).toBe('');
  });

  it('the removal warning of a model this build cannot obtain promises no download', () => {
    const reason = 'this build has no published checksum for 4xNomosUni_span_multijpg.pth';
    const m = model('span', { installed: true, unavailable_reason: reason });
    expect(removalWarning(m, { quick: 'span', best: '' })).toBe(`Quick uses this model. This build cannot download it again: ${reason}.`);
    expect(removalWarning(m, { quick: '', best: '' })).toBe(`This build cannot download it again: ${reason}.`);
  });
});

describe('what the library says of integrity and downloads', () => {
  const zero = '0'.repeat(64);
  const digest = 'a92f81bd2c0c'.padEnd(64, '1');
  const file = (sha256: string) => ({ role: 'diffusion', filename: 'f', size_bytes: 1, sha256, download_url: '' });
  it.each<[string, object, string, string, string]>([
    ['a published digest', { sha256: digest }, 'SHA-256 checked before use', '✓ Installed · integrity checked before use', 'Verified'],
    ['no published digest', { sha256: zero }, 'No published checksum · not verified', '✓ Installed · not verified (no published checksum)', 'Not verified'],
    ['files all with digests', { files: [file(digest), file(digest)] }, 'SHA-256 checked before use', '✓ Installed · integrity checked before use', 'Verified'],
    ['one file without', { files: [file(digest), file(zero)] }, 'No published checksum · not verified', '✓ Installed · not verified (no published checksum)', 'Not verified'],
  ])('%s', (_name, record, integrity, badge, state) => {
    expect([integrityLabel(record), installedBadge(record), installedState(record)]).toEqual([integrity, badge, state]);
  });

  it.each([
    ['downloadable', { installed: false }, 'Download'],
    ['never obtainable here', { installed: false, unavailable_reason: 'no address' }, 'File size'],
    ['installed, though never obtainable again', { installed: true, unavailable_reason: 'no address' }, 'Download'],
  ])('the size fact of a model %s reads %s', (_name, record, label) => {
    expect(sizeFactLabel(record)).toBe(label);
  });
});

describe('download buttons follow the running download', () => {
  it.each([
    ['m', '', 0, false, 'Download 64 MB', false],
    ['m', 'm', 37.4, false, 'Downloading 37% · Cancel', false],
    ['m', 'm', 37.6, true, 'Downloading 38% · Cancel', true],
    ['m', 'other', 50, false, 'Download 64 MB', true],
    ['m', '', 0, true, 'Download 64 MB', true],
  ])('%s while %s downloads at %s%% (busy %s)', (id, active, progress, busy, label, disabled) => {
    expect(downloadButton(id, 64 * 1024 * 1024, active, progress, busy)).toEqual({ label, disabled });
  });
});

describe('the edit group follows what this computer can run', () => {
  const edits = previewSnapshot().edit.models;
  const ids = (list: { model_id: string }[]) => list.map((m) => m.model_id);
  const gpu = (id: string, gib: number): DeviceInfo => ({
    id, type: 'cuda', name: 'Test GPU', total_memory: gib * GIB, free_memory: gib * GIB, supports_fp16: true,
  });
  const caps = (device: DeviceInfo | null, ramGib = 32): CapabilityInfo => ({
    system_ram_total: ramGib * GIB,
    system_ram_available: ramGib * GIB,
    system_memory_pressure_percent: 0,
    system_memory_pressure_level: 'normal',
    devices: device ? [device] : [],
  });

  it.each([
    // device, its computer's memory, fitting per family in shown order, heavy count
    ['a Mac with 16 GB', gpu('mps', 0), 16, [['flux2-klein-4b', 2], ['qwen-image-edit-2511', 0]], 6],
    ['an 8 GB GPU', gpu('cuda:0', 8), 32, [['qwen-image-edit-2511', 1], ['flux2-klein-4b', 2]], 5],
    ['a 4 GB GPU', gpu('cuda:0', 4), 32, [['qwen-image-edit-2511', 0], ['flux2-klein-4b', 0]], 8],
    ['a 16 GB GPU', gpu('cuda:0', 16), 32, [['qwen-image-edit-2511', 3], ['flux2-klein-4b', 2]], 3],
    ['no edit device', null, 32, [['qwen-image-edit-2511', 6], ['flux2-klein-4b', 2]], 0],
  ] as const)('on %s', (_name, device, ramGib, expected, heavy) => {
    const families = editFamilyLists(edits, caps(device, ramGib), device);
    expect(families.map((f) => [f.id, f.fitting.length])).toEqual(expected);
    expect(heavyEditCount(families)).toBe(heavy);
    for (const family of families) {
      // List order inside a family, and every model in exactly one of the two lists.
      const all = edits.filter((m) => m.family === family.id);
      expect([...family.fitting, ...family.heavy].sort((a, b) => all.indexOf(a) - all.indexOf(b))).toEqual(all);
    }
  });

  it('family heads, memory lines and the show-more button', () => {
    const [qwen] = editFamilyLists(edits, caps(null), null);
    expect([qwen.label, qwen.summary]).toEqual(['Qwen Image Edit 2511', 'Edits a photo from a written instruction']);
    const q8 = edits.find((m) => m.model_id === 'qwen_edit_2511_q8_0')!;
    expect(editNeedsLine(q8, 'too_heavy', true)).toBe('Needs a Mac with 48 GB');
    expect(editNeedsLine(q8, 'too_heavy', false)).toBe('Needs 24 GB of GPU memory');
    expect(editNeedsLine(q8, 'runs', true)).toBe('Needs 48 GB of memory');
    expect(editNeedsLine(q8, 'unknown', false)).toBe('Needs 24 GB of GPU memory');
    expect(editDetailText(q8)).toBe(
      'Edits a photo from a written instruction. Full detail size: smaller sizes download faster and need less memory, but can lose some edit fidelity.',
    );
    expect(showMoreLabel(5, false)).toBe('Show 5 more that need more memory than this computer has');
    expect(showMoreLabel(5, true)).toBe('Hide models that need more memory');
  });

  it('without a selection the detail shows the chosen model, else the first that fits', () => {
    const device = gpu('cuda:0', 8);
    const snap = snapshot({ edit: { models: edits, runtime_path: '' } });
    const families = editFamilyLists(edits, caps(device), device);
    const shown = (editModelId: string) => {
      const detail = detailModel(snap, { ...snap.settings, edit_model_id: editModelId }, 'edit', [], '', families);
      return detail.kind === 'edit' ? detail.model.model_id : detail.kind;
    };
    expect(shown('qwen_edit_2511_q8_0')).toBe('qwen_edit_2511_q8_0');
    expect(shown('')).toBe('qwen_edit_2511_q2_k');
    const none = editFamilyLists(edits, caps(gpu('cuda:0', 6)), gpu('cuda:0', 6));
    expect(detailModel(snap, { ...snap.settings, edit_model_id: '' }, 'edit', [], '', none)).toEqual({
      kind: 'edit', model: edits[0],
    });
    expect(ids(editFamilyLists([], caps(device), device).flatMap((f) => f.fitting))).toEqual([]);
  });
});
