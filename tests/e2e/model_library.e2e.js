import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, waitInPage, withApp } from './harness.js';

// Types into the file chooser once it is shown (real X key events).
function answerChooser(env, title, file) {
  const xenv = { ...process.env, DISPLAY: env.DISPLAY };
  const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`], { env: xenv })
    .toString().trim().split('\n')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', id], { env: xenv });
  execFileSync('xdotool', ['key', 'ctrl+l'], { env: xenv });
  execFileSync('xdotool', ['type', '--delay', '20', file], { env: xenv });
  execFileSync('xdotool', ['key', 'Return'], { env: xenv });
}

const click = (driver, selector, text) =>
  driver.executeScript(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1]));
     if (el) el.click();
     return !!el;`,
    selector, text);

const sheet = '[role="dialog"][aria-labelledby="model-library-title"]';

test('the model library imports through the chooser, shows an installed model in use and removes it', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, env, profile }) => {
    const modelFile = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'models', 'span_photo_x4.safetensors');
    assert.ok(fs.existsSync(modelFile));
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);

    // Opened from the inspector's model plan.
    assert.ok(await click(driver, 'button', 'Change…'));
    await waitInPage(driver, `return !!document.querySelector('${sheet}')`);

    // A file that is not the published checkpoint goes through the real chooser and is refused.
    const picked = path.join(profile.env.HOME, 'downloaded face model.pth');
    fs.writeFileSync(picked, 'not the published checkpoint');
    assert.ok(await click(driver, `${sheet} .rail-item`, 'Faces'));
    assert.ok(await click(driver, `${sheet} .row`, 'HAT-S'));
    await driver.executeScript(`document.querySelector('${sheet} .terms input').click()`);
    assert.ok(await click(driver, `${sheet} button`, 'Choose externally downloaded checkpoint…'));
    answerChooser(env, 'Open File', picked);
    await waitInPage(driver, `return document.querySelector('#message-dialog-title')?.textContent === 'Import failed'`, 20000);
    assert.match(await driver.executeScript(`return document.querySelector('.message-dialog p').textContent`),
      /does not match the catalog size and SHA-256 digest/);
    await driver.executeScript(`document.querySelector('.message-dialog .button.primary').click()`);

    // The installed model is usable for the job: the inspector's plan takes it.
    assert.ok(await click(driver, `${sheet} .rail-item`, 'For this job'));
    assert.ok(await click(driver, `${sheet} .row`, 'SPAN'));
    assert.ok(await click(driver, `${sheet} button`, 'Use for this job'));
    await waitInPage(driver, `return document.querySelector('${sheet}') === null`);
    await waitInPage(driver, `return [...document.querySelectorAll('.stage-name')].some((e) => e.textContent.includes('SPAN'))`);

    // Listed as installed with its size, then removed.
    assert.ok(await click(driver, 'button', 'Change…'));
    await waitInPage(driver, `return !!document.querySelector('${sheet}')`);
    assert.ok(await click(driver, `${sheet} .rail-item`, 'Installed'));
    await waitInPage(driver, `return document.querySelector('${sheet} .list-head')?.textContent.startsWith('INSTALLED · 4 MB')`);
    assert.ok(await click(driver, `${sheet} .select-area`, 'SPAN'));
    assert.ok(await click(driver, `${sheet} button`, 'Remove from this computer'));
    await waitInPage(driver, `return document.querySelector('${sheet} .empty-note') !== null`, 20000);
    assert.equal(fs.existsSync(modelFile), false);
    const snapshot = await invoke(driver, 'get_snapshot');
    assert.equal(snapshot.value.catalog.models.find((m) => m.model_id === 'span_photo_x4').installed, false);
  });
});
