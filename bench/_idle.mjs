import path from 'node:path';
import { addLibrary, BATCH_MODEL } from '../tests/e2e/batch.js';
import { launch, sleep, waitInPage } from '../tests/e2e/harness.js';
const N = Number(process.env.N || 2000);
const app = await launch({ models: [BATCH_MODEL], env: { STANDIN_FAST: '1' } });
try {
  const { driver, profile } = app;
  await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
  await addLibrary(driver, path.join(profile.env.HOME, 'library'), N);
  await waitInPage(driver, `return document.querySelector('.media-pane .count')?.textContent.trim() === '${N}'`, 60000);
  await sleep(1500);
  for (let i = 0; i < 5; i++) {
    const r = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const bridge = window.__QUELLORA__;
      const out = {};
      let replyAt = 0, textLen = 0;
      const onReply = (e) => { const d = String(e.detail); if (d.length > 100000) { replyAt = performance.now(); textLen = d.length; } };
      document.addEventListener('__quellora_reply', onReply);
      const t0 = performance.now();
      const p1 = bridge.invoke('get_snapshot', {}).then((v) => { out.snapResolved = performance.now() - t0; return v; });
      const probes = [];
      for (let k = 1; k <= 8; k++) setTimeout(() => { const s = performance.now(); bridge.invoke('nope', {}).catch(() => {}).finally(() => probes.push([Math.round(s - t0), Math.round(performance.now() - s)])); }, k * 15);
      p1.then((v) => {
        out.replyEvent = replyAt - t0; out.len = textLen;
        const text = JSON.stringify(v);
        const a = performance.now(); JSON.parse(text); out.parseMs = performance.now() - a;
        setTimeout(() => { document.removeEventListener('__quellora_reply', onReply); out.probes = probes; done(out); }, 400);
      });`);
    console.log(JSON.stringify(r));
  }
} finally { console.log(app.log().split("\n").filter(l => l.includes("TIMING")).slice(-12).join("\n")); await app.close(); }
