import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pressKeys, recordEvents, sleep, waitInPage, withApp } from './harness.js';

test('menu accelerators forward their item ids to the page', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await recordEvents(driver, 'native-menu-action');
    pressKeys(env, 'ctrl+r', 'ctrl+shift+o', 'ctrl+period', 'ctrl+1', 'ctrl+alt+0', 'ctrl+shift+d');
    const seen = await waitInPage(driver, 'return window.__seen.length >= 6 && window.__seen');
    assert.deepEqual(seen, ['file.start', 'file.add-folder', 'file.cancel', 'preset.quick', 'view.actual', 'view.performance']);
  });
});

test('the help items open their addresses and send nothing to the page', async (t) => {
  await withApp(t, { fakeOpener: true }, async ({ driver, env, openedAddresses }) => {
    await recordEvents(driver, 'native-menu-action');
    // F10 opens the bar at File; Left wraps round to Help.
    pressKeys(env, 'F10', 'Left', 'Down', 'Return');
    pressKeys(env, 'F10', 'Left', 'Down', 'Down', 'Return');
    const end = Date.now() + 10000;
    while (openedAddresses().length < 2 && Date.now() < end) await sleep(100);
    assert.deepEqual(openedAddresses(), ['https://quellora.app/guide', 'https://github.com/quellora/quellora']);
    assert.deepEqual(await driver.executeScript('return window.__seen'), []);
  });
});
