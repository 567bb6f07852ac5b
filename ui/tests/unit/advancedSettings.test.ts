import { describe, expect, it } from 'vitest';
import { hardwareChoiceValue, hardwareChoices, hardwareSettingsFor, processorLabel } from '../../src/lib/hardwareChoices';
import { probeNeedsFfmpeg, detectPlatform } from '../../src/lib/mediaAbilities';
import { mediaToReprobe, noticeTitle } from '../../src/lib/ffmpegNotice.svelte';
import {
  clampSeed,
  clampSteps,
  editSizeChoices,
  ffmpegSearchOutcome,
  scaleChoices,
  shownSteps,
  videoCodecChange,
  videoCodecChoices,
} from '../../src/lib/settings/advancedSettings';
import { memoryPlanText, oomAdvice, readingRows, stageLabel } from '../../src/lib/settings/memoryPanel';
import type { CapabilityInfo, DeviceInfo, UiSettings } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';

const device = (id: string, over: Partial<DeviceInfo> = {}): DeviceInfo => ({
  id, type: id, name: id.toUpperCase(), total_memory: 0, free_memory: 0, supports_fp16: false, ...over,
});
const caps = (devices: DeviceInfo[], media: Record<string, unknown> = {}): CapabilityInfo =>
  ({ ...snapshot().capabilities, devices, media }) as CapabilityInfo;
const settings = (over: Partial<UiSettings>): UiSettings => ({ ...snapshot().settings, ...over });

describe('advanced settings fields', () => {
  it('clamps steps and seed; an empty Steps field means the model default', () => {
    const steps: Array<[string, number]> = [['', 0], ['0', 0], ['abc', 0], ['75', 60], ['-3', 1], ['4.4', 4], ['12', 12]];
    for (const [raw, stored] of steps) expect(clampSteps(raw), raw).toBe(stored);
    const seeds: Array<[string, number]> = [['-5', 0], ['', 0], ['x', 0], ['3000000000', 2147483647], ['7.6', 8]];
    for (const [raw, stored] of seeds) expect(clampSeed(raw), raw).toBe(stored);
    expect(shownSteps({ edit_steps: 0 }, 4)).toBe(4);
    expect(shownSteps({ edit_steps: 0 }, undefined)).toBe(40);
    expect(shownSteps({ edit_steps: 12 }, 4)).toBe(12);
  });

  it('offers scales up to the model and edit sizes up to the memory', () => {
    expect(scaleChoices({ native_scale: 2 })).toEqual([2]);
    expect(scaleChoices({ native_scale: 1 })).toEqual([2]);
    expect(scaleChoices(null)).toEqual([2, 3, 4]);
    expect(editSizeChoices(768).map((c) => [c.label, c.disabled])).toEqual([
      ['512 px · longest edge', false],
      ['768 px · longest edge', false],
      ['1024 px · longest edge · needs more memory', true],
    ]);
  });

  it('names the video writers and keeps FFV1 in MKV', () => {
    const codecs = { system_codecs: { label: 'GStreamer' } };
    const label = (s: Partial<UiSettings>, media: Record<string, unknown>) =>
      Object.fromEntries(videoCodecChoices(settings(s), caps([], media)));
    expect(label({ video_container: 'mp4' }, codecs)).toMatchObject({ auto: 'Automatic · HEVC, hardware encoder', h264: 'H.264 · via GStreamer' });
    expect(label({ video_container: 'mkv' }, codecs).auto).toBe('Automatic · AV1');
    expect(label({ video_container: 'mp4', video_hdr_mode: 'preserve' }, codecs).auto).toBe('Automatic · AV1');
    expect(label({}, { external_ffmpeg: { detected: ['/usr/bin/ffmpeg'] } }).hevc).toBe('HEVC · via FFmpeg');
    expect(label({}, {}).hevc).toBe('HEVC · needs your FFmpeg');
    expect(videoCodecChange('ffv1')).toEqual({ video_codec: 'ffv1', video_container: 'mkv' });
    expect(videoCodecChange('av1')).toEqual({ video_codec: 'av1' });
  });

  it('stores the first FFmpeg found and lists the others', () => {
    expect(ffmpegSearchOutcome(['/a/ffmpeg', '/b/ffmpeg', '/c/ffmpeg'])).toEqual({ path: '/a/ffmpeg', message: 'Also found: /b/ffmpeg, /c/ffmpeg' });
    expect(ffmpegSearchOutcome(['/a/ffmpeg'])).toEqual({ path: '/a/ffmpeg', message: '' });
    expect(ffmpegSearchOutcome([]).path).toBeNull();
  });
});

