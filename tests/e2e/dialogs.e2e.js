import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { waitInPage, withApp, xInput } from './harness.js';

async function startDialog(driver, kind, options) {
  await waitInPage(driver, 'return !!window.__QUELLORA__');
  await driver.executeScript(`window.__answer = undefined;
    window.__QUELLORA__.dialog[arguments[0]](arguments[1]).then(
      (v) => { window.__answer = { ok: true, value: v }; }, (e) => { window.__answer = { ok: false, value: String(e) }; });`,
  kind, options);
}

test('a chooser closed with Escape settles the request with null', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await startDialog(driver, 'open', { title: 'Pick media', multiple: true });
    xInput(env, 'Pick media', ['key', 'Escape']);
    assert.deepEqual(await waitInPage(driver, 'return window.__answer'), { ok: true, value: null });
  });
});

test('the open chooser answers the chosen paths, the save chooser the destination', async (t) => {
  await withApp(t, {}, async ({ driver, env, profile }) => {
    const file = path.join(profile.env.HOME, 'photo.png');
    fs.writeFileSync(file, 'x');
    await startDialog(driver, 'open', { title: 'Pick media', multiple: true, defaultPath: profile.env.HOME });
    xInput(env, 'Pick media', ['key', 'ctrl+l'], ['type', file], ['key', 'Return']);
    assert.deepEqual(await waitInPage(driver, 'return window.__answer'), { ok: true, value: [file] });

    await startDialog(driver, 'save', { title: 'Export', defaultPath: 'quellora-benchmark-v1.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
    xInput(env, 'Export', ['key', 'ctrl+a'], ['type', path.join(profile.env.HOME, 'out.json')], ['key', 'Return']);
    assert.deepEqual(await waitInPage(driver, 'return window.__answer'), { ok: true, value: path.join(profile.env.HOME, 'out.json') });
  });
});
