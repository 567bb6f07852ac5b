import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, makeProfile, openUpdatesFromMenu, waitForBridge, waitInPage, withApp } from './harness.js';

const RECOVERY_MESSAGE =
  'Settings need recovery. The original file has been preserved; open Check for Updates\u2026 and press Recover settings before saving changes.';
const NOT_CONFIGURED =
  'Updates are not published for this preview yet. This build needs a signed update feed and a matching backend package.';

// A proxy that only counts the connections made to it: every HTTP(S) request of the program
// would go through it.
async function connectionCounter() {
  let connections = 0;
  const server = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, count: () => connections, close: () => server.close() };
}

const buttonNamed = (label) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`);

test('unreadable settings: defaults at start, saves refused, recovery from the update dialog; no network when unconfigured', async (t) => {
  const profile = makeProfile();
  const raza = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'raza');
  fs.mkdirSync(raza, { recursive: true });
  const unreadable = '{"schema_version":1,"ui":{"tile_size":';
  fs.writeFileSync(path.join(raza, 'settings.json'), unreadable);
  const proxy = await connectionCounter();
  // The window's own loopback traffic (automation, media server) stays direct.
  const proxyEnv = { https_proxy: proxy.url, HTTPS_PROXY: proxy.url, http_proxy: proxy.url, no_proxy: '127.0.0.1,localhost' };
  t.after(() => proxy.close());

  await withApp(t, { profile, env: proxyEnv }, async ({ driver, env }) => {
    await waitForBridge(driver);
    const boot = await invoke(driver, 'bootstrap');
    assert.equal(boot.ok, true);
    assert.deepEqual(boot.value.recipes, []);
    const refused = await invoke(driver, 'save_settings', { settings: boot.value.settings });
    assert.deepEqual(refused, { ok: false, value: RECOVERY_MESSAGE });
    // An unconfigured build refuses every check before it would reach the network.
    assert.deepEqual(await invoke(driver, 'check_update', { channel: 'Beta' }), { ok: false, value: 'Unknown update channel' });
    assert.deepEqual(await invoke(driver, 'check_update', { channel: 'beta' }),
      { ok: false, value: 'Signed updates have not been configured for this build' });
    assert.deepEqual(await invoke(driver, 'download_update'), { ok: false, value: 'Check for updates first' });
    assert.deepEqual(await invoke(driver, 'cancel_update'), { ok: true, value: null });
    assert.deepEqual(await invoke(driver, 'discard_update'), { ok: true, value: null });
    assert.equal((await invoke(driver, 'update_status')).value.stage, 'idle');

    openUpdatesFromMenu(env);
    const dialog = await waitInPage(driver,
      'const d = document.querySelector(\'[role="dialog"]\'); return d && d.textContent.includes("Recover unreadable settings") && d');
    assert.match(await dialog.getText(), /Software Update/);
    assert.ok((await dialog.getText()).includes(NOT_CONFIGURED));
    assert.equal(await (await driver.findElement(buttonNamed('Check for updates'))).isEnabled(), false);

    const recover = await driver.findElement(buttonNamed('Recover settings'));
    assert.equal(await recover.isEnabled(), false);
    await (await driver.findElement(By.xpath('//label[contains(., "Preserve the original")]//input'))).click();
    await recover.click();
    await waitInPage(driver, 'return !document.body.textContent.includes("Recover unreadable settings")');

    const aside = fs.readdirSync(raza).filter((name) => /^settings\.recovery-[0-9a-f-]{36}\.json$/.test(name));
    assert.equal(aside.length, 1);
    assert.equal(fs.readFileSync(path.join(raza, aside[0]), 'utf8'), unreadable);
    const saved = await invoke(driver, 'save_settings', { settings: boot.value.settings });
    assert.deepEqual(saved, { ok: true, value: null });
    assert.deepEqual(await invoke(driver, 'install_update'), { ok: false, value: 'Download and verify the update first' });

    assert.equal(proxy.count(), 0);
  });
});
