// The interface in the real window: the page boots on the native snapshot and media added through
// the bridge shows up with the dimensions the engine probed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

const text = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`;

test('the page boots on the native snapshot and an added picture appears with its probed size', async (t) => {
  await withApp(t, {}, async ({ driver, profile }) => {
    // The empty media pane, then the engine's readiness in the status bar.
    await waitInPage(driver, `return document.querySelector('.media-pane .empty-card')?.textContent.includes('Add media to begin')`, 20000);
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
    assert.equal(await driver.executeScript('return document.querySelectorAll(".media-row").length'), 0);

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
    assert.equal(await driver.getTitle(), 'harbour view.png — Quellora');
  });
});
