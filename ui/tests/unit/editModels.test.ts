import { describe, expect, it } from 'vitest';
import {
  GIB,
  deviceMemorySentence,
  editBlockingMessage,
  editDevice,
  editDevices,
  editOutputSize,
  editReady,
  fittingEditModelChange,
  maxEditDimension,
  pickEditModel,
  quantizationDetail,
  type EditConditions,
} from '../../src/lib/enhance/editModels';
import { previewSnapshot } from '../../src/lib/previewSnapshot';
import type { CapabilityInfo, DeviceInfo, EditModel } from '../../src/lib/types';

const models = previewSnapshot().edit.models;
const byId = (id: string): EditModel => models.find((m) => m.model_id === id)!;

function gpu(id: string, gib: number, name = 'Test GPU'): DeviceInfo {
  return { id, type: 'cuda', name, total_memory: gib * GIB, free_memory: gib * GIB, supports_fp16: true };
}
const caps = (devices: DeviceInfo[], ramGib = 32): CapabilityInfo => ({
  system_ram_total: ramGib * GIB,
  system_ram_available: ramGib * GIB,
  system_memory_pressure_percent: 0,
  system_memory_pressure_level: 'normal',
  devices,
});

describe('edit devices', () => {
  it('keeps mps, cuda and cuda:N only, and prefers the saved device', () => {
    const devices = ['cpu', 'cuda:0', 'CUDA', 'cuda1', 'cuda:', 'mps', 'rocm', 'cuda'].map((id) => gpu(id, 8));
    expect(editDevices(caps(devices)).map((d) => d.id)).toEqual(['cuda:0', 'mps', 'cuda']);
    expect(editDevice(caps(devices), { device_id: 'mps' })?.id).toBe('mps');
    expect(editDevice(caps(devices), { device_id: 'cpu' })?.id).toBe('cuda:0');
    expect(editDevice(caps([gpu('cpu', 8)]), { device_id: 'cpu' })).toBeNull();
  });

  it.each([
    [gpu('cuda:0', 11.5), 512],
    [gpu('cuda:0', 12), 768],
    [gpu('cuda:0', 16), 1024],
    [gpu('mps', 0), 512],
  ])('allows an edit size for %o', (device, size) => {
    expect(maxEditDimension(caps([device]), device)).toBe(size);
  });

  it('sizes unified memory by the computer for mps', () => {
    const mps = gpu('mps', 0);
    expect(maxEditDimension(caps([mps], 36), mps)).toBe(768);
    expect(maxEditDimension(caps([mps], 48), mps)).toBe(1024);
    expect(deviceMemorySentence(caps([mps], 36), mps)).toBe('this Mac has 36 GB of unified memory');
    expect(deviceMemorySentence(caps([]), gpu('cuda:0', 8, 'RTX 4060'))).toBe('RTX 4060 has 8 GB');
    expect(deviceMemorySentence(caps([]), null)).toBe('No Apple Silicon or CUDA/ROCm GPU was detected');
  });
});

describe('edit model pick', () => {
  it.each([
    [16, 'qwen_edit_2511_q4_k_m'],
    [24, 'qwen_edit_2511_q8_0'],
    [8, 'qwen_edit_2511_q2_k'],
    [6, 'flux2_klein_4b_q4_0'],
  ])('a GPU of %i GiB gets %s', (gib, id) => {
    const device = gpu('cuda:0', gib);
    expect(pickEditModel(models, caps([device]), device)?.model_id).toBe(id);
  });

  it('on a Mac keeps the peak memory within a third of the computer and skips Q2_K', () => {
    const mps = gpu('mps', 0);
    // 64 GiB: budget 22.4 GiB; Q8_0 peaks above it, Q6_K does not.
    expect(pickEditModel(models, caps([mps], 64), mps)?.model_id).toBe('qwen_edit_2511_q6_k');
    // 24 GiB: every Qwen model but the skipped Q2_K peaks above 8.4 GiB; FLUX Q8_0 does not.
    expect(pickEditModel(models, caps([mps], 24), mps)?.model_id).toBe('flux2_klein_4b_q8_0');
  });

  it('switches only away from a model that does not fit, when another does', () => {
    const device = gpu('cuda:0', 16);
    const c = caps([device]);
    expect(fittingEditModelChange(models, c, device, byId('flux2_klein_4b_q4_0'))).toBeNull();
    expect(fittingEditModelChange(models, c, device, byId('qwen_edit_2511_q8_0'))?.model_id).toBe('qwen_edit_2511_q4_k_m');
    expect(fittingEditModelChange(models, c, device, null)?.model_id).toBe('qwen_edit_2511_q4_k_m');
    const small = gpu('cuda:0', 4);
    expect(fittingEditModelChange(models, caps([small]), small, byId('qwen_edit_2511_q8_0'))).toBeNull();
    expect(fittingEditModelChange(models, c, null, null)).toBeNull();
  });
});

