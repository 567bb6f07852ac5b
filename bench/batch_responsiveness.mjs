// Responsiveness of the real window during a fast batch over a large library: the stand-in engine
// at full speed runs 200 picture jobs while the library holds 2,000 (and then 200) media items.
// Printed per library size: the round trip of an unknown command sent every 100 ms (median, p99),
// the lateness of a 100 ms page timer (p99), the web process's CPU seconds per 100 jobs, the
// events and snapshot reloads the page saw, and the batch's wall time against the same batch with
// no window (bench_engine_batch_memory with as many jobs on the same picture) as a ratio.
// Goals: p99 round trip ≤ 100 ms, p99 timer lateness ≤ 50 ms, web CPU ≤ 1 s per 100 jobs at 2,000
// media and at most 1.5× its figure at 200 media, wall time ≤ 1.2× the windowless batch.
// BENCH_JOBS and BENCH_LIBRARIES (comma-separated sizes) shorten a run.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, invoke, launch, sleep, waitInPage } from '../tests/e2e/harness.js';
import { writePng } from '../tests/e2e/png.js';

const JOBS = Number(process.env.BENCH_JOBS || 200);
const LIBRARIES = (process.env.BENCH_LIBRARIES || '2000,200').split(',').map(Number);
const PICTURE = { width: 96, height: 64 };
const MODEL = 'span_photo_x4';
const TICKS_PER_SECOND = 100;

const percentile = (values, p) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

function processes() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      out.push({ pid: Number(entry), comm, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch { /* gone */ }
  }
  return out;
}

// CPU seconds so far of the application and of its web process (the app's child that renders).
function cpuSeconds(appPid) {
  const all = processes();
  const app = all.find((p) => p.pid === appPid);
  const web = all.filter((p) => p.ppid === appPid && p.comm.startsWith('WebKitWebProces'));
  return {
    app: (app?.ticks ?? 0) / TICKS_PER_SECOND,
    web: web.reduce((sum, p) => sum + p.ticks, 0) / TICKS_PER_SECOND,
  };
}

// Other windows may run on the machine: ours is the one started in this profile.
function findAppPid(profile) {
  for (const p of processes()) {
    if (p.comm !== 'quellora-raza') continue;
    try {
      const environ = fs.readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0');
      if (environ.includes(`XDG_DATA_HOME=${profile.env.XDG_DATA_HOME}`)) return p.pid;
    } catch { /* gone */ }
  }
  throw new Error('the application process was not found');
}

// The page-side probes: a 100 ms timer, an unknown command every 100 ms, and counters of events
// and snapshot reloads (the page reaches the bridge afresh for every call, so wrapping it counts).
const INSTALL_PROBES = `
  const b = window.__bench = { rtt: [], late: [], stateChanged: 0, workerMessages: 0, finished: 0,
    reloads: 0, inFlight: 0, maxInFlight: 0, reloadMs: [], running: true };
  const bridge = window.__QUELLORA__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = (command, args) => {
    if (command !== 'get_snapshot') return invoke(command, args);
    const t0 = performance.now();
    b.reloads += 1; b.inFlight += 1; b.maxInFlight = Math.max(b.maxInFlight, b.inFlight);
    return invoke(command, args).finally(() => { b.inFlight -= 1; b.reloadMs.push(performance.now() - t0); });
  };
  bridge.listen('state-changed', () => { b.stateChanged += 1; });
  bridge.listen('worker-message', (m) => {
    b.workerMessages += 1;
    if (m && ['job_completed', 'job_failed', 'job_cancelled'].includes(m.type)) b.finished += 1;
  });
  const timer = () => {
    const due = performance.now() + 100;
    setTimeout(() => { b.late.push(performance.now() - due); if (b.running) timer(); }, 100);
  };
  timer();
  b.caller = setInterval(() => {
    const t0 = performance.now();
    invoke('bench_no_such_command', {}).catch(() => {}).finally(() => b.rtt.push(performance.now() - t0));
  }, 100);
  return true;`;

const COLLECT = `
  const b = window.__bench;
  b.running = false;
  clearInterval(b.caller);
  const { caller, ...figures } = b;
  return figures;`;

const ADD_CHUNK = 250;

