// The performance dialog and the advanced settings in the real window with the stand-in engine: a
// benchmark run to its saved result, exported through the save chooser; a setting that outlives a
// restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { launch, makeProfile, sleep, waitForReady, waitInPage, withApp, xInput } from './harness.js';

const button = (label) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`);
test('a benchmark runs to its result and history, and exports to a chosen file', async (t) => {
  await withApp(t, { models: ['span_photo_x4'], env: { STANDIN_FAST: '1' } }, async ({ driver, env, profile }) => {
    await waitForReady(driver);
    xInput(env, 'Quellora', ['key', 'ctrl+shift+d']);
    await waitInPage(driver, `return document.querySelector('#message-dialog-title')?.textContent === 'Performance & Diagnostics'`);
    await waitInPage(driver, `return document.querySelector('.performance select')?.value === 'cpu'`);
    await (await driver.findElement(button('Run Benchmark'))).click();

    await waitInPage(driver, `return document.querySelector('.hero .hero-label')?.textContent === 'Latest CPU score'`, 30000);
    const card = await waitInPage(driver, `return document.querySelector('.device-card')?.getAttribute('aria-label')`);
    assert.match(card, / benchmark result$/);

    await (await driver.findElement(button('Export JSON…'))).click();
    const destination = path.join(profile.env.HOME, 'scores');
    xInput(env, 'Save File', ['key', 'ctrl+a'], ['type', destination], ['key', 'Return']);
    await waitInPage(driver, `return document.querySelector('.message-dialog > p')?.textContent === 'Benchmark JSON exported. Quellora never uploads benchmark data.'`);
    const exported = JSON.parse(fs.readFileSync(destination, 'utf8'));
    assert.ok(exported.workload_version.startsWith('quellora-benchmark-v2'));
    assert.equal(exported.device_results[0].device, 'cpu');
    assert.deepEqual(fs.readdirSync(profile.env.HOME).filter((name) => name.endsWith('.tmp')), []);
  });
});

// The settings documents under the profile that hold `text`.
function settingsHolding(root, text) {
  return fs.readdirSync(root, { recursive: true })
    .filter((name) => path.basename(name) === 'settings.json')
    .filter((name) => fs.readFileSync(path.join(root, name), 'utf8').includes(text));
}

const INTERFACE_TEXT = `document.evaluate("//label[span[normalize-space(.)='Interface text']]//select", document, null,
  XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue`;

test('an advanced setting survives a restart', async (t) => {
  const profile = makeProfile();
  t.after(() => profile.remove());
  const openAdvanced = async (app) => {
    await waitInPage(app.driver, `return !!document.querySelector('.advanced .disclosure')`, 20000);
    await (await app.driver.findElement(By.css('.advanced .disclosure'))).click();
    await waitInPage(app.driver, `return !!${INTERFACE_TEXT}`);
  };
  const first = await launch({ profile });
  try {
    await openAdvanced(first);
    await first.driver.executeScript(`const s = ${INTERFACE_TEXT}; s.value = '125'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    const end = Date.now() + 10000;
    while (settingsHolding(profile.root, '"interface_scale": 125').length === 0 && Date.now() < end) await sleep(50);
    assert.equal(settingsHolding(profile.root, '"interface_scale": 125').length, 1);
  } finally {
    await first.close({ keepProfile: true });
  }
  const second = await launch({ profile });
  try {
    await openAdvanced(second);
    assert.equal(await second.driver.executeScript(`return ${INTERFACE_TEXT}.value`), '125');
    assert.equal(await second.driver.executeScript(`return getComputedStyle(document.querySelector('.app-shell')).getPropertyValue('--ui-scale').trim()`), '1.25');
  } finally {
    await second.close({ keepProfile: true });
  }
});
