// An engine that stops reading its input, in the real window: the first engine closes its standard
// input on reading the batch's first job (which it still finishes) and lives on. The request written
// next fails; that engine must be stopped and restarted once, the job it never received must go
// back to the queue, and all five real photos must be written, none left "starting".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { invoke, waitInPage, withApp } from './harness.js';

const PHOTOS = 5;

test('an engine that closes its input is restarted and the batch is written', async (t) => {
  const work = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'quellora-closed-input-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const received = path.join(work, 'received.log');
  const env = {
    STANDIN_FAST: '1',
    STANDIN_CLOSE_STDIN: 'job',
    STANDIN_CLOSE_STDIN_ONCE: path.join(work, 'closed-once'),
    STANDIN_LOG: received,
  };
  await withApp(t, { models: [BATCH_MODEL], env }, async ({ driver, profile }) => {
    const { snap, ids } = await addProbedPhotos(driver, profile, PHOTOS, 2);
    await startBatch(driver, profile, snap, ids, { output_format: 'jpg', tile_size: 1024 });

    const ended = `return window.__QUELLORA__.invoke('get_snapshot').then((s) => {
      const ids = ${JSON.stringify(ids)};
      const jobs = s.jobs.filter((job) => ids.includes(job.media_id));
      return jobs.length === ids.length && jobs.every((job) => !['queued', 'starting', 'running'].includes(job.status))
        && s.runtime.worker === 'ready';
    })`;
    await waitInPage(driver, ended, 60000);

    const native = (await invoke(driver, 'get_snapshot')).value;
    const jobs = ids.map((id) => native.jobs.find((job) => job.media_id === id));
    assert.deepEqual(jobs.map((job) => job.status), Array(PHOTOS).fill('completed'), JSON.stringify(jobs.map((job) => job.error)));
    for (const job of jobs) assert.ok(fs.existsSync(job.output_path), job.output_path);
    const handshakes = fs.readFileSync(received, 'utf8').split('\n').filter((line) => line.includes('"handshake_request"'));
    assert.equal(handshakes.length, 2, 'the engine was restarted once');
    assert.ok(fs.existsSync(path.join(work, 'closed-once')));
  });
});
