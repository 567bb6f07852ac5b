// A file that stops the engine, read alone when the program is killed, in the real window: three
// real photos and a fourth file whose reading stops the engine, added just before a batch of the
// three is started. The first stop costs the job in flight; the next engine reads the file alone
// while the status bar says why the queue waits, and the program is killed then. Started again on
// the same profile, it must read the file alone before the resumed queue and give it up when it
// stops the engine again: one job lost in all, every other photo written.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { invoke, launch, makeProfile, until, waitInPage } from './harness.js';

const STOPS_THE_ENGINE = 'stops-engine';
// The engine stops this long after it starts reading the file: the time there is to kill the program
// while it does.
const PROBE_DELAY_MS = 2500;
const ENGINE = {
  STANDIN_EXIT_ON_PROBE: STOPS_THE_ENGINE, STANDIN_PROBE_DELAY_MS: String(PROBE_DELAY_MS), STANDIN_TILE_DELAY_MS: '150',
};
const CHECKING_TITLE = 'Checking a file';
const CHECKING_DETAIL = 'A file that stopped the inference engine is being read on its own. The queue goes on after it.';
const IN_FLIGHT = ['queued', 'starting', 'running', 'cancelling'];

const snapshot = async (driver) => (await invoke(driver, 'get_snapshot')).value;

test('a file read alone when the program is killed is given up at the next start without costing a second job', async (t) => {
  const profile = makeProfile();
  t.after(() => profile.remove());
  let culprit;
  let ids;

  const first = await launch({ profile, models: [BATCH_MODEL], env: ENGINE });
  try {
    const { driver } = first;
    const added = await addProbedPhotos(driver, profile, 3, 3);
    ids = added.ids;
    culprit = path.join(path.dirname(added.files[0]), `${STOPS_THE_ENGINE}.jpg`);
    fs.copyFileSync(added.files[0], culprit);
    const pid = first.pid();
    const more = await invoke(driver, 'add_media', { paths: [culprit], replace: false });
    assert.equal(more.ok, true, JSON.stringify(more));
    await startBatch(driver, profile, added.snap, ids, { output_format: 'jpg', tile_size: 1024 });

    // The look before the one that finds the file read alone did not: it was sent to the engine
    // after `notYet`, and the engine stops no sooner than PROBE_DELAY_MS after that.
    let notYet = Date.now();
    const isolated = await until('the file was not read alone after the first stop', async () => {
      const lookedAt = Date.now();
      const s = await snapshot(driver);
      if (s.runtime.status_title === CHECKING_TITLE) return s;
      notYet = lookedAt;
      return false;
    }, 60000);
    assert.equal(isolated.runtime.status_detail, CHECKING_DETAIL);
    assert.equal(isolated.media.find((item) => item.path === culprit).probe_status, 'pending');
    assert.ok(isolated.jobs.some((job) => job.status === 'queued'), 'no job waits for the file');
    // The window shows the native line as it is, with the jobs that wait.
    await waitInPage(driver, `const title = document.querySelector('.status-title')?.textContent.trim() ?? '';
      return title.startsWith(${JSON.stringify(CHECKING_TITLE)}) && title.includes('queued')
        && document.querySelector('.status-detail')?.textContent.trim() === ${JSON.stringify(CHECKING_DETAIL)}`, 1500);
    process.kill(pid, 'SIGKILL');
    const killedAfter = Date.now() - notYet;
    t.diagnostic(`killed ${killedAfter} ms after the last look that found no file read alone`);
    assert.ok(killedAfter < PROBE_DELAY_MS, `killed ${killedAfter} ms on: the engine may have stopped first`);
  } finally {
    await first.close({ keepProfile: true });
  }

  const second = await launch({ profile, env: ENGINE });
  try {
    const { driver } = second;
    const ended = await until('the resumed queue did not end', async () => {
      const s = await snapshot(driver);
      const item = s.media.find((m) => m.path === culprit);
      const settled = !s.jobs.some((job) => IN_FLIGHT.includes(job.status)) && item.probe_status !== 'pending';
      return settled && s.runtime.worker === 'ready' && s;
    }, 120000);
    const item = ended.media.find((m) => m.path === culprit);
    assert.equal(item.probe_status, 'failed');
    assert.equal(item.error, 'The inference engine stopped while reading this file.');
    const jobs = ids.map((id) => ended.jobs.find((job) => job.media_id === id));
    const statuses = jobs.map((job) => job.status);
    t.diagnostic(`jobs: ${statuses.join(', ')}`);
    assert.equal(statuses.filter((s) => s === 'interrupted').length, 1, statuses.join(', '));
    assert.equal(statuses.filter((s) => s === 'completed').length, 2, statuses.join(', '));
    for (const job of jobs.filter((j) => j.status === 'completed')) assert.ok(fs.existsSync(job.output_path), job.output_path);
  } finally {
    await second.close({ keepProfile: true });
  }
});
