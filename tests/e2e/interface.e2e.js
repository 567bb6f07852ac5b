// The interface in the real window: the page boots on the native snapshot and media added through
// the bridge shows up with the dimensions the engine probed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, screenshot, waitForReady, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

// Whether a character draws, in the page's own font stack, exactly like one no font has (a box).
const DRAWS_AS_BOX = `
  const draw = (character) => {
    const canvas = document.createElement('canvas');
    canvas.width = 48; canvas.height = 48;
    const context = canvas.getContext('2d');
    context.font = '24px ' + getComputedStyle(document.querySelector('.app-shell')).fontFamily;
    context.fillText(character, 4, 32);
    return context.getImageData(0, 0, 48, 48).data.join(',');
  };
  return draw(arguments[0]) === draw('\\u{10fffd}');`;

// The characters of the page's visible text that show as boxes.
async function undrawable(driver) {
  const characters = new Set((await driver.executeScript('return document.body.innerText')).replace(/\s/g, ''));
  const found = [];
  for (const character of characters) {
    if (await driver.executeScript(DRAWS_AS_BOX, character)) found.push(character);
  }
  return found;
}

const text = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`;

test('the page boots on the native snapshot and an added picture appears with its probed size; every character draws', async (t) => {
  // Every catalog model installed, video models (several files in a family folder) among them.
  await withApp(t, { models: true }, async ({ driver, profile }) => {
    // The empty media pane, then the engine's readiness in the status bar.
    await waitInPage(driver, `return document.querySelector('.media-pane .empty-card')?.textContent.includes('Add media to begin')`, 20000);
    await waitForReady(driver);
    assert.equal(await driver.executeScript('return document.querySelectorAll(".media-row").length'), 0);
    await driver.executeAsyncScript('document.fonts.ready.then(arguments[0])');
    assert.deepEqual(await undrawable(driver), []);

    // The file chooser cannot be driven under Xvfb; the page's own bridge adds what it would return.
    const picture = path.join(profile.env.HOME, 'harbour view.png');
    writePng(picture, 321, 203);
    const added = await invoke(driver, 'add_media', { paths: [picture], replace: false });
    assert.equal(added.ok, true, JSON.stringify(added));

    // The row appears through the page's own refresh, then the probe fills in the size line.
    await waitInPage(driver, `return document.querySelectorAll('.media-row').length === 1`);
    assert.equal(await driver.executeScript(text('.media-row .name')), 'harbour view.png');
    await waitInPage(driver, `return document.querySelector('.media-row .size')?.textContent.trim() === '321 × 203 · 0.1 MP'`, 20000);
    assert.equal(await driver.executeScript(text('.media-pane .count')), '1');
    assert.ok(fs.existsSync(picture));

    // Choosing the row as a user would selects it in the native state.
    await driver.executeScript(`document.querySelector('.media-row .select').click()`);
    await waitInPage(driver, `return document.querySelector('.media-row')?.classList.contains('selected')`);
    const snapshot = await invoke(driver, 'get_snapshot');
    assert.equal(snapshot.ok, true, JSON.stringify(snapshot));
    assert.deepEqual(
      snapshot.value.media.map(({ path: p, width, height, selected }) => ({ path: p, width, height, selected })),
      [{ path: picture, width: 321, height: 203, selected: true }],
    );
    const notInstalled = [...snapshot.value.catalog.models, ...snapshot.value.catalog.video_models]
      .filter((model) => !model.installed).map((model) => model.model_id);
    assert.deepEqual(notInstalled, []);
    assert.ok(snapshot.value.catalog.video_models.length > 0);
    assert.equal(await driver.getTitle(), 'harbour view.png — Quellora');

    // The preview pane with its picture and zoom controls draws every character too.
    await waitInPage(driver, `return document.querySelector('.preview-pane .source-image')?.naturalWidth > 0`);
    assert.deepEqual(await undrawable(driver), []);
    // Nothing moves on this page now; a screenshot (taken of every failing test) still answers.
    assert.ok((await screenshot(driver)).length > 1000);
  });
});
