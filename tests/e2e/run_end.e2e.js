// The end of a batch in the real window: three real photos, one made unreadable after its probe.
// The batch must end saying what was written and which file failed, and no item's end in the
// middle may read as the batch's end ("Complete", or Start in place of Cancel).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { addProbedPhotos, BATCH_MODEL, startBatch } from './batch.js';
import { buttonWith, invoke, until, waitInPage, withApp } from './harness.js';

// Records every state of the status lines and the start controls from the moment the queue's
// Cancel shows, in window.__statusSeen.
const WATCH_STATUS = `
  const seen = window.__statusSeen = [];
  const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? '';
  let watching = false;
  let last = '';
  const record = () => {
    const state = {
      title: text('.status-title'),
      detail: text('.status-detail'),
      controls: [...document.querySelectorAll('.start-controls button')].map((b) => b.textContent.trim()),
    };
    watching ||= state.controls.includes('Cancel queue');
    const key = JSON.stringify(state);
    if (watching && key !== last) seen.push(state);
    last = key;
  };
  new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`;

// Probed, then replaced by something that is no picture, under the same name (a new file: the
// library's photos are links to shared copies).
function makeUnreadable(file) {
  fs.unlinkSync(file);
  fs.writeFileSync(file, 'this is no longer a picture\n'.repeat(64));
}

test('a batch with an unreadable photo in the middle ends telling what was written and what failed', async (t) => {
  await withApp(t, { models: [BATCH_MODEL] }, async ({ driver, profile }) => {
    const { files, snap, ids } = await addProbedPhotos(driver, profile, 3, 2);

    const broken = files[1];
    makeUnreadable(broken);
    const brokenName = path.basename(broken);

    await driver.executeScript(WATCH_STATUS);
    await startBatch(driver, profile, snap, ids, { output_format: 'jpg', tile_size: 1024 });

    await waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Finished with errors'`, 180000);
    const expected = `2 of 3 written; 1 could not be processed: ${brokenName}: The input picture could not be opened`;
    const shown = await driver.executeScript(`
      const detail = document.querySelector('.status-detail');
      const text = detail.textContent.trim();
      // How far the text reaches inside the line's box, up to the end of the failed file's name.
      const range = document.createRange();
      const node = detail.firstChild;
      range.setStart(node, 0);
      range.setEnd(node, node.textContent.indexOf(arguments[0]) + arguments[0].length);
      return { text, tooltip: detail.title, nameRight: range.getBoundingClientRect().right,
        boxRight: detail.getBoundingClientRect().right };`, brokenName);
    assert.ok(shown.text.startsWith(expected), shown.text);
    assert.equal(shown.tooltip, shown.text);
    assert.ok(shown.nameRight <= shown.boxRight, `the failed file's name is cut off: ${JSON.stringify(shown)}`);

    // The native status says the same, and the failed photo's job is recorded failed, the others completed.
    const native = (await invoke(driver, 'get_snapshot')).value;
    assert.equal(native.runtime.status_title, 'Finished with errors');
    assert.ok(native.runtime.status_detail.startsWith(expected), native.runtime.status_detail);
    const statusOf = (id) => native.jobs.find((job) => job.media_id === id)?.status;
    assert.deepEqual(ids.map(statusOf), ['completed', 'failed', 'completed']);

    // The failed photo's row carries the failure mark with its reason, the others none; selecting
    // it shows the reason beside its preview.
    await waitInPage(driver, `return document.querySelectorAll('.media-row .failure-badge').length === 1`, 10000);
    const marks = await driver.executeScript(`return [...document.querySelectorAll('.media-row')].map((row) => ({
      name: row.querySelector('.name').textContent.trim(),
      mark: row.querySelector('.failure-badge')?.getAttribute('aria-label') ?? '' }))`);
    for (const row of marks) {
      if (row.name === brokenName) assert.ok(row.mark.includes('The input picture could not be opened'), JSON.stringify(row));
      else assert.equal(row.mark, '', JSON.stringify(row));
    }
    await driver.executeScript(`[...document.querySelectorAll('.media-row')]
      .find((row) => row.querySelector('.name').textContent.trim() === arguments[0]).querySelector('.select').click()`, brokenName);
    await waitInPage(driver, `return (document.querySelector('.job-failure')?.textContent ?? '')
      .includes('The input picture could not be opened')`, 10000);

    // From the start until the end, nothing read as the batch's end.
    const seen = await driver.executeScript('return window.__statusSeen');
    t.diagnostic(`titles seen: ${seen.map((state) => state.title).join(' | ')}`);
    const beforeEnd = seen.slice(0, seen.findIndex((s) => s.title === 'Finished with errors'));
    assert.ok(beforeEnd.length > 0, JSON.stringify(seen));
    for (const state of beforeEnd) {
      assert.ok(!state.title.startsWith('Complete') && !state.title.startsWith('Could not finish'), JSON.stringify(state));
      assert.ok(!state.detail.includes('written successfully'), JSON.stringify(state));
      assert.ok(state.controls.includes('Cancel queue'), JSON.stringify(state));
    }
  });
});

