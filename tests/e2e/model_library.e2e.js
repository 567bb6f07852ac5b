// The model library in the real window: opened from the menu and from the inspector, a checkpoint
// this build cannot verify offered for nothing and refused, an installed model used for the job
// and removed from disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, waitForReady, waitInPage, withApp, xInput } from './harness.js';
import { writePng } from './png.js';

const sheet = '[role="dialog"][aria-labelledby="model-library-title"]';

// Clicks the first element under `selector` whose text contains `text`.
const click = (driver, selector, text) =>
  driver.executeScript(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1]));
     if (el) el.click();
     return !!el;`,
    selector,
    text,
  );
const sheetOpen = (driver, open = true) => waitInPage(driver, `return (document.querySelector('${sheet}') !== null) === ${open}`);

test('the model library refuses what it cannot verify, uses an installed model and removes it', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, env, profile }) => {
    const catalog = JSON.parse(fs.readFileSync(path.join(import.meta.dirname, '../../resources/catalog.json'), 'utf8'));
    const { filename } = catalog.models.find((m) => m.model_id === 'span_photo_x4');
    const modelFile = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'models', filename);
    await waitForReady(driver);

    // "Models…" in the View menu opens it to browse: no job group.
    xInput(env, 'Quellora', ['key', 'ctrl+shift+m']);
    await sheetOpen(driver);
    const rail = await driver.executeScript(`return [...document.querySelectorAll('${sheet} .rail-item')].map((e) => e.textContent)`);
    assert.match(rail[0], /Upscale photos/);
    assert.equal(rail.some((label) => label.includes('For this job')), false);

    // A face checkpoint whose digest this build does not publish is offered for nothing, and the
    // native side refuses to import it before copying anything.
    const picked = path.join(profile.env.HOME, 'downloaded face model.pth');
    fs.writeFileSync(picked, 'not the published checkpoint');
    assert.ok(await click(driver, `${sheet} .rail-item`, 'Faces'));
    assert.ok(await click(driver, `${sheet} .row`, 'HAT-S'));
    await waitInPage(driver, `return document.querySelector('${sheet} .not-downloadable')?.textContent.startsWith('Not downloadable · This build has no published checksum for')`);
    assert.equal(await driver.executeScript(`return [...document.querySelectorAll('${sheet} .detail button')].some((b) => /^(Download|Choose externally)/.test(b.textContent.trim()))`), false);
    const refused = await invoke(driver, 'import_catalog_model', { modelId: 'hat_s_x4_face', sourcePath: picked, acceptedTerms: true });
    assert.equal(refused.ok, false);
    assert.match(refused.value, /^this build has no published checksum for /);
    assert.deepEqual(fs.readdirSync(path.dirname(modelFile)), [filename]);
    await driver.executeScript(`document.querySelector('${sheet} [aria-label="Close model library"]').click()`);
    await sheetOpen(driver, false);

    // From the inspector's plan: the installed model is usable for the job.
    await (await driver.findElement(By.xpath('//button[normalize-space(.)="Upscale"]'))).click();
    await waitInPage(driver, `return [...document.querySelectorAll('button')].some((e) => e.textContent.includes('Change…'))`);
    assert.ok(await click(driver, 'button', 'Change…'));
    await sheetOpen(driver);
    assert.ok(await click(driver, `${sheet} .rail-item`, 'For this job'));
    assert.ok(await click(driver, `${sheet} .row`, 'SPAN'));
    assert.ok(await click(driver, `${sheet} button`, 'Use for this job'));
    await sheetOpen(driver, false);
    await waitInPage(driver, `return [...document.querySelectorAll('.stage-name')].some((e) => e.textContent.includes('SPAN'))`);

    // Listed as installed with its size, then removed from disk.
    assert.ok(await click(driver, 'button', 'Change…'));
    await sheetOpen(driver);
    assert.ok(await click(driver, `${sheet} .rail-item`, 'Installed'));
    await waitInPage(driver, `return document.querySelector('${sheet} .list-head')?.textContent.startsWith('INSTALLED · 4 MB')`);
    assert.ok(await click(driver, `${sheet} button`, 'Remove'));
    await waitInPage(driver, `return document.querySelector('${sheet} .empty-note') !== null`, 20000);
    assert.equal(fs.existsSync(modelFile), false);
    const snapshot = await invoke(driver, 'get_snapshot');
    assert.equal(snapshot.value.catalog.models.find((m) => m.model_id === 'span_photo_x4').installed, false);
  });
});

test('a fresh profile, a photo, Quick: nothing is fetched and the ways to a result are on screen', async (t) => {
  await withApp(t, {}, async ({ driver, profile }) => {
    await waitForReady(driver);
    const photo = path.join(profile.env.HOME, 'pier.png');
    writePng(photo, 600, 400);
    assert.equal((await invoke(driver, 'add_media', { paths: [photo], replace: false })).ok, true);
    await waitInPage(driver, `return document.querySelector('.media-row .size')?.textContent.trim() === '600 × 400 · 0.2 MP'`, 20000);
    await (await driver.findElement(By.css('.media-row .select'))).click();
    await (await driver.findElement(By.xpath('//button[normalize-space(.)="Upscale"]'))).click();
    await (await driver.findElement(By.xpath('//button[.//strong[normalize-space(.)="Quick"]]'))).click();

    // The plan names why, offers no download, and shows the ways that can work: the Best card, whose
    // model can be downloaded, another model, or the user's own file.
    await waitInPage(driver, `return [...document.querySelectorAll('.stage .stage-state')].some((e) => e.textContent.trim() === 'Not downloadable')`);
    const shown = await driver.executeScript(`return {
      note: document.querySelector('.stage .unavailable')?.textContent.replace(/\\s+/g, ' ').trim(),
      instead: [...document.querySelectorAll('.stage .instead button')].map((b) => b.textContent.trim()),
      start: [...document.querySelectorAll('.start-controls button')].map((b) => [b.textContent.trim(), b.disabled]),
    }`);
    assert.equal(shown.note,
      'This build has no published checksum for 4xNomosUni_span_multijpg.pth. Pick Best (28 MB download), choose another model in the model library, or use your own file.');
    assert.deepEqual(shown.instead, ['Use Best', 'Other models…', 'Your own file…']);
    assert.deepEqual(shown.start, [['Upscale selected', true]]);

    // The native side refuses the download itself before any request: no network error, no
    // status change, nothing in the models folder.
    const refused = await invoke(driver, 'download_model', { modelId: 'span_photo_x4', acceptedTerms: false });
    assert.deepEqual(refused, { ok: false, value: 'this build has no published checksum for 4xNomosUni_span_multijpg.pth' });
    const snapshot = await invoke(driver, 'get_snapshot');
    assert.equal(snapshot.value.runtime.status_title, 'Ready');
    const models = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'models');
    assert.deepEqual(fs.existsSync(models) ? fs.readdirSync(models) : [], []);

    // "Other models…" opens the library on the models for this job.
    assert.ok(await click(driver, '.stage .instead button', 'Other models…'));
    await sheetOpen(driver);
    await waitInPage(driver, `return document.querySelector('${sheet} .rail-item.active')?.textContent.includes('For this job')`);
  });
});
