// Responsiveness of the real window during a fast batch over a large library: the stand-in engine
// at full speed runs 200 picture jobs while the library holds 2,000 (and then 200) media items.
// Printed per library size: the round trip of an unknown command sent every 100 ms (median, p99),
// the lateness of a 100 ms page timer (p99), the web process's CPU seconds per 100 jobs, the
// events and snapshot reloads the page saw, and the batch's wall time (from its first event to its
// last job's end, as the page saw them) against the same batch with no window
// (bench_engine_batch_memory with as many jobs on the same picture) as a ratio.
// Goals: p99 round trip ≤ 100 ms, p99 timer lateness ≤ 50 ms, web CPU ≤ 1 s per 100 jobs at 2,000
// media and at most 1.5× its figure at 200 media, wall time ≤ 1.2× the windowless batch.
// Each figure is the median over BENCH_RUNS rounds (5). BENCH_JOBS, BENCH_LIBRARIES (comma-separated
// sizes) and BENCH_RUNS shorten a run. BENCH_PERF_DIR=DIR records the web process and the
// application with `perf record -g` during each batch, into DIR (the last round's).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BATCH_MODEL, BATCH_PICTURE, collectProbes, installProbes, openLibrary, startBatch, waitForFinished } from '../tests/e2e/batch.js';
import { buildDir, launch, processes, readStat, sleep } from '../tests/e2e/harness.js';
import { ms, percentile } from './lib/figures.mjs';

const JOBS = Number(process.env.BENCH_JOBS || 200);
const LIBRARIES = (process.env.BENCH_LIBRARIES || '2000,200').split(',').map(Number);
const TICKS_PER_SECOND = 100;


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

// CPU seconds so far of each thread of a process, summed by thread name.
function threadSeconds(pid) {
  const out = {};
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const task of tasks) {
    const stat = readStat(`/proc/${pid}/task/${task}/stat`);
    if (stat) out[stat.comm] = (out[stat.comm] ?? 0) + stat.ticks / TICKS_PER_SECOND;
  }
  return out;
}

// "name 0.12 s" for each thread that used CPU between the two readings, busiest first.
function threadDelta(before, after) {
  return Object.entries(after)
    .map(([name, seconds]) => [name, seconds - (before[name] ?? 0)])
    .filter(([, seconds]) => seconds > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([name, seconds]) => `${name} ${seconds.toFixed(2)} s`)
    .join(', ');
}

// `perf record` of the process until the answered stop function is called; nothing without BENCH_PERF_DIR.
function perfRecord(pid, name) {
  const dir = process.env.BENCH_PERF_DIR;
  if (!dir || !pid) return async () => {};
  fs.mkdirSync(dir, { recursive: true });
  const perf = spawn('perf', ['record', '-F', '499', '-g', '-p', String(pid), '-o', path.join(dir, `${name}.perf.data`)], { stdio: 'ignore' });
  const exited = new Promise((resolve) => perf.once('exit', resolve));
  return async () => {
    perf.kill('SIGINT');
    await exited;
  };
}

async function windowedBatch(libraryCount) {
  const app = await launch({ models: [BATCH_MODEL], env: { STANDIN_FAST: '1' } });
  try {
    const { driver, profile } = app;
    // The page has taken in the whole library before the clock starts.
    const snap = await openLibrary(driver, profile, libraryCount);
    await sleep(2000);
    const appPid = app.pid();
    await installProbes(driver);
    const webPid = processes().find((p) => p.ppid === appPid && p.comm.startsWith('WebKitWebProces'))?.pid;
    const stopProfiles = [perfRecord(webPid, `web-${libraryCount}`), perfRecord(appPid, `app-${libraryCount}`)];
    const before = cpuSeconds(appPid);
    const webThreadsBefore = threadSeconds(webPid);
    const t0 = process.hrtime.bigint();
    await startBatch(driver, profile, snap, snap.media.slice(0, JOBS).map((item) => item.id));
    await waitForFinished(driver, JOBS, 600_000);
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const after = cpuSeconds(appPid);
    const webThreads = threadDelta(webThreadsBefore, threadSeconds(webPid));
    await Promise.all(stopProfiles.map((stop) => stop()));
    const figures = await collectProbes(driver);
    return { wall, web: after.web - before.web, app: after.app - before.app, webThreads, ...figures };
  } finally {
    await app.close();
  }
}

