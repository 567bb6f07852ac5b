// A second start with --auto-start while the user has File → Add Media… open: the start waits for
// the GTK chooser, so the file the user then picks is added rather than refused by a running queue.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { answerFileChooser, invoke, sleep, until, waitForReady, waitInPage, windowShown, withApp, xInput } from './harness.js';
import { writePng } from './png.js';

// The native snapshot once `ready` (page-side source over `s`) holds for it.
const snapshotWhen = (driver, ready, timeoutMs) => waitInPage(driver, `
  return window.__QUELLORA__.invoke('get_snapshot', {}).then((s) => (${ready}) && s);`, timeoutMs);

test('an automatic start handed over under the open "Add Media…" chooser waits for it, and the pick is added', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async (app) => {
    const { driver, env, profile } = app;
    await waitForReady(driver);
    const folder = path.join(profile.env.HOME, 'photos');
    fs.mkdirSync(folder);
    const handed = path.join(folder, 'handed.png');
    const picked = path.join(folder, 'picked.png');
    writePng(handed, 96, 64);
    writePng(picked, 80, 60);

    // File → Add Media… with real keys; the chooser is up before anything is handed over.
    xInput(env, 'Quellora', ['key', 'F10'], ['key', 'Down'], ['key', 'Return']);
    await until('the "Open File" chooser did not appear', () => windowShown(env, 'Open File'));

    const second = await app.secondStart(['--auto-start', '--preset', 'quick', 'handed.png'], { cwd: folder });
    assert.equal(second.code, 0, second.output);
    await snapshotWhen(driver, `s.media.some((m) => m.path === ${JSON.stringify(handed)} && m.probe_status === 'ready')`, 20000);

    // Past the 300 ms gathering and a few reloads: nothing is queued while the chooser is open.
    const holdEnd = Date.now() + 900;
    while (Date.now() < holdEnd) {
      const { value } = await invoke(driver, 'get_snapshot');
      assert.deepEqual(value.jobs.map((job) => job.status), [], 'a job was queued under the open chooser');
      await sleep(100);
    }
    assert.ok(windowShown(env, 'Open File'), 'the chooser closed by itself');

    await answerFileChooser(env, 'Open File', picked);
    const done = await snapshotWhen(driver, `s.media.length === 2 && s.jobs.length > 0
      && s.jobs.every((job) => job.status === 'completed')`, 30000);
    const pathOf = new Map(done.media.map((item) => [item.id, item.path]));
    assert.deepEqual(done.media.map((item) => item.path).sort(), [handed, picked]);
    assert.deepEqual(done.jobs.map((job) => pathOf.get(job.media_id)), [handed]);
    for (const job of done.jobs) assert.ok(fs.statSync(job.output_path).size > 0, job.output_path);
    assert.equal(done.settings.quality, 'quick');
    assert.equal(await driver.executeScript(`return document.querySelector('.modal')?.textContent ?? ''`), '');
  });
});
