// Start-up and memory of the real window: time from launch to the page's first rendered state,
// and PSS summed over quellora-raza and its WebKit processes. Run under a display (xvfb-run).
// Goals: start-up ≤ 1.2 s, PSS ≤ 220 MB; measured floors on the reference machine: a trivial page
// loads ≈ 0.8 s after launch, PSS 182-243 MB.
import fs from 'node:fs';
import { launch, processes, waitInPage } from '../tests/e2e/harness.js';

const runs = Number(process.env.BENCH_RUNS || 5);

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

function treePss(root) {
  const all = processes();
  let total = 0;
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    total += pssKiB(pid);
    stack.push(...all.filter((p) => p.ppid === pid).map((p) => p.pid));
  }
  return total;
}

const startups = [];
const pss = [];
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const app = await launch();
  try {
    // The page has mounted and replaced its loading text with the rendered state.
    await waitInPage(app.driver,
      'return document.readyState === "complete" && !!document.getElementById("app") && !document.getElementById("app").textContent.includes("Loading Quellora interface")', 30000);
    startups.push(Number(process.hrtime.bigint() - t0) / 1e9);
    await new Promise((r) => setTimeout(r, 2000));  // let the web process settle
    pss.push(treePss(app.pid()) / 1024);
  } finally {
    await app.close();
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`startup to first render: median ${median(startups).toFixed(3)} s over ${runs} runs (goal ≤ 1.2 s; floor ≈ 0.8 s) [includes the WebDriver session set-up]`);
console.log(`PSS app + WebKit processes: median ${median(pss).toFixed(0)} MB (goal ≤ 220 MB; floor 182-243 MB)`);