describe('edit model pick by what can be had', () => {
  // As this build reports them: no edit model can be downloaded (unpublished digests).
  const never = (m: EditModel): EditModel => ({ ...m, unavailable_reason: 'this build has no published checksum' });
  const having = (installed: string[], downloadable: string[] = []) =>
    models.map((m) =>
      installed.includes(m.model_id) ? { ...m, installed: true } : downloadable.includes(m.model_id) ? m : never(m),
    );
  const device = gpu('cuda:0', 16);
  const find = (list: EditModel[], id: string) => list.find((m) => m.model_id === id)!;

  it.each<[string, EditModel[], string | null, string | null]>([
    ['an installed model before a fitting one that cannot be had', having(['flux2_klein_4b_q4_0']), null, 'flux2_klein_4b_q4_0'],
    ['away from a current one that cannot be had', having(['flux2_klein_4b_q4_0']), 'qwen_edit_2511_q4_k_m', 'flux2_klein_4b_q4_0'],
    ['a downloadable model before one that cannot be had', having([], ['flux2_klein_4b_q8_0']), null, 'flux2_klein_4b_q8_0'],
    ['an installed current model stays', having(['flux2_klein_4b_q4_0'], ['flux2_klein_4b_q8_0']), 'flux2_klein_4b_q4_0', null],
    ['nothing can be had: the usual pick', having([]), null, 'qwen_edit_2511_q4_k_m'],
  ])('%s', (_name, list, current, expected) => {
    const change = fittingEditModelChange(list, caps([device]), device, current ? find(list, current) : null);
    expect(change?.model_id ?? null).toBe(expected);
  });
});

describe('edit output and labels', () => {
  it.each([
    [4000, 3000, 1024, '1024 × 768'],
    [4000, 3000, 512, '512 × 384'],
    [100, 20, 512, '96 × 32'],
    [700, 500, 1024, '672 × 480'],
  ])('%i × %i at %i gives %s', (w, h, edge, text) => {
    const size = editOutputSize(w, h, edge);
    expect(`${size.width} × ${size.height}`).toBe(text);
  });

  it.each([
    ['Q8_0', 'Full detail'],
    ['q6_k', 'High detail'],
    ['Q4_K_M', 'Balanced'],
    ['Q2_K', 'Compact'],
    ['Q0', 'Q0'],
    ['F16', 'F16'],
  ])('quantization %s reads as %s', (quantization, detail) => {
    expect(quantizationDetail({ quantization })).toBe(detail);
  });
});

describe('edit blocking message and readiness', () => {
  const device = gpu('cuda:0', 8, 'RTX 4060');
  const base: EditConditions = {
    capabilities: caps([device]),
    device,
    engineCanEdit: true,
    runtimePath: '/opt/sd-cli',
    model: byId('qwen_edit_2511_q2_k'),
    models,
  };

  it.each<[string, Partial<EditConditions>, string]>([
    ['nothing blocks', {}, ''],
    ['no device before anything else', { device: null, engineCanEdit: false, model: null }, 'Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.'],
    ['engine before runtime', { engineCanEdit: false, runtimePath: '' }, 'This engine cannot edit yet. Update Quellora.'],
    ['runtime before model', { runtimePath: '', model: null }, 'The editing runtime is missing from this build.'],
    ['no model', { model: null }, 'Choose an editing model.'],
    [
      'too heavy while a smaller one fits',
      { model: byId('qwen_edit_2511_q8_0') },
      'Qwen Image Edit 2511 · Q8_0 needs a GPU with 24 GB and RTX 4060 has 8 GB. Pick a smaller model under Change….',
    ],
    [
      'too heavy and nothing fits',
      { device: gpu('cuda:0', 4, 'Small'), capabilities: caps([gpu('cuda:0', 4, 'Small')]) },
      'Qwen Image Edit 2511 · Q2_K needs a GPU with 8 GB and Small has 4 GB. No listed model fits this computer yet.',
    ],
  ])('%s', (_name, change, message) => {
    expect(editBlockingMessage({ ...base, ...change })).toBe(message);
  });

  it('needs an installed model, a prompt of 1–4000 characters and accepted terms', () => {
    const installed = { ...byId('qwen_edit_2511_q2_k'), installed: true };
    const ready = { blockingMessage: '', model: installed, prompt: 'warmer', termsAccepted: false };
    expect(editReady(ready)).toBe(true);
    expect(editReady({ ...ready, blockingMessage: 'x' })).toBe(false);
    expect(editReady({ ...ready, model: { ...installed, installed: false } })).toBe(false);
    expect(editReady({ ...ready, prompt: ' \n ' })).toBe(false);
    expect(editReady({ ...ready, prompt: 'é'.repeat(4000) })).toBe(true);
    expect(editReady({ ...ready, prompt: '😀'.repeat(4001) })).toBe(false);
    const terms = { ...installed, terms_acceptance_required: true };
    expect(editReady({ ...ready, model: terms })).toBe(false);
    expect(editReady({ ...ready, model: terms, termsAccepted: true })).toBe(true);
  });
});
