// Libraries of real-sized photos in the real window: 12 MP JPEGs (tests/e2e/photos.js, cached
// between runs; a large library links its files to 8 distinct pictures) added as one folder's
// worth of files, probed by the stand-in engine at full speed. Printed per library size:
// - probe time (from the first add to the last row ready, and per photo);
// - the snapshot's size and the page's get_snapshot round trip;
// - the page's snapshot reloads (request to answer), over 20 reloads that selections cause;
// - resident memory of the application and its web process: at start, after adding, after the 20
//   reloads (growth against the start);
// - a 200-job batch over 200 small pictures added to the same library: the window's command round
//   trip (p99) while the jobs run and every reload carries the whole photo library.
// Goals: at 200 photos the snapshot ≤ 1 MB, a reload ≤ 50 ms, memory growth ≤ 150 MB; at 2,000
// photos a reload ≤ 300 ms, memory growth ≤ 600 MB; the round trip p99 ≤ 100 ms throughout.
// BENCH_PHOTOS (comma-separated sizes, default "200,2000") and BENCH_JOBS (200) shorten a run.
import fs from 'node:fs';
import path from 'node:path';
import { BATCH_MODEL, BATCH_PICTURE, collectProbes, installProbes, startBatch, waitForFinished } from '../tests/e2e/batch.js';
import { invoke, launch, processes, sleep, waitInPage } from '../tests/e2e/harness.js';
import { writePng } from '../tests/e2e/png.js';
import { photoLibrary } from '../tests/e2e/photos.js';
import { ms, percentile } from './lib/figures.mjs';

const SIZES = (process.env.BENCH_PHOTOS || '200,2000').split(',').map(Number);
const JOBS = Number(process.env.BENCH_JOBS || 200);
const RELOADS = 20;
const ADD_CHUNK = 250;

const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