function headlessBatch() {
  const program = path.join(buildDir, 'bench_engine_batch_memory');
  if (!fs.existsSync(program)) return null;
  const run = spawnSync(program, [], {
    env: { ...process.env, ENGINE_BATCH_JOBS: String(JOBS), ENGINE_BATCH_PICTURE: `${BATCH_PICTURE.width}x${BATCH_PICTURE.height}` },
    encoding: 'utf8',
  });
  const match = /wrote their output in ([\d.]+) s/.exec(run.stdout);
  return match ? Number(match[1]) : null;
}

// The machine's speed varies from run to run (the windowless batch alone by ±20 %), so each figure is
// the median over BENCH_RUNS rounds; a round runs the windowless batch and then each library size,
// and its ratio compares the two batches of that round.
const RUNS = Number(process.env.BENCH_RUNS || 5);
const rounds = Object.fromEntries(LIBRARIES.map((count) => [count, []]));
for (let round = 1; round <= RUNS; round += 1) {
  const headless = headlessBatch();
  for (const count of LIBRARIES) {
    const r = await windowedBatch(count);
    // A reload still on its way when the batch ends has no answer yet.
    const reloadMs = r.reloads.filter((reload) => reload.end > 0).map((reload) => reload.end - reload.start);
    // The batch as the page saw it: from its first event to the end of its last job. The wall time
    // around it adds the WebDriver calls that start the batch and poll for its end.
    const span = (r.lastFinish - r.firstEvent) / 1000;
    const figures = {
      rttMedian: percentile(r.rtt, 50),
      rttP99: percentile(r.rtt, 99),
      lateP99: percentile(r.late, 99),
      webPerHundred: (r.web / JOBS) * 100,
      ratio: headless ? span / headless : NaN,
    };
    rounds[count].push(figures);
    const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
    console.log(`round ${round}, ${count} media, ${JOBS} jobs (load average ${load}):`);
    console.log(`  command round trip: median ${ms(figures.rttMedian)}, p99 ${ms(figures.rttP99)} over ${r.rtt.length} calls; 100 ms timer lateness: p99 ${ms(figures.lateP99)} over ${r.late.length} ticks`);
    console.log(`  web process CPU ${r.web.toFixed(2)} s = ${figures.webPerHundred.toFixed(2)} s per 100 jobs (by thread: ${r.webThreads}); application CPU ${r.app.toFixed(2)} s`);
    console.log(`  events: ${r.stateChanged} "state-changed", ${r.workerMessages} "worker-message"; snapshot reloads ${r.reloads.length} (at most ${r.maxInFlight} in flight, round trip median ${ms(percentile(reloadMs, 50))}, max ${ms(Math.max(0, ...reloadMs))})`);
    console.log(`  batch ${span.toFixed(2)} s from its first event to its last job's end on the page (${r.wall.toFixed(2)} s with the WebDriver calls around it); without a window ${headless ? `${headless.toFixed(2)} s, ratio ${figures.ratio.toFixed(2)}` : 'not measured (bench_engine_batch_memory missing)'}`);
  }
}

const median = (count, key) => percentile(rounds[count].map((figures) => figures[key]), 50);
console.log(`medians over ${RUNS} rounds:`);
for (const count of LIBRARIES) {
  console.log(`${count} media: round trip p99 ${ms(median(count, 'rttP99'))} (goal ≤ 100 ms), timer lateness p99 ${ms(median(count, 'lateP99'))} (goal ≤ 50 ms), web CPU ${median(count, 'webPerHundred').toFixed(2)} s per 100 jobs (goal ≤ 1 s at 2,000 media), batch with the window ${Number.isNaN(median(count, 'ratio')) ? 'not compared' : `${median(count, 'ratio').toFixed(2)}×`} the windowless one (goal ≤ 1.2)`);
}
if (rounds[2000] && rounds[200]) {
  console.log(`web CPU per 100 jobs, 2,000 against 200 media: ${(median(2000, 'webPerHundred') / median(200, 'webPerHundred')).toFixed(2)}× (goal ≤ 1.5×)`);
}
