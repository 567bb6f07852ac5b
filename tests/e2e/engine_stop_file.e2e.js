// A file that stops the engine, in the real window: six real photos probed, then a seventh file whose
// reading stops the engine a second in, added just before a batch of the six is started at once.
// The file must be given up, at most the one job in flight at the first stop lost, every other
// photo written, and the engine left ready.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { invoke, waitInPage, withApp } from './harness.js';

const STOPS_THE_ENGINE = 'stops-engine';
const ENGINE = { STANDIN_EXIT_ON_PROBE: STOPS_THE_ENGINE, STANDIN_PROBE_DELAY_MS: '1000', STANDIN_TILE_DELAY_MS: '150' };

test('a file that stops the engine while a batch runs costs one job at most', async (t) => {
  await withApp(t, { models: [BATCH_MODEL], env: ENGINE }, async ({ driver, profile }) => {
    const { files, snap, ids } = await addProbedPhotos(driver, profile, 6, 3);

    const culprit = path.join(path.dirname(files[0]), `${STOPS_THE_ENGINE}.jpg`);
    fs.copyFileSync(files[0], culprit);
    const more = await invoke(driver, 'add_media', { paths: [culprit], replace: false });
    assert.equal(more.ok, true, JSON.stringify(more));
    await startBatch(driver, profile, snap, ids, { output_format: 'jpg', tile_size: 1024 });

    const settled = `return window.__QUELLORA__.invoke('get_snapshot').then((s) => {
      const ids = ${JSON.stringify(ids)};
      const jobs = s.jobs.filter((job) => ids.includes(job.media_id));
      return jobs.length === ids.length && jobs.every((job) => ['completed', 'interrupted', 'failed', 'cancelled'].includes(job.status))
        && s.media.some((item) => item.path === ${JSON.stringify(culprit)} && item.probe_status !== 'pending');
    })`;
    await waitInPage(driver, settled, 120000);

    const native = (await invoke(driver, 'get_snapshot')).value;
    const item = native.media.find((m) => m.path === culprit);
    assert.equal(item.probe_status, 'failed');
    assert.equal(item.error, 'The inference engine stopped while reading this file.');
    const statuses = ids.map((id) => native.jobs.find((job) => job.media_id === id).status);
    t.diagnostic(`jobs: ${statuses.join(', ')}`);
    assert.ok(statuses.filter((s) => s === 'interrupted').length <= 1, statuses.join(', '));
    assert.equal(statuses.filter((s) => s === 'completed').length >= 5, true, statuses.join(', '));
    for (const job of native.jobs.filter((j) => j.status === 'completed')) assert.ok(fs.existsSync(job.output_path), job.output_path);
    assert.equal(native.runtime.worker, 'ready', native.runtime.status_detail);
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() !== 'Engine unavailable'`, 5000);
  });
});
