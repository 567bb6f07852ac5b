// A batch cut short by closing the window, resumed at the next start on the same profile: three
// real photos, the window closed (as a window manager closes it) while the second one runs. The
// next start marks that job interrupted and resumes the third; the resumed run continues the run the
// profile kept, so it must not end on "Complete" with a photo never written, and counts the whole
// batch: the first photo written before the close as well as the interrupted one.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { closeAndWaitForExit, invoke, launch, makeProfile, until, waitInPage } from './harness.js';
import { readRows, selectRowAndWaitForStrip, STOPPED_PILL, STOPPED_STRIP } from './rows.js';

const snapshot = async (driver) => (await invoke(driver, 'get_snapshot')).value;

test('the run the next start resumes counts the whole batch, with the job the window closed on', async (t) => {
  const profile = makeProfile();
  t.after(() => profile.remove());
  let names;

  // First start: slow tiles, so the second photo is caught running.
  const first = await launch({ profile, models: [BATCH_MODEL], env: { STANDIN_TILE_DELAY_MS: '400' } });
  try {
    const { driver } = first;
    const { files, snap, ids } = await addProbedPhotos(driver, profile, 3, 3);
    names = files.map((file) => path.basename(file));
    await startBatch(driver, profile, snap, ids, { output_format: 'jpg', tile_size: 1024 });
    await until('the second photo did not run', async () => {
      const s = await snapshot(driver);
      const statusOf = (id) => s.jobs.find((job) => job.media_id === id)?.status;
      return statusOf(ids[0]) === 'completed' && statusOf(ids[1]) === 'running';
    }, 120000);

    await closeAndWaitForExit(first);
  } finally {
    await first.close({ keepProfile: true });
  }

  // Second start on the same profile: the third photo is resumed and the run ends counting all three.
  const second = await launch({ profile });
  try {
    const { driver } = second;
    const ended = await until('the resumed queue did not end', async () => {
      const s = await snapshot(driver);
      const inFlight = s.jobs.some((job) => ['queued', 'starting', 'running', 'cancelling'].includes(job.status));
      return !inFlight && s.runtime.worker === 'ready' && s.runtime.active_job_id === '' && s.runtime.run.ended && s;
    }, 120000);
    const statuses = Object.fromEntries(ended.jobs.map((job) => [job.media_name, job.status]));
    assert.deepEqual(names.map((name) => statuses[name]), ['completed', 'interrupted', 'completed']);
    const expected = `2 of 3 written; 1 could not be processed: ${names[1]}: The desktop host stopped before the job finished.`;
    assert.equal(ended.runtime.status_title, 'Finished with errors', ended.runtime.status_detail);
    assert.equal(ended.runtime.status_detail, expected);
    assert.equal(ended.runtime.run.written, 2);
    assert.equal(ended.runtime.run.failed, 1);
    assert.equal(ended.runtime.run.first_failed_name, names[1]);

    // Only the photo the window closed on is marked, with the reason, on its row and beside its preview.
    const stopped = 'The desktop host stopped before the job finished.';
    await waitInPage(driver, `return document.querySelectorAll('.media-row .interrupted-badge').length === 1`, 15000);
    const rows = await readRows(driver);
    for (const row of rows) {
      const marked = row.name === names[1];
      assert.deepEqual(row.pills, marked ? [STOPPED_PILL] : [], JSON.stringify(row));
      assert.equal(row.label, marked ? `${STOPPED_PILL}: ${stopped}` : '', JSON.stringify(row));
    }
    await selectRowAndWaitForStrip(driver, names[1], `${STOPPED_STRIP}: ${stopped}`);
  } finally {
    await second.close({ keepProfile: true });
  }
});
