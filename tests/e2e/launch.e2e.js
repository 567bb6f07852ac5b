// Files handed to the running window by a second start of the program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { appBinary, invoke, waitForReady, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

test('a second start with --auto-start queues and completes exactly its files, named relative to its folder', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async (app) => {
    const { driver, profile } = app;
    await waitForReady(driver);
    const folder = path.join(profile.env.HOME, 'photos');
    fs.mkdirSync(folder);
    for (const name of ['a.png', 'b.png', 'c.png']) writePng(path.join(folder, name), 96, 64);
    // c.png is already in the library and must not be part of the batch.
    assert.equal((await invoke(driver, 'add_media', { paths: [path.join(folder, 'c.png')], replace: false })).ok, true);

    const second = await app.secondStart(['--auto-start', '--preset', 'quick', 'a.png', 'b.png'], { cwd: folder });
    assert.equal(second.code, 0, second.output);

    const done = await waitInPage(driver, `
      const done = window.__doneJobs;
      window.__QUELLORA__.invoke('get_snapshot', {}).then((s) => { window.__doneJobs = s; });
      return done && done.jobs.length > 0 && done.jobs.every((job) => job.status === 'completed') && done;`, 60000);
    const byId = new Map(done.media.map((item) => [item.id, item.path]));
    assert.deepEqual(done.jobs.map((job) => byId.get(job.media_id)).sort(), [path.join(folder, 'a.png'), path.join(folder, 'b.png')]);
    for (const job of done.jobs) assert.ok(fs.statSync(job.output_path).size > 0, job.output_path);
    assert.equal(done.settings.quality, 'quick');
    assert.equal(await driver.executeScript(`return document.querySelector('.modal')?.textContent ?? ''`), '');
  });
});

// The media paths of the library once it holds `count` items.
const mediaPaths = (driver, count) => waitInPage(driver, `
  const seen = window.__media;
  window.__QUELLORA__.invoke('get_snapshot', {}).then((s) => { window.__media = s.media.map((item) => item.path); });
  return seen && seen.length >= ${count} && seen;`, 20000);

test('a second start hands over its own arguments and folder: a "--" and a folder deleted under the caller', async (t) => {
  await withApp(t, {}, async (app) => {
    const { driver, profile } = app;
    await waitInPage(driver, `return !!document.querySelector('.app-shell:not(.booting)')`, 20000);
    const folder = path.join(profile.env.HOME, 'photos');
    fs.mkdirSync(folder);
    writePng(path.join(folder, 'c.png'), 64, 48);
    // "--" is the preset's value; c.png stays a file. GLib's own parsing would drop the "--" and
    // leave c.png as the preset's value.
    const second = await app.secondStart(['--preset', '--', 'c.png'], { cwd: folder });
    assert.equal(second.code, 0, second.output);
    assert.deepEqual(await mediaPaths(driver, 1), [path.join(folder, 'c.png')]);

    // The caller's folder is deleted and made again under it: its shell still names it in PWD,
    // while the process itself can no longer tell where it is.
    const remade = path.join(profile.env.HOME, 'remade');
    fs.mkdirSync(remade);
    const third = spawnSync('sh', ['-c', 'cd "$1" && rm -r "$1" && mkdir "$1" && cp "$2" "$1/d.png" && exec "$3" d.png',
      'sh', remade, path.join(folder, 'c.png'), appBinary], { env: app.env, cwd: profile.root, timeout: 30000 });
    assert.equal(third.status, 0, `${third.stdout}${third.stderr}`);
    assert.deepEqual((await mediaPaths(driver, 2)).sort(), [path.join(folder, 'c.png'), path.join(remade, 'd.png')]);
  });
});
