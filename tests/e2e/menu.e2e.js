import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { answerFileChooser, invoke, recordEvents, sleep, waitInPage, withApp, xInput } from './harness.js';
import { writePng } from './png.js';

// Key presses into the main window.
const keys = (env, ...sequence) => xInput(env, 'Quellora', ...sequence.map((key) => ['key', key]));

test('menu accelerators forward their item ids to the page', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await recordEvents(driver, 'native-menu-action');
    // The folder chooser that "Add Folder…" opens takes the focus: its key goes last.
    keys(env, 'ctrl+r', 'ctrl+period', 'ctrl+1', 'ctrl+alt+0', 'ctrl+shift+d', 'ctrl+shift+o');
    const seen = await waitInPage(driver, 'return window.__seen.length >= 6 && window.__seen');
    assert.deepEqual(seen, ['file.start', 'file.cancel', 'preset.quick', 'view.actual', 'view.performance', 'file.add-folder']);
  });
});

test('the help items open their addresses and send nothing to the page', async (t) => {
  await withApp(t, { fakeOpener: true }, async ({ driver, env, openedAddresses }) => {
    await recordEvents(driver, 'native-menu-action');
    // F10 opens the bar at File; Left wraps round to Help.
    keys(env, 'F10', 'Left', 'Down', 'Return');
    keys(env, 'F10', 'Left', 'Down', 'Down', 'Return');
    const end = Date.now() + 10000;
    while (openedAddresses().length < 2 && Date.now() < end) await sleep(100);
    assert.deepEqual(openedAddresses(), ['https://quellora.app/guide', 'https://github.com/quellora/quellora']);
    assert.deepEqual(await driver.executeScript('return window.__seen'), []);
  });
});

test('"Add Media…" in the File menu opens the chooser and adds the chosen file', async (t) => {
  await withApp(t, {}, async ({ driver, env, profile }) => {
    const photo = path.join(profile.env.HOME, 'from-menu.png');
    writePng(photo, 64, 48);
    await waitInPage(driver, `return !!document.querySelector('.app-shell:not(.booting)')`, 20000);
    keys(env, 'F10', 'Down', 'Return');
    await answerFileChooser(env, 'Open File', photo);
    await waitInPage(driver, `return document.querySelector('.media-row')?.textContent.includes('from-menu.png')`, 20000);
    const snapshot = await invoke(driver, 'get_snapshot');
    assert.deepEqual(snapshot.value.media.map((item) => item.path), [photo]);
  });
});
