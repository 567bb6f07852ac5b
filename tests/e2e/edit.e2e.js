// The edit road in the real window: a prompt, an edit started on the stand-in's pretend CUDA device
// with a stand-in runtime, the edited PNG on disk and in the comparison.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { answerFileChooser, installEditModel, invoke, makeProfile, waitForReady, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

test('a prompt edits a photo: the edited PNG is written at the edit size and shown', async (t) => {
  const profile = makeProfile();
  installEditModel(profile, 'qwen_edit_2511_q2_k');
  const runtime = path.join(profile.root, 'sd-cli');
  fs.writeFileSync(runtime, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const env = { STANDIN_FAST: '1', STANDIN_CUDA_GPU_GB: '8', QUELLORA_EDIT_RUNTIME: runtime };
  await withApp(t, { profile, env }, async ({ driver }) => {
    await waitForReady(driver);
    const photo = path.join(profile.env.HOME, 'harbour.png');
    writePng(photo, 600, 400);
    assert.equal((await invoke(driver, 'add_media', { paths: [photo], replace: false })).ok, true);
    await waitInPage(driver, `return document.querySelector('.media-row .size')?.textContent.trim() === '600 × 400 · 0.2 MP'`, 20000);
    await (await driver.findElement(By.css('.media-row .select'))).click();

    await (await driver.findElement(By.xpath(`//button[normalize-space(.)='Edit']`))).click();
    // The 8 GiB device gets the model that fits it, which is installed.
    await waitInPage(driver, `return document.querySelector('.stage-name')?.textContent.trim() === 'Qwen Image Edit 2511'`);
    await (await driver.findElement(By.css('#edit-prompt'))).sendKeys('Make the sky orange');
    await waitInPage(driver, `return !document.querySelector('.start-controls .button.primary')?.disabled`);
    await (await driver.findElement(By.css('.start-controls .button.primary'))).click();

    const done = await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
      s.jobs.find((job) => job.status === 'completed' || job.status === 'failed') ?? null)`, 30000);
    assert.equal(done.status, 'completed', done.error);
    assert.match(path.basename(done.output_path), /^harbour_quellora_edit_[0-9a-f]{8}\.png$/);
    // 600 × 400 at 512: 512 × 341, each side down to a multiple of 32.
    const png = fs.readFileSync(done.output_path);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [512, 320]);

    const shown = await waitInPage(driver, `
      const result = document.querySelector('.preview-pane .result-image');
      return result?.complete && result.naturalWidth > 0 && [result.naturalWidth, result.naturalHeight];`, 20000);
    assert.deepEqual(shown, [512, 320]);
  });
});

test('a runtime picked with "Choose runtime…" runs the edit', async (t) => {
  const profile = makeProfile();
  installEditModel(profile, 'qwen_edit_2511_q2_k');
  const runtime = path.join(profile.root, 'picked', 'sd-cli');
  fs.mkdirSync(path.dirname(runtime));
  fs.writeFileSync(runtime, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  await withApp(t, { profile, env: { STANDIN_FAST: '1', STANDIN_CUDA_GPU_GB: '8' } }, async ({ driver, env }) => {
    await waitForReady(driver);
    const photo = path.join(profile.env.HOME, 'quay.png');
    writePng(photo, 320, 240);
    assert.equal((await invoke(driver, 'add_media', { paths: [photo], replace: false })).ok, true);
    await waitInPage(driver, `return !!document.querySelector('.media-row .size')`, 20000);
    await (await driver.findElement(By.css('.media-row .select'))).click();
    await (await driver.findElement(By.xpath(`//button[normalize-space(.)='Edit']`))).click();
    await (await driver.findElement(By.css('#edit-prompt'))).sendKeys('Make the sky orange');

    // No runtime was found at start-up: the user picks one in the native chooser.
    const choose = await waitInPage(driver, `return [...document.querySelectorAll('.edit-blocked button')]
      .find((button) => button.textContent.trim() === 'Choose runtime…')`, 20000);
    await choose.click();
    await answerFileChooser(env, 'Choose the sd-cli image editing runtime', runtime);
    await waitInPage(driver, `return !document.querySelector('.start-controls .button.primary')?.disabled`, 20000);
    await (await driver.findElement(By.css('.start-controls .button.primary'))).click();

    const done = await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
      s.jobs.find((job) => job.status === 'completed' || job.status === 'failed') ?? null)`, 30000);
    assert.equal(done.status, 'completed', done.error);
    assert.equal(await driver.executeScript(`return document.querySelector('.modal')?.textContent ?? ''`), '');
  });
});
