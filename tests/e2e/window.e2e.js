import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { findWindow, invoke, waitInPage, withApp } from './harness.js';

test('window opens at its configured size and keeps its minimum', async (t) => {
  await withApp(t, {}, async ({ driver }) => {
    await waitInPage(driver, 'return document.readyState === "complete"');
    const rect = await driver.manage().window().getRect();
    assert.equal(rect.width, 1380);
    assert.equal(rect.height, 860);
    await driver.manage().window().setRect({ width: 400, height: 300 });
    const shrunk = await driver.manage().window().getRect();
    assert.ok(shrunk.width >= 880 && shrunk.height >= 640, JSON.stringify(shrunk));
  });
});

// The desktop entry says StartupWMClass=Quellora: the launcher's busy cursor and the dock find the
// window by that class. Task switchers draw the window's own icon list, which must hold sizes X
// takes (a 1024 pixel icon alone never reached the window).
test('the window\'s class is the one the desktop entry names, and it carries its icon', async (t) => {
  await withApp(t, {}, async ({ driver, env }) => {
    await waitInPage(driver, 'return document.readyState === "complete"');
    const x = { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 15000 };
    const id = findWindow(env, 'Quellora');
    const wmClass = execFileSync('xprop', ['-id', id, 'WM_CLASS'], x).toString();
    assert.match(wmClass, /= "quellora-raza", "Quellora"$/m);
    const icons = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { ...x, maxBuffer: 64 << 20 }).toString();
    const sizes = [...icons.matchAll(/Icon \((\d+) x (\d+)\)/g)].map(([, w, h]) => `${w}x${h}`);
    // A panel's small icon and a switcher's large one.
    for (const size of ['16x16', '128x128']) assert.ok(sizes.includes(size), `${size} in ${sizes}`);
  });
});

test('page calls to window facilities outside the grant are refused', async (t) => {
  await withApp(t, {}, async ({ driver }) => {
    await waitInPage(driver, 'return !!window.__QUELLORA__');
    for (const call of ['plugin:window|create', 'plugin:window|set_size', 'plugin:webview|create_webview_window']) {
      const answer = await invoke(driver, call, {});
      assert.equal(answer.ok, false, call);
      assert.match(answer.value, /not allowed/);
    }
    const name = await invoke(driver, 'plugin:app|name');
    assert.deepEqual(name, { ok: true, value: 'Quellora' });
  });
});
