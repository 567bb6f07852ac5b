// Adding a folder in the real window: entries that are not media files do not spoil the folder,
// and an output folder that is not absolute is refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, waitForReady, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

test('a folder with a dangling link and a name that is not text adds its picture; a relative output folder is refused', async (t) => {
  await withApp(t, {}, async ({ driver, profile }) => {
    await waitForReady(driver);

    const folder = path.join(profile.env.HOME, 'shoot');
    fs.mkdirSync(folder);
    const picture = path.join(folder, 'pier.png');
    writePng(picture, 64, 48);
    fs.symlinkSync(path.join(folder, 'gone.png'), path.join(folder, 'dangling.png'));
    fs.writeFileSync(Buffer.concat([Buffer.from(`${folder}/odd`), Buffer.from([0xff]), Buffer.from('.png')]), 'x');

    assert.deepEqual(await invoke(driver, 'scan_media_folder', { path: folder }), { ok: true, value: [picture] });
    const added = await invoke(driver, 'add_media', { paths: [folder], replace: false });
    assert.equal(added.ok, true, JSON.stringify(added));
    await waitInPage(driver, `return document.querySelectorAll('.media-row').length === 1`);
    assert.equal(await driver.executeScript(`return document.querySelector('.media-row .name')?.textContent.trim()`), 'pier.png');

    const snapshot = await invoke(driver, 'get_snapshot');
    const settings = { ...snapshot.value.settings, output_directory: 'rel/out' };
    const refused = await invoke(driver, 'save_settings', { settings });
    assert.equal(refused.ok, false);
    assert.match(refused.value, /the output folder must be an absolute path/);
  });
});