function residentBytes(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// The application and the web processes it started, in bytes.
function memory(appPid) {
  const web = processes().filter((p) => p.ppid === appPid && p.comm.startsWith('WebKit'));
  const app = residentBytes(appPid);
  const webBytes = web.reduce((sum, p) => sum + residentBytes(p.pid), 0);
  return { app, web: webBytes, total: app + webBytes };
}

// Counts of the library as the native side sees it, asked in the page so no snapshot crosses WebDriver.
const libraryState = (driver) =>
  driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const t0 = performance.now();
    window.__QUELLORA__.invoke('get_snapshot').then((s) => done({
      ms: performance.now() - t0, bytes: JSON.stringify(s).length, count: s.media.length,
      ready: s.media.filter((item) => item.probe_status === 'ready').length,
      ids: s.media.map((item) => item.id) }));`);

async function addAndProbe(driver, files, alreadyReady) {
  for (let first = 0; first < files.length; first += ADD_CHUNK) {
    const paths = files.slice(first, first + ADD_CHUNK);
    const added = await invoke(driver, 'add_media', { paths, replace: false });
    if (!added.ok) throw new Error(`add_media failed: ${added.value}`);
    const want = alreadyReady + first + paths.length;
    const end = Date.now() + 30 * 60_000;
    for (;;) {
      const state = await libraryState(driver);
      if (state.ready >= want) break;
      if (Date.now() > end) throw new Error(`only ${state.ready} of ${want} media became ready`);
      await sleep(500);
    }
  }
}

const pageCount = (driver, count) =>
  waitInPage(driver, `return document.querySelector('.media-pane .count')?.textContent.trim() === '${count}'`, 120_000);

async function measure(count) {
  const app = await launch({ models: [BATCH_MODEL], env: { STANDIN_FAST: '1' } });
  try {
    const { driver, profile } = app;
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
    const files = photoLibrary(path.join(profile.env.HOME, 'photos'), count);
    await sleep(2000);
    const appPid = app.pid();
    const atStart = memory(appPid);

    const t0 = Date.now();
    await addAndProbe(driver, files, 0);
    const probeSeconds = (Date.now() - t0) / 1000;
    await pageCount(driver, count);
    await sleep(2000);
    const afterAdding = memory(appPid);

    const asked = [];
    let state = null;
    for (let i = 0; i < 5; i += 1) {
      state = await libraryState(driver);
      asked.push(state.ms);
    }

    // Reloads as the page makes them: each selection changes the state and the page reloads.
    await installProbes(driver);
    for (let i = 0; i < RELOADS; i += 1) {
      const before = await driver.executeScript('return window.__batch.reloads.filter((r) => r.end > 0).length');
      const selected = await invoke(driver, 'select_media', { id: state.ids[i % 2] });
      if (!selected.ok) throw new Error(`select_media failed: ${selected.value}`);
      await waitInPage(driver, `return window.__batch.reloads.filter((r) => r.end > 0).length > ${before}`, 60_000);
      await sleep(200);
    }
    const reloads = (await collectProbes(driver)).reloads.filter((r) => r.end > 0).map((r) => r.end - r.start);
    await sleep(2000);
    const afterReloads = memory(appPid);

    // The batch runs over small pictures; the photo library rides along in every reload.
    const small = [];
    const smallDir = path.join(profile.env.HOME, 'small');
    fs.mkdirSync(smallDir, { recursive: true });
    for (let i = 0; i < JOBS; i += 1) {
      const file = path.join(smallDir, `small-${String(i).padStart(4, '0')}.png`);
      writePng(file, BATCH_PICTURE.width, BATCH_PICTURE.height);
      small.push(file);
    }
    await addAndProbe(driver, small, count);
    await pageCount(driver, count + JOBS);
    const snap = (await invoke(driver, 'get_snapshot')).value;
    const smallIds = snap.media.filter((item) => item.path.startsWith(smallDir)).map((item) => item.id);
    await installProbes(driver);
    await startBatch(driver, profile, snap, smallIds);
    await waitForFinished(driver, JOBS, 30 * 60_000);
    const batch = await collectProbes(driver);

    return { probeSeconds, snapshotBytes: state.bytes, asked, reloads, atStart, afterAdding, afterReloads, batch };
  } finally {
    await app.close();
  }
}

const results = {};
for (const count of SIZES) {
  const r = await measure(count);
  results[count] = r;
  const growth = (m) => m.total - r.atStart.total;
  console.log(`${count} photos (${count} × 12 MP JPEG, stand-in engine at full speed):`);
  console.log(`  probe: ${r.probeSeconds.toFixed(1)} s for the library, ${(1000 * r.probeSeconds / count).toFixed(0)} ms per photo`);
  console.log(`  snapshot: ${mb(r.snapshotBytes)}; get_snapshot from the page median ${ms(percentile(r.asked, 50))}`);
  console.log(`  page reloads: median ${ms(percentile(r.reloads, 50))}, max ${ms(Math.max(...r.reloads))} over ${r.reloads.length}`);
  console.log(`  memory (application + web): start ${mb(r.atStart.total)} (app ${mb(r.atStart.app)}, web ${mb(r.atStart.web)}); after adding ${mb(r.afterAdding.total)} (+${mb(growth(r.afterAdding))}: app ${mb(r.afterAdding.app)}, web ${mb(r.afterAdding.web)}); after ${RELOADS} reloads ${mb(r.afterReloads.total)} (+${mb(growth(r.afterReloads))})`);
  console.log(`  ${JOBS}-job batch beside the library: command round trip median ${ms(percentile(r.batch.rtt, 50))}, p99 ${ms(percentile(r.batch.rtt, 99))} over ${r.batch.rtt.length} calls; ${r.batch.reloads.length} reloads, median ${ms(percentile(r.batch.reloads.filter((x) => x.end > 0).map((x) => x.end - x.start), 50))}`);
}

console.log('against the goals:');
for (const count of SIZES) {
  const r = results[count];
  const reload = percentile(r.reloads, 50);
  const growth = Math.max(r.afterAdding.total, r.afterReloads.total) - r.atStart.total;
  const rtt = percentile(r.batch.rtt, 99);
  const goals = count <= 200
    ? [`snapshot ${mb(r.snapshotBytes)} (≤ 1 MB)`, `reload ${ms(reload)} (≤ 50 ms)`, `memory growth ${mb(growth)} (≤ 150 MB)`]
    : [`reload ${ms(reload)} (≤ 300 ms)`, `memory growth ${mb(growth)} (≤ 600 MB)`];
  console.log(`${count} photos: ${[...goals, `round trip p99 ${ms(rtt)} (≤ 100 ms)`].join(', ')}`);
}