// Adds the library in parts, each probed before the next, so no single call waits on all of them.
async function addLibrary(driver, dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const end = Date.now() + 600_000;
  let snap = null;
  for (let first = 0; first < count; first += ADD_CHUNK) {
    const paths = [];
    for (let i = first; i < Math.min(count, first + ADD_CHUNK); i += 1) {
      const file = path.join(dir, `photo-${String(i).padStart(5, '0')}.png`);
      writePng(file, PICTURE.width, PICTURE.height);
      paths.push(file);
    }
    const added = await invoke(driver, 'add_media', { paths, replace: false });
    if (!added.ok) throw new Error(`add_media failed: ${added.value}`);
    for (;;) {
      snap = (await invoke(driver, 'get_snapshot')).value;
      const ready = snap.media.filter((item) => item.probe_status === 'ready').length;
      if (ready === first + paths.length) break;
      if (Date.now() > end) throw new Error(`only ${ready} of ${count} media became ready`);
      await sleep(1000);
    }
  }
  return snap;
}

function batchInput(snap, ids, outputDirectory) {
  const s = snap.settings;
  return {
    media_ids: ids, batch_mode: true, task: 'upscale', model_id: MODEL, video_model_id: s.selected_video_model_id,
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

async function windowedBatch(libraryCount) {
  const app = await launch({ models: [MODEL], env: { STANDIN_FAST: '1' } });
  try {
    const { driver, profile } = app;
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
    const snap = await addLibrary(driver, path.join(profile.env.HOME, 'library'), libraryCount);
    // The page has taken in the whole library before the clock starts.
    await waitInPage(driver, `return document.querySelector('.media-pane .count')?.textContent.trim() === '${libraryCount}'`, 60000);
    await sleep(2000);
    const appPid = findAppPid(profile);
    await driver.executeScript(INSTALL_PROBES);
    const before = cpuSeconds(appPid);
    const t0 = process.hrtime.bigint();
    const ids = snap.media.slice(0, JOBS).map((item) => item.id);
    const started = await invoke(driver, 'start_jobs', { input: batchInput(snap, ids, path.join(profile.root, 'out')) });
    if (!started.ok) throw new Error(`start_jobs failed: ${started.value}`);
    const end = Date.now() + 600_000;
    let finished = 0;
    while (finished < JOBS) {
      finished = await driver.executeScript('return window.__bench.finished');
      if (Date.now() > end) throw new Error(`only ${finished} of ${JOBS} jobs finished`);
      await sleep(50);
    }
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const after = cpuSeconds(appPid);
    const figures = await driver.executeScript(COLLECT);
    return { wall, web: after.web - before.web, app: after.app - before.app, ...figures };
  } finally {
    await app.close();
  }
}

function headlessBatch() {
  const program = path.join(buildDir, 'bench_engine_batch_memory');
  if (!fs.existsSync(program)) return null;
  const run = spawnSync(program, [], {
    env: { ...process.env, ENGINE_BATCH_JOBS: String(JOBS), ENGINE_BATCH_PICTURE: `${PICTURE.width}x${PICTURE.height}` },
    encoding: 'utf8',
  });
  const match = /wrote their output in ([\d.]+) s/.exec(run.stdout);
  return match ? Number(match[1]) : null;
}

const headless = headlessBatch();
const perHundred = {};
for (const count of LIBRARIES) {
  const r = await windowedBatch(count);
  const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  perHundred[count] = (r.web / JOBS) * 100;
  const rttP99 = percentile(r.rtt, 99);
  const lateP99 = percentile(r.late, 99);
  const ratio = headless ? r.wall / headless : NaN;
  console.log(`${count} media, ${JOBS} jobs (load average ${load}):`);
  console.log(`  command round trip: median ${ms(percentile(r.rtt, 50))}, p99 ${ms(rttP99)} over ${r.rtt.length} calls (goal p99 ≤ 100 ms)`);
  console.log(`  100 ms timer lateness: p99 ${ms(lateP99)}, max ${ms(Math.max(...r.late))} over ${r.late.length} ticks (goal p99 ≤ 50 ms)`);
  console.log(`  web process CPU ${r.web.toFixed(2)} s = ${perHundred[count].toFixed(2)} s per 100 jobs (goal ≤ 1 s at 2,000 media); application CPU ${r.app.toFixed(2)} s`);
  console.log(`  events: ${r.stateChanged} "state-changed", ${r.workerMessages} "worker-message"; snapshot reloads ${r.reloads} (at most ${r.maxInFlight} in flight, median ${ms(percentile(r.reloadMs, 50))}, max ${ms(Math.max(0, ...r.reloadMs))})`);
  console.log(`  wall time ${r.wall.toFixed(1)} s; without a window ${headless ? `${headless.toFixed(1)} s, ratio ${ratio.toFixed(2)}` : 'not measured (bench_engine_batch_memory missing)'} (goal ≤ 1.2)`);
}
if (perHundred[2000] !== undefined && perHundred[200] !== undefined) {
  console.log(`web CPU per 100 jobs, 2,000 against 200 media: ${(perHundred[2000] / perHundred[200]).toFixed(2)}× (goal ≤ 1.5×)`);
}
