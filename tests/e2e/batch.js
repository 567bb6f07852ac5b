// A library of small photos and a fast batch over it in the real window, with page-side probes
// that record how the page keeps up: the round trip of a command, the lateness of a timer, the
// events seen and the snapshot reloads (how many, how many at once). Shared by the end-to-end
// check and the real-window benchmark.
import fs from 'node:fs';
import path from 'node:path';
import { invoke, sleep, waitForReady, waitInPage } from './harness.js';
import { photoLibrary } from './photos.js';
import { writePng } from './png.js';

export const BATCH_MODEL = 'span_photo_x4';
export const BATCH_PICTURE = { width: 96, height: 64 };
const ADD_CHUNK = 250;

// Adds `count` photos in parts, each probed before the next, so no single call waits on all of
// them. Answers the native snapshot once every item is ready.
async function addLibrary(driver, dir, count, timeoutMs = 600_000) {
  fs.mkdirSync(dir, { recursive: true });
  const end = Date.now() + timeoutMs;
  let snap = null;
  for (let first = 0; first < count; first += ADD_CHUNK) {
    const paths = [];
    for (let i = first; i < Math.min(count, first + ADD_CHUNK); i += 1) {
      const file = path.join(dir, `photo-${String(i).padStart(5, '0')}.png`);
      writePng(file, BATCH_PICTURE.width, BATCH_PICTURE.height);
      paths.push(file);
    }
    const added = await invoke(driver, 'add_media', { paths, replace: false });
    if (!added.ok) throw new Error(`add_media failed: ${added.value}`);
    for (;;) {
      snap = (await invoke(driver, 'get_snapshot')).value;
      const ready = snap.media.filter((item) => item.probe_status === 'ready').length;
      if (ready === first + paths.length) break;
      if (Date.now() > end) throw new Error(`only ${ready} of ${count} media became ready`);
      await sleep(500);
    }
  }
  return snap;
}

// Waits for the window to be ready, adds `count` photos to the profile's library folder and waits
// until the page shows the whole library. Answers the native snapshot.
export async function openLibrary(driver, profile, count, { addMs = 600_000, shownMs = 60_000 } = {}) {
  await waitForReady(driver);
  const snap = await addLibrary(driver, path.join(profile.env.HOME, 'library'), count, addMs);
  await waitInPage(driver, `return document.querySelector('.media-pane .count')?.textContent.trim() === '${count}'`, shownMs);
  return snap;
}

