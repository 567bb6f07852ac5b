// The main job in the real window: add a photo, choose Quick, start, watch the tiles arrive, see it
// finish, compare.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buttonWith, invoke, waitForReady, waitInPage, withApp } from './harness.js';
import { gradientAt, writePng } from './png.js';

const PHOTO = { width: 600, height: 400 };

// Red and green of the progressive canvas at fractions of its size, while it is shown.
const CANVAS_SAMPLES = `
  const canvas = document.querySelector('.progressive-image.shown');
  if (!canvas || !canvas.width) return null;
  const context = canvas.getContext('2d');
  return arguments[0].map(([fx, fy]) => {
    const [r, g] = context.getImageData(Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1).data;
    return [r, g];
  });`;

const photoColour = ([fx, fy]) => gradientAt(PHOTO, Math.floor(fx * PHOTO.width), Math.floor(fy * PHOTO.height));

// Sample points: the middle of each cell of a 6 × 4 grid over the picture, where the photo is
// bright enough that an unfinished area (under the grid's 22 % or more darkening, or still black in
// a live frame of the partial output) is plain to see.
const POINTS = Array.from({ length: 24 }, (_, i) => [((i % 6) + 0.5) / 6, (Math.floor(i / 6) + 0.5) / 4])
  .filter((point) => Math.max(...photoColour(point).slice(0, 2)) >= 170);

// Whether the canvas shows the photo's own colours there (a finished tile).
function looksFinished(point, [r, g]) {
  const [er, eg] = photoColour(point);
  return Math.abs(r - er) <= 12 && Math.abs(g - eg) <= 12;
}

test('a photo enhanced with Quick: progress, tiles, output on disk, both pictures in the split view, Reveal and Open', async (t) => {
  // Slow tiles, so the progressive drawing can be watched.
  await withApp(t, { models: ['span_photo_x4'], env: { STANDIN_TILE_DELAY_MS: '300' } }, async ({ driver, profile }) => {
    await waitForReady(driver);
    const photo = path.join(profile.env.HOME, 'pier.png');
    writePng(photo, PHOTO.width, PHOTO.height);
    assert.equal((await invoke(driver, 'add_media', { paths: [photo], replace: false })).ok, true);
    await waitInPage(driver, `return document.querySelector('.media-row .size')?.textContent.trim() === '600 × 400 · 0.2 MP'`, 20000);
    await (await driver.findElement(By.css('.media-row .select'))).click();
    await waitInPage(driver, `return document.querySelector('.preview-pane .source-image')?.naturalWidth > 0`);

    await (await driver.findElement(buttonWith('Upscale'))).click();
    await (await driver.findElement(buttonWith('Quick'))).click();
    const start = await driver.findElement(By.css('.start-controls .button.primary'));
    await waitInPage(driver, `return !document.querySelector('.start-controls .button.primary')?.disabled`);
    await start.click();
    await waitInPage(driver, `return !!document.querySelector('.status-bar .progress')`, 20000);

    // While the job runs, finished tiles show the photo's colours next to areas still dark.
    const end = Date.now() + 30000;
    let partly = null;
    while (!partly && Date.now() < end) {
      const samples = await driver.executeScript(CANVAS_SAMPLES, POINTS);
      const finished = samples?.map((sample, i) => looksFinished(POINTS[i], sample));
      if (finished?.includes(true) && finished.includes(false)) partly = finished;
    }
    assert.ok(partly, 'no moment showed some tiles finished and others not');

    await waitInPage(driver, `return [...document.querySelectorAll('.status-right button')].map((b) => b.textContent.trim()).join(',').startsWith('Reveal,Open')`, 60000);
    const snapshot = await invoke(driver, 'get_snapshot');
    const done = snapshot.value.jobs.find((job) => job.status === 'completed');
    assert.ok(done, JSON.stringify(snapshot.value.jobs));
    assert.ok(fs.statSync(done.output_path).size > 0, done.output_path);

    // The split view: the original and the result, both loaded, the divider in the middle.
    const split = await waitInPage(driver, `
      const pane = document.querySelector('.preview-pane');
      const view = [...pane.querySelectorAll('button.active')].map((b) => b.textContent.trim());
      const source = pane.querySelector('.source-image');
      const result = pane.querySelector('.result-image');
      return view.includes('Split') && source?.complete && result?.complete && result.naturalWidth > 0
        && { source: source.naturalWidth, result: result.naturalWidth, clip: result.style.clipPath };`, 20000);
    assert.ok(split.source > 0 && split.result > split.source, JSON.stringify(split));
    assert.match(split.clip, /^inset\(0(px)? 0(px)? 0(px)? 50%\)$/);
  });
});
