// A second start with --auto-start while the user has a File menu chooser open: the start waits for
// the GTK chooser and for everything the pick does, so the files the user picks are added and the
// settings the pick brings are saved rather than refused by a running queue.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { answerFileChooser, invoke, sleep, until, waitForReady, waitInPage, windowShown, withApp, xInput } from './harness.js';
import { writePng } from './png.js';

// The native snapshot once `ready` (page-side source over `s`) holds for it.
const snapshotWhen = (driver, ready, timeoutMs) => waitInPage(driver, `
  return window.__QUELLORA__.invoke('get_snapshot', {}).then((s) => (${ready}) && s);`, timeoutMs);

/**
 * Opens the File menu's item `menuDowns` steps down with real keys, then, with its chooser `title`
 * up, has a second start hand over a photo with --auto-start, and checks that nothing is queued
 * past the gathering and a few reloads. Answers the handed photo's path.
 */
async function handOverUnderChooser(app, menuDowns, title) {
  const { driver, env, profile } = app;
  await waitForReady(driver);
  const folder = path.join(profile.env.HOME, 'photos');
  fs.mkdirSync(folder);
  const handed = path.join(folder, 'handed.png');
  writePng(handed, 96, 64);

  xInput(env, 'Quellora', ['key', 'F10'], ...Array(menuDowns).fill(['key', 'Down']), ['key', 'Return']);
  await until(`the "${title}" chooser did not appear`, () => windowShown(env, title));

  const second = await app.secondStart(['--auto-start', '--preset', 'quick', 'handed.png'], { cwd: folder });
  assert.equal(second.code, 0, second.output);
  await snapshotWhen(driver, `s.media.some((m) => m.path === ${JSON.stringify(handed)} && m.probe_status === 'ready')`, 20000);

  const holdEnd = Date.now() + 900;
  while (Date.now() < holdEnd) {
    const { value } = await invoke(driver, 'get_snapshot');
    assert.deepEqual(value.jobs.map((job) => job.status), [], 'a job was queued under the open chooser');
    await sleep(100);
  }
  assert.ok(windowShown(env, title), 'the chooser closed by itself');
  return handed;
}

// Once the handed photo's job has completed: answers the snapshot after checking that it was the
// only job, that its result was written and that no message window is up.
async function handedDone(driver, media, handed) {
  const done = await snapshotWhen(driver, `s.media.length === ${media.length} && s.jobs.length > 0
    && s.jobs.every((job) => job.status === 'completed')`, 30000);
  const pathOf = new Map(done.media.map((item) => [item.id, item.path]));
  assert.deepEqual(done.media.map((item) => item.path).sort(), [...media].sort());
  assert.deepEqual(done.jobs.map((job) => pathOf.get(job.media_id)), [handed]);
  for (const job of done.jobs) assert.ok(fs.statSync(job.output_path).size > 0, job.output_path);
  assert.equal(done.settings.quality, 'quick');
  assert.equal(await driver.executeScript(`return document.querySelector('.modal')?.textContent ?? ''`), '');
  return done;
}

test('an automatic start handed over under the open "Add Media…" chooser waits for it, and the pick is added', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async (app) => {
    const handed = await handOverUnderChooser(app, 1, 'Open File');
    const picked = path.join(path.dirname(handed), 'picked.png');
    writePng(picked, 80, 60);
    await answerFileChooser(app.env, 'Open File', picked);
    await handedDone(app.driver, [handed, picked], handed);
  });
});

test('an automatic start handed over under the open "Add Folder…" chooser goes once the picked folder is added and its settings saved', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async (app) => {
    const handed = await handOverUnderChooser(app, 2, 'Choose Folder');
    const shoot = path.join(app.profile.env.HOME, 'shoot');
    fs.mkdirSync(shoot);
    const photos = ['one.png', 'two.png'].map((name) => path.join(shoot, name));
    for (const photo of photos) writePng(photo, 80, 60);
    await answerFileChooser(app.env, 'Choose Folder', shoot);
    const done = await handedDone(app.driver, [handed, ...photos], handed);
    const results = path.join(shoot, 'Quellora Results');
    assert.equal(done.settings.batch_mode, true);
    assert.equal(done.settings.output_directory, results);
    // The start went after the folder's output folder was saved, so its result is written there.
    assert.equal(path.dirname(done.jobs[0].output_path), results);
  });
});
