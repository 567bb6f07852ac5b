import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { findWindow, openUpdatesFromMenu, until, waitForReady, waitInPage, windowShown, withApp, xInput } from './harness.js';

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

// While a chooser is open the window behind it takes no clicks, and the page cannot stack a
// second chooser on it. A sheet over the whole page counts the clicks that reach it.
test('a chooser is modal: clicks stay out of the window and a second request answers null', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    const x = { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 15000 };
    const main = findWindow(env, 'Quellora');
    const click = () => execFileSync('xdotool', ['mousemove', '--window', main, '700', '450', 'click', '1'], x);
    await startDialog(driver, 'open', { title: 'Pick media' });
    await driver.executeScript(`window.__clicks = 0;
      const sheet = document.createElement('div');
      sheet.style.cssText = 'position:fixed;inset:0;z-index:2147483647';
      sheet.addEventListener('mousedown', () => { window.__clicks += 1; });
      document.body.append(sheet);`);
    await until('the chooser did not appear', () => windowShown(env, 'Pick media'));
    click();

    await driver.executeScript(`window.__second = undefined;
      window.__QUELLORA__.dialog.open({ title: 'Second chooser' }).then((v) => { window.__second = { value: v }; });`);
    assert.deepEqual(await waitInPage(driver, 'return window.__second'), { value: null });
    assert.equal(windowShown(env, 'Second chooser'), false);

    // Once the chooser is closed a click arrives; had the one before reached the page, X would
    // have delivered it first.
    xInput(env, 'Pick media', ['key', 'Escape']);
    assert.deepEqual(await waitInPage(driver, 'return window.__answer'), { ok: true, value: null });
    click();
    assert.equal(await waitInPage(driver, 'return window.__clicks'), 1);
  });
});

// The page's own dialogs, driven with real key presses: the topmost layer keeps the focus and
// Escape, nothing behind it reacts, and each one hands the focus back as it closes.
test('dialogs own the keyboard in the real window', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    const keys = (...sequence) => xInput(env, 'Quellora', ...sequence.map((key) => ['key', key]));
    const inside = (selector) => `return !!document.querySelector('${selector}')?.contains(document.activeElement)`;
    const library = '[role="dialog"][aria-labelledby="model-library-title"]';
    const update = '[role="dialog"][aria-labelledby="update-dialog-title"]';
    await waitForReady(driver);
    const restore = `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Restore')`;
    await driver.executeScript(`${restore}.focus()`);

    // "Models…": the library takes the focus; Tab walks inside it, Enter acts on nothing behind.
    keys('ctrl+shift+m');
    await waitInPage(driver, inside(library));
    keys('Return', ...Array(25).fill('Tab'));
    await waitInPage(driver, inside(library));
    keys(...Array(25).fill('shift+Tab'));
    await waitInPage(driver, inside(library));
    assert.equal(await driver.executeScript(`return ${restore}.getAttribute('aria-pressed')`), 'false');
    assert.equal(await driver.executeScript(`return document.querySelector('.workspace').closest('[inert]') !== null`), true);

    // The update dialog over it keeps Escape, and the library under it stays open.
    openUpdatesFromMenu(env);
    await waitInPage(driver, inside(update));
    keys('Escape', 'Tab', 'Tab');
    await waitInPage(driver, inside(update));
    assert.equal(await driver.executeScript(`return !!document.querySelector('${library}')`), true);
    await driver.executeScript(`[...document.querySelectorAll('${update} button')].find((b) => b.textContent.trim() === 'Close').click()`);
    await waitInPage(driver, inside(library));

    // Escape closes the library and the focus is back on the control that had it.
    keys('Escape');
    await waitInPage(driver, `return !document.querySelector('${library}') && document.activeElement?.textContent.trim() === 'Restore'`);
  });
});
