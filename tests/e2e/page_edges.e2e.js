// The page's dialogs, the menu and the media list in the real window: the native menu acts on
// nothing behind an open dialog, Return answers a message, "Copy diagnostics" fills the clipboard,
// and no pane reaches past its edge sideways.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, openUpdatesFromMenu, recordEvents, sleep, waitForReady, waitInPage, withApp, xInput } from './harness.js';
import { writePng } from './png.js';

const keys = (env, ...sequence) => xInput(env, 'Quellora', ...sequence.map((key) => ['key', key]));
const button = (label) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`);
const inside = (selector) => `return !!document.querySelector('${selector}')?.contains(document.activeElement)`;
const messageTitled = (title) => `return document.querySelector('#message-dialog-title')?.textContent === ${JSON.stringify(title)}`;
const messageDialog = '[role="dialog"][aria-labelledby="message-dialog-title"]';
const updateDialog = '[role="dialog"][aria-labelledby="update-dialog-title"]';
const library = '[role="dialog"][aria-labelledby="model-library-title"]';

function photos(profile, count) {
  return Array.from({ length: count }, (_, i) => {
    const file = path.join(profile.env.HOME, `holiday-${i}.png`);
    writePng(file, 64, 48);
    return file;
  });
}

// Waits until the page has received the menu item (so its handler has run), then a moment more
// for anything it would have started.
async function menuItemArrived(driver, id) {
  await waitInPage(driver, `return window.__seen.includes(${JSON.stringify(id)})`);
  await sleep(700);
}

test('menu items and accelerators act on nothing behind an open dialog', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, env, profile }) => {
    await waitForReady(driver);
    await invoke(driver, 'add_media', { paths: photos(profile, 1), replace: false });
    await waitInPage(driver, `return !!document.querySelector('.media-row')`, 20000);
    await (await driver.findElement(button('Upscale'))).click();
    // Start could start a job now.
    await waitInPage(driver, `return [...document.querySelectorAll('.start-controls button')]
      .some((b) => b.textContent.trim() === 'Upscale selected' && !b.disabled)`, 30000);
    await recordEvents(driver, 'native-menu-action');

    // Ctrl+R behind "Software Update" starts nothing; the dialog keeps the focus.
    openUpdatesFromMenu(env);
    await waitInPage(driver, inside(updateDialog));
    keys(env, 'ctrl+r');
    await menuItemArrived(driver, 'file.start');
    assert.deepEqual((await invoke(driver, 'get_snapshot')).value.jobs, []);
    await waitInPage(driver, inside(updateDialog));
    await driver.executeScript(`[...document.querySelectorAll('${updateDialog} button')].find((b) => b.textContent.trim() === 'Close').click()`);

    // File → Clear Media Queue behind "Performance and Diagnostics" leaves the library alone.
    keys(env, 'ctrl+shift+d');
    await waitInPage(driver, inside(messageDialog));
    keys(env, 'F10', 'Down', 'Down', 'Down', 'Down', 'Return');
    await menuItemArrived(driver, 'file.clear');
    assert.equal((await invoke(driver, 'get_snapshot')).value.media.length, 1);
    await waitInPage(driver, messageTitled('Performance & Diagnostics'));
    await waitInPage(driver, inside(messageDialog));
  });
});

test('Start on an empty library says what to do, and Return answers the message; Models… stays out of it', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await waitInPage(driver, `return !!document.querySelector('.app-shell:not(.booting)')`, 30000);
    await recordEvents(driver, 'native-menu-action');
    keys(env, 'ctrl+r');
    await waitInPage(driver, messageTitled('Cannot start yet'));
    assert.equal(
      await driver.executeScript(`return document.querySelector('.message-dialog > p').textContent`),
      'Add a photo or video first: the library is empty.',
    );
    await waitInPage(driver, `return document.activeElement?.textContent.trim() === 'OK'`);

    keys(env, 'ctrl+shift+m');
    await menuItemArrived(driver, 'view.models');
    assert.equal(await driver.executeScript(`return !!document.querySelector('${library}')`), false);

    keys(env, 'Return');
    await waitInPage(driver, `return !document.querySelector('#message-dialog-title')`);
  });
});

test('"Copy diagnostics" puts the summary on the clipboard', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await waitForReady(driver);
    keys(env, 'ctrl+shift+d');
    await waitInPage(driver, messageTitled('Performance & Diagnostics'));
    // A person reads the dialog before pressing the button; the summary is fetched meanwhile.
    await sleep(1000);
    await (await driver.findElement(button('Copy diagnostics'))).click();
    await waitInPage(driver, messageTitled('Diagnostics copied'), 10000);
    const shown = await driver.executeScript(`return document.querySelector('textarea[aria-label="Diagnostics"]').value`);
    assert.ok(JSON.parse(shown));

    // What the clipboard holds, pasted with a real Ctrl+V into a field inside the dialog.
    await driver.executeScript(`const field = document.createElement('textarea');
      field.id = 'pasted'; document.querySelector('${messageDialog}').append(field); field.focus();`);
    keys(env, 'ctrl+v');
    const pasted = await waitInPage(driver, `return document.getElementById('pasted')?.value`);
    assert.equal(pasted, shown);
  });
});

// Every box in a pane that scrolls or clips sideways (ellipsised text aside), and the pane itself,
// by how far its content reaches past it.
const sidewaysOverflow = `return [...document.querySelectorAll('.workspace > .pane')].flatMap((pane) =>
  [pane, ...pane.querySelectorAll('*')]
    .filter((el) => {
      const style = getComputedStyle(el);
      return el.clientWidth > 0 && (el === pane || (style.overflowX !== 'visible' && style.textOverflow !== 'ellipsis'));
    })
    .filter((el) => el.scrollWidth > el.clientWidth)
    .map((el) => (el.className || el.tagName) + ' +' + (el.scrollWidth - el.clientWidth) + ' px'))`;

test('every pane fits at every window width from 1024 to 1920 px, on the first screen of a fresh start', async (t) => {
  await withApp(t, {}, async ({ driver, profile }) => {
    await waitInPage(driver, `return !!document.querySelector('.app-shell:not(.booting)')`, 30000);
    await invoke(driver, 'add_media', { paths: photos(profile, 30), replace: false });
    await waitInPage(driver, `return document.querySelectorAll('.media-row').length > 5`, 20000);
    // Selecting a photo chooses Upscale and the Quick preset, whose model this build cannot download:
    // its stage offers Best, the model library and the user's own file in one row.
    await (await driver.findElement(By.css('.media-row .select'))).click();
    await waitInPage(driver, `return [...document.querySelectorAll('.stage .stage-state')]
      .some((state) => state.textContent.trim() === 'Not downloadable')
      && document.querySelectorAll('.stage .instead button').length === 3`, 20000);
    for (const width of [1024, 1152, 1280, 1440, 1920]) {
      await driver.manage().window().setRect({ width, height: 800 });
      await waitInPage(driver, `return Math.abs(window.innerWidth - ${width}) < 80`);
      // Below 1280 px the inspector floats over the preview once chosen.
      await driver.executeScript(`if (getComputedStyle(document.querySelector('.enhance-pane')).display === 'none')
        [...document.querySelectorAll('.toolbar button')].find((b) => b.textContent.trim() === 'Enhance').click()`);
      await sleep(200);
      const panes = await driver.executeScript(`return [...document.querySelectorAll('.workspace > .pane')]
        .filter((pane) => pane.clientWidth > 0).map((pane) => pane.getAttribute('aria-label') || pane.className)`);
      assert.equal(panes.length, 3, `at ${width} px: ${panes}`);
      assert.deepEqual(await driver.executeScript(sidewaysOverflow), [], `at ${width} px`);
    }
  });
});
