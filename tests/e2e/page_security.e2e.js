import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, invoke, sleep, waitForBridge, waitInPage, withApp } from './harness.js';

// A server on the loopback that records every request it gets.
async function recordingServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.setHeader('Content-Type', req.url.endsWith('.js') ? 'text/javascript' : 'text/html');
    res.end(req.url.endsWith('.js') ? 'window.__remote = 1;' : '<script>window.webkit.messageHandlers.quellora.postMessage("bootstrap\\n{}")</script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

// The directory the build embedded, read from the CMake cache.
function embeddedPageDir() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const dist = /QUELLORA_UI_DIST:PATH=(.*)/.exec(cache)[1];
  return fs.existsSync(path.join(dist, 'index.html')) ? dist : path.join(import.meta.dirname, 'fixture-page');
}

test('the policy blocks inline and foreign scripts and travels with the page', async (t) => {
  const server = await recordingServer();
  try {
    await withApp(t, {}, async ({ driver }) => {
      await waitForBridge(driver);
      const violations = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push({ directive: e.violatedDirective, policy: e.originalPolicy }));
        const inline = document.createElement('script');
        inline.textContent = 'window.__inline = 1;';
        document.head.appendChild(inline);
        const remote = document.createElement('script');
        remote.src = arguments[0] + '/remote.js';
        document.head.appendChild(remote);
        setTimeout(() => done({ seen, inline: window.__inline, remote: window.__remote }), 500);`, server.origin);
      assert.equal(violations.inline, null);
      assert.equal(violations.remote, null);
      assert.ok(violations.seen.length >= 2, JSON.stringify(violations));
      for (const v of violations.seen) {
        assert.equal(v.policy, "default-src 'self' customprotocol: asset:; img-src 'self' asset: asset://localhost data: blob:; " +
          "media-src 'self' asset: asset://localhost http://127.0.0.1:* blob:; style-src 'self' 'unsafe-inline'; " +
          "connect-src ipc: ipc://localhost; script-src 'self'");
      }
      assert.deepEqual(server.requests, []);
    });
  } finally {
    server.close();
  }
});

test('frames and other origins never reach the command channel', async (t) => {
  const server = await recordingServer();
  try {
    await withApp(t, {}, async ({ driver }) => {
      await waitForBridge(driver);
      const frames = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const foreign = document.createElement('iframe');
        foreign.src = arguments[0] + '/frame.html';
        document.body.appendChild(foreign);
        const own = document.createElement('iframe');
        own.src = 'quellora://app/index.html';
        document.body.appendChild(own);
        setTimeout(() => {
          let ownBridge = 'unreadable';
          try {
            const w = own.contentWindow;
            ownBridge = { bridge: typeof w.__QUELLORA__, handler: typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.quellora) };
          } catch (e) { ownBridge = String(e); }
          done({ ownBridge, popup: window.open('https://example.invalid/') === null });
        }, 1000);`, server.origin);
      assert.deepEqual(frames.ownBridge, { bridge: 'undefined', handler: 'undefined' });
      assert.equal(frames.popup, true);
      // A top-level navigation elsewhere is refused: the app page stays.
      await driver.executeScript('location.href = arguments[0] + "/elsewhere.html"', server.origin);
      await sleep(500);
      assert.match(await driver.getCurrentUrl(), /^quellora:\/\/app\//);
      assert.deepEqual(server.requests, []);
      const name = await invoke(driver, 'plugin:app|name');
      assert.equal(name.value, 'Quellora');
    });
  } finally {
    server.close();
  }
});

test('the embedded files are served with their built bytes', async (t) => {
  const dir = embeddedPageDir();
  const scripts = fs.readdirSync(path.join(dir, 'assets')).filter((f) => f.endsWith('.js'));
  await withApp(t, {}, async ({ driver }) => {
    await waitInPage(driver, 'return document.readyState === "complete"');
    const sizes = await driver.executeScript(
      'return performance.getEntriesByType("resource").map((e) => [new URL(e.name).pathname, e.decodedBodySize])');
    for (const [pathname, size] of sizes) {
      const file = path.join(dir, decodeURIComponent(pathname));
      if (fs.existsSync(file) && size > 0) assert.equal(size, fs.statSync(file).size, pathname);
    }
    for (const script of scripts) {
      await driver.get(`quellora://app/assets/${script}`);
      const text = await driver.executeScript('return document.body.textContent');
      const expected = fs.readFileSync(path.join(dir, 'assets', script), 'utf8');
      const digest = (t) => createHash('sha256').update(t).digest('hex');
      assert.equal(digest(text), digest(expected), `${script}: ${text.length} characters served, ${expected.length} built`);
    }
    await driver.get('quellora://app/missing.txt');
    assert.equal(await driver.executeScript('return document.body.textContent'), 'Not Found');
  });
});

test('local files are readable only once admitted', async (t) => {
  await withApp(t, {}, async ({ driver, profile }) => {
    const image = path.join(profile.env.HOME, 'pixel.png');
    fs.writeFileSync(image, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64'));
    await waitInPage(driver, 'return !!window.__QUELLORA__');
    const result = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = src;
      });
      Promise.all([load(window.__QUELLORA__.convertFileSrc(arguments[0])),
                   load('data:image/png;base64,' + arguments[1])]).then(done);`,
    image, fs.readFileSync(image).toString('base64'));
    assert.deepEqual(result, ['refused', 'loaded']);
  });
});
