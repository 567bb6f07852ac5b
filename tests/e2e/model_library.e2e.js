// The model library in the real window: opened from the menu and from the inspector, a file that
// is not the published checkpoint refused through the real chooser, an installed model used for
// the job and removed from disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { answerFileChooser, invoke, waitInPage, withApp, xInput } from './harness.js';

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

test('the model library refuses a foreign file through the chooser, uses an installed model and removes it', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, env, profile }) => {
    const catalog = JSON.parse(fs.readFileSync(path.join(import.meta.dirname, '../../resources/catalog.json'), 'utf8'));
    const { filename } = catalog.models.find((m) => m.model_id === 'span_photo_x4');
    const modelFile = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'models', filename);
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);

    // "Models…" in the View menu opens it to browse: no job group.
    xInput(env, 'Quellora', ['key', 'ctrl+shift+m']);
    await sheetOpen(driver);
    const rail = await driver.executeScript(`return [...document.querySelectorAll('${sheet} .rail-item')].map((e) => e.textContent)`);
    assert.match(rail[0], /Upscale photos/);
    assert.equal(rail.some((label) => label.includes('For this job')), false);

    // A file that is not the published checkpoint goes through the real chooser and is refused;
    // nothing lands in the models folder.
    const picked = path.join(profile.env.HOME, 'downloaded face model.pth');
    fs.writeFileSync(picked, 'not the published checkpoint');
    assert.ok(await click(driver, `${sheet} .rail-item`, 'Faces'));
    assert.ok(await click(driver, `${sheet} .row`, 'HAT-S'));
    await driver.executeScript(`document.querySelector('${sheet} .terms input').click()`);
    assert.ok(await click(driver, `${sheet} button`, 'Choose externally downloaded checkpoint…'));
    await answerFileChooser(env, 'Open File', picked);
    await waitInPage(driver, `return document.querySelector('#message-dialog-title')?.textContent === 'Import failed'`, 20000);
    assert.match(await driver.executeScript(`return document.querySelector('.message-dialog p').textContent`),
      /does not match the catalog size and SHA-256 digest/);
    await driver.executeScript(`document.querySelector('.message-dialog .button.primary').click()`);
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
