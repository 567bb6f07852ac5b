// The main job in the real window: add a photo, choose Quick, start, watch it finish, compare.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, waitInPage, withApp } from './harness.js';
import { writePng } from './png.js';

const buttonWith = (label) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)} or .//strong[normalize-space(.)=${JSON.stringify(label)}]]`);

test('a photo enhanced with Quick: progress, output on disk, split view, Reveal and Open', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, profile }) => {
    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, 30000);
    const photo = path.join(profile.env.HOME, 'pier.png');
    writePng(photo, 96, 64);
    assert.equal((await invoke(driver, 'add_media', { paths: [photo], replace: false })).ok, true);
    await waitInPage(driver, `return document.querySelector('.media-row .size')?.textContent.trim() === '96 × 64 · 0.0 MP'`, 20000);
    await (await driver.findElement(By.css('.media-row .select'))).click();

    await (await driver.findElement(buttonWith('Upscale'))).click();
    await (await driver.findElement(buttonWith('Quick'))).click();
    const start = await driver.findElement(By.css('.start-controls .button.primary'));
    await waitInPage(driver, `return !document.querySelector('.start-controls .button.primary')?.disabled`);
    await start.click();

    await waitInPage(driver, `return !!document.querySelector('.status-bar .progress')`, 20000);
    await waitInPage(driver, `return [...document.querySelectorAll('.status-right button')].map((b) => b.textContent.trim()).join(',').startsWith('Reveal,Open')`, 60000);
    const snapshot = await invoke(driver, 'get_snapshot');
    const done = snapshot.value.jobs.find((job) => job.status === 'completed');
    assert.ok(done, JSON.stringify(snapshot.value.jobs));
    assert.ok(fs.statSync(done.output_path).size > 0, done.output_path);
    // The split view is the one chosen once the result is there.
    await waitInPage(driver, `return [...document.querySelectorAll('.preview-pane button.active')].some((b) => b.textContent.trim() === 'Split')`, 20000);
  });
});