// Waits for the window to be ready, adds `count` real-sized photos (`distinct` different pictures)
// from the profile's "photos" folder and waits until every one is probed. Answers the files, the
// native snapshot and the files' media ids, in the files' order.
export async function addProbedPhotos(driver, profile, count, distinct) {
  await waitForReady(driver);
  const files = photoLibrary(path.join(profile.env.HOME, 'photos'), count, distinct);
  const added = await invoke(driver, 'add_media', { paths: files, replace: false });
  if (!added.ok) throw new Error(`add_media failed: ${added.value}`);
  await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
    s.media.length === ${count} && s.media.every((item) => item.probe_status === 'ready'))`, 60000);
  const snap = (await invoke(driver, 'get_snapshot')).value;
  return { files, snap, ids: files.map((file) => snap.media.find((item) => item.path === file).id) };
}

// Starts the batch of `ids`, its results written to the profile's "out" folder; `overrides` replace
// keys of the batch input.
export async function startBatch(driver, profile, snap, ids, overrides = {}) {
  const input = { ...batchInput(snap, ids, path.join(profile.root, 'out')), ...overrides };
  const started = await invoke(driver, 'start_jobs', { input });
  if (!started.ok) throw new Error(`start_jobs failed: ${started.value}`);
}

// The batch input for `ids`: 2× upscales in 32-pixel tiles, written to `outputDirectory`.
function batchInput(snap, ids, outputDirectory) {
  const s = snap.settings;
  return {
    media_ids: ids, batch_mode: true, task: 'upscale', model_id: BATCH_MODEL, video_model_id: s.selected_video_model_id,
    preprocess_model_id: '', custom_model_path: '', output_directory: outputDirectory, output_format: 'png',
    output_scale: 2, preserve_metadata: false, jpeg_quality: s.jpeg_quality, device: s.device_id, tile_size: 32,
    halo: s.halo, precision: s.precision, safe_memory: s.safe_memory, deflicker: s.deflicker,
    deflicker_window: s.deflicker_window, video_container: s.video_container, video_codec: s.video_codec ?? 'auto',
    external_ffmpeg_path: '', video_hdr_mode: s.video_hdr_mode ?? 'tone_map',
    video_target_resolution: s.video_target_resolution ?? 0, video_low_memory: true, video_crf: s.video_crf,
    neural_engine: true, enable_face_model: false, face_fidelity: s.face_fidelity, enable_live_preview: false,
    allow_unsafe_pickle_model: false,
  };
}

// Installs the probes in window.__batch: a 100 ms timer, an unknown command every 100 ms, counts of
// events and finished jobs, and every snapshot reload with its start and answer. The bridge is
// frozen, so reloads are seen on the DOM events that carry each request and the id of its answer.
const INSTALL_PROBES = `
  const b = window.__batch = { rtt: [], late: [], stateChanged: 0, workerMessages: 0, finished: 0,
    reloads: [], inFlight: 0, maxInFlight: 0, running: true };
  const bridge = window.__QUELLORA__;
  const reloading = new Map();
  document.addEventListener('__quellora_request', (event) => {
    const [id, command] = String(event.detail).split('\\n', 2);
    if (!b.running || command !== 'get_snapshot') return;
    const reload = { start: performance.now(), end: 0 };
    b.reloads.push(reload);
    reloading.set(id, reload);
    b.inFlight += 1;
    b.maxInFlight = Math.max(b.maxInFlight, b.inFlight);
  });
  document.addEventListener('__quellora_reply_to', (event) => {
    const id = String(event.detail);
    const reload = reloading.get(id);
    if (!reload) return;
    reloading.delete(id);
    reload.end = performance.now();
    b.inFlight -= 1;
  });
  // Events that reach the page in one delivery are handled in one task, before its microtasks.
  b.deliveries = [];
  let delivery = null;
  const seen = () => {
    b.lastEvent = performance.now();
    b.firstEvent ??= b.lastEvent;
    if (delivery === null) {
      delivery = { at: b.lastEvent, events: 0 };
      b.deliveries.push(delivery);
      queueMicrotask(() => { delivery = null; });
    }
    delivery.events += 1;
  };
  bridge.listen('state-changed', () => { b.stateChanged += 1; seen(); });
  bridge.listen('worker-message', (m) => {
    b.workerMessages += 1;
    seen();
    if (m && ['job_completed', 'job_failed', 'job_cancelled'].includes(m.type)) {
      b.finished += 1;
      b.lastFinish = performance.now();
    }
  });
  const timer = () => {
    const due = performance.now() + 100;
    setTimeout(() => { b.late.push(performance.now() - due); if (b.running) timer(); }, 100);
  };
  timer();
  b.caller = setInterval(() => {
    const t0 = performance.now();
    bridge.invoke('batch_probe_unknown_command', {}).catch(() => {}).finally(() => b.rtt.push(performance.now() - t0));
  }, 100);
  return true;`;

export const installProbes = (driver) => driver.executeScript(INSTALL_PROBES);

// Waits until `jobs` jobs have finished in the page's view.
export async function waitForFinished(driver, jobs, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const finished = await driver.executeScript('return window.__batch.finished');
    if (finished >= jobs) return;
    if (Date.now() > end) throw new Error(`only ${finished} of ${jobs} jobs finished`);
    await sleep(50);
  }
}

// Stops the probes and answers what they recorded.
export const collectProbes = (driver) =>
  driver.executeScript(`
    const b = window.__batch;
    b.running = false;
    clearInterval(b.caller);
    const { caller, ...figures } = b;
    return figures;`);
