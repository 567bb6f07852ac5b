// Photos whose jobs were stopped by the engine's exit have no output: in the real window each row
// and the preview say so, with the reason, also after the program is closed and started again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { BATCH_MODEL, startBatch } from './batch.js';
import { askWindowToClose, invoke, makeProfile, until, waitInPage, withApp } from './harness.js';
import { photoLibrary } from './photos.js';

const EXITED = 'The inference engine exited with exit status: 3';

// Each row's name with its pills and their accessible names.
const READ_ROWS = `return [...document.querySelectorAll('.media-row')].map((row) => ({
  name: row.querySelector('.name').textContent.trim(),
  pills: [...row.querySelectorAll('.pill')].map((pill) => pill.textContent.trim()),
  label: row.querySelector('.interrupted-badge')?.getAttribute('aria-label') ?? '' }))`;

// Waits until all three rows carry the "Not finished" mark with the engine's exit as the reason,
// and selecting one shows the reason beside its preview.
async function expectRowsMarked(driver, names) {
  await waitInPage(driver, `return document.querySelectorAll('.media-row .interrupted-badge').length === 3`, 15000);
  const rows = await driver.executeScript(READ_ROWS);
  assert.deepEqual(rows.map((row) => row.name).sort(), [...names].sort());
  for (const row of rows) {
    assert.deepEqual(row.pills, ['Not finished'], JSON.stringify(row));
    assert.ok(row.label.startsWith(`Not finished: ${EXITED}`), JSON.stringify(row));
  }
  await driver.executeScript(`document.querySelectorAll('.media-row .select')[1].click()`);
  const selected = JSON.stringify(rows[1].name);
  const strip = JSON.stringify(`Processing did not finish: ${EXITED}`);
  await waitInPage(driver, `return document.querySelector('.media-row.selected .name')?.textContent.trim() === ${selected}
    && (document.querySelector('.preview-pane .job-failure')?.textContent.trim() ?? '').startsWith(${strip})`, 10000);
}

// Whether the process `pid` has ended (gone, or a zombie nobody reaped yet).
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'Z';
  } catch {
    return true;
  }
}

test('photos whose jobs the engine dropped by exiting are marked not finished, also after a restart', async (t) => {
  const profile = makeProfile();
  try {
    let names;
    await withApp(t, { profile, models: [BATCH_MODEL], env: { STANDIN_EXIT_MID_JOB: '3' }, keepProfile: true }, async (app) => {
      const { driver } = app;
      await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
      const files = photoLibrary(path.join(profile.env.HOME, 'photos'), 3, 2);
      names = files.map((file) => path.basename(file));
      const added = await invoke(driver, 'add_media', { paths: files, replace: false });
      assert.equal(added.ok, true, JSON.stringify(added));
      await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
        s.media.length === 3 && s.media.every((item) => item.probe_status === 'ready'))`, 60000);
      const snap = (await invoke(driver, 'get_snapshot')).value;
      const out = path.join(profile.root, 'out');
      await startBatch(driver, profile, snap, snap.media.map((item) => item.id), { output_format: 'jpg', tile_size: 1024 });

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
      const pid = app.pid();
      askWindowToClose(app.env, 'Quellora');
      await until('the program did not end after its window was closed', () => ended(pid), 15000);
    });
    await withApp(t, { profile, keepProfile: true }, async ({ driver }) => {
      await expectRowsMarked(driver, names);
    });
  } finally {
    profile.remove();
  }
});
