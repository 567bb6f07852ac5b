// Photos whose jobs were stopped by the engine's exit have no output: in the real window each row
// and the preview say so, with the reason, also after the program is closed and started again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { closeAndWaitForExit, invoke, makeProfile, waitInPage, withApp } from './harness.js';
import { readRows, selectRowAndWaitForStrip, STOPPED_PILL, STOPPED_STRIP } from './rows.js';

const EXITED = 'The inference engine exited with exit status: 3';

// Waits until all three rows carry the stopped job's mark with the engine's exit as the reason,
// and selecting one shows the reason beside its preview.
async function expectRowsMarked(driver, names) {
  await waitInPage(driver, `return document.querySelectorAll('.media-row .interrupted-badge').length === 3`, 15000);
  const rows = await readRows(driver);
  assert.deepEqual(rows.map((row) => row.name).sort(), [...names].sort());
  for (const row of rows) {
    assert.deepEqual(row.pills, [STOPPED_PILL], JSON.stringify(row));
    assert.ok(row.label.startsWith(`${STOPPED_PILL}: ${EXITED}`), JSON.stringify(row));
  }
  await selectRowAndWaitForStrip(driver, rows[1].name, `${STOPPED_STRIP}: ${EXITED}`);
}

test('photos whose jobs the engine dropped by exiting are marked stopped and not written, also after a restart', async (t) => {
  const profile = makeProfile();
  try {
    let names;
    await withApp(t, { profile, models: [BATCH_MODEL], env: { STANDIN_EXIT_MID_JOB: '3' }, keepProfile: true }, async (app) => {
      const { driver } = app;
      const { files, snap, ids } = await addProbedPhotos(driver, profile, 3, 2);
      names = files.map((file) => path.basename(file));
      const out = path.join(profile.root, 'out');
      await startBatch(driver, profile, snap, ids, { output_format: 'jpg', tile_size: 1024 });

      // Every job stops the engine after its first progress; the restarts take 1, 2 and 3 s.
      await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Could not finish'`, 45000);
      const detail = await driver.executeScript(`return document.querySelector('.status-detail').textContent.trim()`);
      assert.ok(detail.startsWith('0 of 3 written; 3 could not be processed'), detail);
      const native = (await invoke(driver, 'get_snapshot')).value;
      assert.deepEqual(native.jobs.map((job) => job.status), ['interrupted', 'interrupted', 'interrupted']);
      const written = fs.existsSync(out) ? fs.readdirSync(out).filter((name) => !name.startsWith('.')) : [];
      assert.deepEqual(written, []);
      await expectRowsMarked(driver, names);

      // Closed as a window manager does, then started again on the same profile.
      await closeAndWaitForExit(app);
    });
    await withApp(t, { profile, keepProfile: true }, async ({ driver }) => {
      await expectRowsMarked(driver, names);
    });
  } finally {
    profile.remove();
  }
});
