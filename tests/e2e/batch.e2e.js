// A fast batch over a library of a few hundred photos in the real window: the page keeps its
// snapshot reloads one at a time while the events stream in, reloads during the batch and after
// it, and ends showing the native state; long and short answers reach their own calls. A smaller
// batch shows the spacing of event deliveries to a page with time to spare.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { BATCH_MODEL, collectProbes, installProbes, openLibrary, startBatch, waitForFinished } from './batch.js';
import { invoke, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

const LIBRARY = 240;
const JOBS = 100;
// Small enough that the page has time to spare between the batch's events.
const STREAM_JOBS = 40;
// Rows added with paths of about 3,400 characters, for an answer that comes in parts.
const LONG_ROWS = 180;

// The window with the stand-in at full speed and a library of `count` photos the page has taken
// in, its probes installed.
function withLibrary(t, count, body) {
  return withApp(t, { models: [BATCH_MODEL], env: { STANDIN_FAST: '1' } }, async ({ driver, profile }) => {
    const snap = await openLibrary(driver, profile, count, { addMs: 60000, shownMs: 20000 });
    await installProbes(driver);
    await body({ driver, profile, snap });
  });
}

test('a fast batch: reloads never overlap, follow the batch, and the page ends on the native state', async (t) => {
  await withLibrary(t, LIBRARY, async ({ driver, profile, snap }) => {
    // Once the events flow, the page is kept busy for 400 ms: what the engine says meanwhile must
    // reach it afterwards in one delivery, not as a backlog of small ones.
    await driver.executeScript(`
      const b = window.__batch;
      window.__QUELLORA__.listen('worker-message', () => {
        if (b.blockEnd !== undefined) return;
        b.blockEnd = 0;
        setTimeout(() => {
          const end = performance.now() + 400;
          while (performance.now() < end) { /* busy */ }
          b.blockEnd = performance.now();
        });
      });`);
    await startBatch(driver, profile, snap, snap.media.slice(0, JOBS).map((item) => item.id));
    await waitForFinished(driver, JOBS, 60000);
    // A reload follows the last event.
    await waitInPage(driver, 'const b = window.__batch; return b.reloads.at(-1)?.start > b.lastEvent && b.inFlight === 0', 10000);
    const probes = await collectProbes(driver);
    // The page settles on the native state: every job done, no queue badge, the final status.
    const native = (await invoke(driver, 'get_snapshot')).value;
    assert.equal(native.jobs.filter((job) => job.status === 'completed').length, JOBS);
    await waitInPage(driver, `return !document.querySelector('.media-row .pill.queue')
      && document.querySelector('.status-title')?.textContent.trim() === ${JSON.stringify(native.runtime.status_title)}`, 10000);

    assert.equal(probes.maxInFlight, 1, JSON.stringify(probes.reloads));
    // One delivery may already be on its way when the page is busy; the next holds the rest.
    const afterBlock = probes.deliveries.filter((d) => d.at >= probes.blockEnd).slice(0, 2);
    assert.ok(Math.max(...afterBlock.map((d) => d.events)) >= 50, JSON.stringify(afterBlock));
    assert.ok(probes.stateChanged >= 4 * JOBS, `only ${probes.stateChanged} "state-changed" events`);
    // Far fewer reloads than events, and some while the events still came.
    assert.ok(probes.reloads.length < probes.stateChanged / 4, `${probes.reloads.length} reloads`);
    // A reload waits at most 0.5 s, plus up to 4 s after a slow previous one: a longer batch has
    // one while it runs.
    const during = probes.reloads.filter((reload) => reload.start < probes.lastEvent);
    const batchMs = probes.lastEvent - probes.firstEvent;
    assert.ok(during.length >= 1 || batchMs < 4500, `no reload during a batch of ${batchMs} ms`);

    // Answers of every size reach their own calls. A long one (this snapshot) comes in parts, so
    // short ones asked after it can pass it; its text beyond ASCII (the device's "·") reads back
    // unchanged. Rows carry no pictures, so files deep in long folder names make the answer long.
    const deep = path.join(profile.env.HOME, ...Array.from({ length: 14 }, (_, i) => `${String(i).padStart(2, '0')}${'d'.repeat(240)}`));
    fs.mkdirSync(deep, { recursive: true });
    const deepFiles = Array.from({ length: LONG_ROWS }, (_, i) => path.join(deep, `deep-${i}.png`));
    for (const file of deepFiles) writePng(file, 8, 8);
    const addedDeep = await invoke(driver, 'add_media', { paths: deepFiles, replace: false });
    assert.equal(addedDeep.ok, true, JSON.stringify(addedDeep));
    const answers = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const bridge = window.__QUELLORA__;
      const settle = (call) => call.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
      Promise.all([bridge.invoke('get_snapshot'), bridge.invoke('no_such_command_a'), bridge.invoke('update_status'),
        bridge.invoke('no_such_command_b')].map(settle))
        .then(([snapshot, a, status, b]) => done({
          media: snapshot.ok && snapshot.value.media.length, device: snapshot.ok && snapshot.value.capabilities.devices[0].name,
          size: snapshot.ok && JSON.stringify(snapshot.value).length, a, b,
          status: status.ok && typeof status.value.configured }));`);
    assert.equal(answers.media, LIBRARY + LONG_ROWS);
    assert.ok(answers.size > 512 * 1024, `a snapshot of ${answers.size} characters is not a long answer`);
    assert.equal(answers.device, native.capabilities.devices[0].name);
    assert.match(answers.device, /·/);
    assert.deepEqual(answers.a, { ok: false, value: 'Command no_such_command_a not found' });
    assert.deepEqual(answers.b, { ok: false, value: 'Command no_such_command_b not found' });
    assert.equal(answers.status, 'boolean');
  });
});

test('a fast batch reaches an idle page about ten times a second, in deliveries that gather its events', async (t) => {
  await withLibrary(t, STREAM_JOBS, async ({ driver, profile, snap }) => {
    await startBatch(driver, profile, snap, snap.media.map((item) => item.id));
    await waitForFinished(driver, STREAM_JOBS, 60000);
    const probes = await collectProbes(driver);
    // Deliveries start at least 0.1 s apart (one more for a delivery the page took late).
    const batchMs = probes.lastEvent - probes.firstEvent;
    const events = probes.stateChanged + probes.workerMessages;
    assert.ok(probes.deliveries.length <= batchMs / 100 + 2, `${probes.deliveries.length} deliveries in ${Math.round(batchMs)} ms`);
    assert.ok(events >= 20 * STREAM_JOBS, `only ${events} events`);
  });
});