// Clicks "Start 3 items" the moment it is enabled, `arguments[0]` times, and records every state of
// the status lines and of the buttons that would queue all three photos ("Start 3 items", or "Add 3
// to queue" beside a running queue) in between, one list per batch, in window.__batches.
const START_WHENEVER_ENABLED = `
  const wanted = arguments[0];
  const batches = window.__batches = [];
  const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? '';
  let last = '';
  const record = () => {
    const button = [...document.querySelectorAll('.start-controls button')]
      .find((b) => ['Start 3 items', 'Add 3 to queue'].includes(b.textContent.trim()));
    const state = { title: text('.status-title'), detail: text('.status-detail'),
      start: !!button && !button.disabled, label: button?.textContent.trim() ?? '' };
    const key = JSON.stringify(state);
    if (key !== last && batches.length > 0) batches.at(-1).push(state);
    last = key;
    if (state.start && state.label === 'Start 3 items' && batches.length < wanted) {
      batches.push([]);
      button.click();
    }
  };
  new MutationObserver(record).observe(document.body,
    { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['disabled'] });
  record();
  return true;`;

// Busy loops on every core until the answer is called.
function loadEveryCore() {
  const loops = Array.from({ length: os.availableParallelism() }, () =>
    spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => loops.forEach((loop) => loop.kill('SIGKILL'));
}

// Three photos that fail at once on a machine with every core busy: each job's end can reach the
// page before the start's reload shows the jobs. No end line but the run's own may show, nothing
// but that end may follow it, and Start may not come back before it (a click then queued the whole
// batch again).
test('batches whose photos all fail at once end only on the whole run, and Start waits for that end', async (t) => {
  const BATCHES = 6;
  await withApp(t, { models: [BATCH_MODEL] }, async ({ driver, profile }) => {
    const { files } = await addProbedPhotos(driver, profile, 3, 2);
    files.forEach(makeUnreadable);
    for (const label of ['Upscale', 'Quick', 'Batch']) await (await driver.findElement(buttonWith(label))).click();
    await waitInPage(driver, `return [...document.querySelectorAll('.start-controls button')]
      .some((b) => b.textContent.trim() === 'Start 3 items' && !b.disabled)`, 10000);

    const unload = loadEveryCore();
    try {
      await driver.executeScript(START_WHENEVER_ENABLED, BATCHES);
      await until('the batches did not end', async () => {
        const native = (await invoke(driver, 'get_snapshot')).value;
        const idle = native.runtime.run.ended && native.runtime.active_job_id === ''
          && native.jobs.every((job) => job.status === 'failed');
        const shown = await driver.executeScript(`return window.__batches.length === ${BATCHES}
          && window.__batches.at(-1).some((state) => state.start)`);
        return idle && shown && native;
      }, 45000).then((native) => assert.equal(native.jobs.length, 3 * BATCHES, 'each click queues three jobs'));
    } finally {
      unload();
    }

    const batches = await driver.executeScript('return window.__batches');
    const end = /^0 of 3 written; 3 could not be processed, the first: photo-\d+\.jpg: The input picture could not be opened/;
    const isEnd = (state) => state.detail.includes(' written; ');
    batches.forEach((seen, index) => {
      const where = `batch ${index + 1}: ${JSON.stringify(seen)}`;
      // Every end line is the run's own (the run before ended on the same words), and the buttons
      // that would queue the three photos again come back only beside it.
      for (const state of seen.filter(isEnd)) {
        assert.equal(state.title, 'Could not finish', where);
        assert.match(state.detail, end, where);
      }
      assert.ok(seen.every((state) => !state.start || isEnd(state)), where);
      // The line of the run before stays until this run's first change (none when the native side
      // ended the run before the start's reload asked); once an end line follows, nothing else does.
      const begun = seen.findIndex((state) => !isEnd(state));
      if (begun >= 0) {
        const rest = seen.slice(begun);
        const ended = rest.findIndex(isEnd);
        assert.ok(ended > 0 && rest.slice(ended).every(isEnd), where);
      }
      assert.ok(seen.at(-1).start && isEnd(seen.at(-1)), where);
    });
  });
});