describe('hardware choices', () => {
  const apple = caps([device('cpu'), device('mps', { name: 'Apple GPU', neural_engine: true })]);

  it('puts the Neural Engine before its GPU and writes both settings', () => {
    expect(hardwareChoices(apple).map((d) => [d.id, d.name])).toEqual([
      ['cpu', 'CPU'], ['neural-engine', 'Neural Engine'], ['mps', 'Apple GPU'],
    ]);
    expect(hardwareChoices(caps([device('mps')])).map((d) => d.id)).toEqual(['mps']);
    expect(hardwareSettingsFor('neural-engine')).toEqual({ device_id: 'mps', neural_engine: true });
    expect(hardwareSettingsFor('mps')).toEqual({ device_id: 'mps', neural_engine: false });
    expect(hardwareSettingsFor('cuda:0')).toEqual({ device_id: 'cuda:0' });
    expect(hardwareChoiceValue(settings({ device_id: 'mps', neural_engine: true }), apple)).toBe('neural-engine');
    expect(hardwareChoiceValue(settings({ device_id: 'mps', neural_engine: false }), apple)).toBe('mps');
  });

  it('labels the processor by architecture on the Neural Engine', () => {
    const on = settings({ device_id: 'mps', neural_engine: true });
    const cases: Array<[string | null, string]> = [
      [null, 'Neural Engine where supported'],
      ['SPAN', 'Neural Engine'],
      ['FBCNN', 'Neural Engine'],
      ['RealPLKSR', 'Apple GPU (Core ML)'],
      ['HAT', 'Apple GPU (Metal) · this model is unsupported on the Neural Engine'],
    ];
    for (const [arch, label] of cases) expect(processorLabel(on, apple, arch, 'fallback')).toBe(label);
    expect(processorLabel(settings({ device_id: 'cpu' }), apple, 'SPAN', 'CPU')).toBe('CPU');
  });
});

describe('FFmpeg notice helpers', () => {
  it('recognises probes that need FFmpeg', () => {
    expect(probeNeedsFfmpeg({ reason: 'external_ffmpeg_required' })).toBe(true);
    expect(probeNeedsFfmpeg({ error_message: 'A Patent-Licensed Format was found' })).toBe(true);
    expect(probeNeedsFfmpeg({ reason: 'unreadable', error_message: 'broken file' })).toBe(false);
    expect(detectPlatform('Mozilla/5.0 (X11; Linux x86_64)')).toBe('linux');
    expect(detectPlatform('Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe('macos');
    expect(detectPlatform('Mozilla/5.0 (Windows NT 10.0)')).toBe('windows');
  });

  it('titles the notice by context, codecs and count', () => {
    expect(noticeTitle('export', 0, 'GStreamer', 'mkv')).toBe('H.264 and HEVC in MKV need FFmpeg');
    expect(noticeTitle('export', 0, 'GStreamer', 'mp4')).toBe('H.264 and HEVC export needs FFmpeg');
    expect(noticeTitle('export', 0, '', 'mkv')).toBe('H.264 and HEVC export needs FFmpeg');
    expect(noticeTitle('open', 2, '', 'mp4')).toBe('These videos need FFmpeg');
    expect(noticeTitle('open', 1, '', 'mp4')).toBe('This video needs FFmpeg');
  });

  it('probes again every failed video and only listed failed images', () => {
    const items = [
      media('v1', { kind: 'video', probe_status: 'failed' }),
      media('i1', { probe_status: 'failed' }),
      media('i2', { probe_status: 'failed' }),
      media('v2', { kind: 'video', probe_status: 'ready' }),
    ];
    expect(mediaToReprobe(items, ['/media/i2.jpg']).map((m) => m.id)).toEqual(['v1', 'i2']);
  });
});

describe('memory panel texts', () => {
  it('describes each device with and without memory saving', () => {
    const cases: Array<[string, boolean, string]> = [
      ['cuda:0', true, 'Up to 5 frames per clip · 128 px VAE tiles. 32 diffusion blocks and intermediate tensors offload to CPU.'],
      ['cuda:0', false, 'Up to 9 frames per clip · 512 px VAE tiles. CPU block and tensor offload is off.'],
      ['mps', false, 'Up to 5 frames per clip · 128 px VAE tiles. Uses shared system memory'],
      ['cpu', true, 'Up to 5 frames per clip · 128 px VAE tiles. Smaller tiles'],
      ['xpu:0', true, 'Up to 9 frames per clip · 512 px VAE tiles. SeedVR2 offload is not implemented'],
      ['directml:1', false, 'Up to 9 frames per clip · 512 px VAE tiles. SeedVR2 offload is not implemented'],
    ];
    for (const [id, low, start] of cases) {
      const text = memoryPlanText(low, device(id));
      expect(text.startsWith(start), `${id} ${low}: ${text}`).toBe(true);
      expect(text.endsWith('Smaller tiles and shorter clips can affect seams and temporal consistency.')).toBe(true);
    }
  });

  it('advises after running out of memory and hides shared-memory rows', () => {
    expect(oomAdvice({ device: 'cuda:0', low_memory: false })).toBe(
      'Enable Reduce GPU memory. Choose a smaller Output resolution, or switch to tiled HAT-S for large video.',
    );
    expect(oomAdvice({ device: 'cuda:0', low_memory: true }).startsWith('Memory saving was already enabled. ')).toBe(true);
    expect(oomAdvice({ device: 'mps' }).startsWith('Apple GPU memory management was already active. ')).toBe(true);
    expect(oomAdvice({ device: 'cpu' })).toBe('Choose a smaller Output resolution, or switch to tiled HAT-S for large video.');
    const shared = readingRows({ gpu_sample_available: true, shared_memory: true, device_allocated_memory: 12348030976, device_peak_memory: 0 });
    expect(shared.map(([name]) => name)).toEqual(['GPU allocated / peak', 'System RAM available', 'Worker RAM']);
    expect(shared[0][1]).toBe('11.50 GiB / 0.00 GiB');
    expect(readingRows({}).map(([name]) => name)[0]).toBe('GPU memory');
    expect([stageLabel('enhancing'), stageLabel('warming')]).toEqual(['Diffusion', 'warming']);
  });
});
