// The update road in the real window, on the test-only executable whose built-in update
// configuration points at a local HTTPS server (key, authority and port made in the build folder).
// The server counts every request, so the test knows exactly what the program fetched.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildDir, invoke, makeProfile, openUpdatesFromMenu, sleep, waitForBridge, waitInPage, withApp } from './harness.js';

const feedDir = path.join(buildDir, 'update-feed');
const binary = path.join(buildDir, 'quellora-raza-update-test');
const MiB = 1024 * 1024;

const buttonNamed = (label) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`);
const dialogText = (driver) => driver.executeScript('return document.querySelector(\'[role="dialog"]\')?.textContent ?? ""');

// The release's package signed with the build's key, as a release manifest carries it.
function signedPackage(folder, bytes) {
  const file = path.join(folder, 'application.update');
  fs.writeFileSync(file, bytes);
  const signature = path.join(folder, 'application.update.minisig');
  execFileSync('minisign', ['-S', '-s', path.join(feedDir, 'minisign.key'), '-m', file, '-x', signature], { stdio: 'ignore' });
  return {
    size: bytes.length,
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    signature: fs.readFileSync(signature).toString('base64'),
  };
}

// The update server: the channel manifest (no release until `offer`), the package (with `hold`,
// held after its first MiB until `release`), and the anonymous count. `requests` lists every path
// asked for.
async function updateServer(port, packageBytes, signed, { hold = false } = {}) {
  const requests = [];
  let manifest = null;
  let releaseRest;
  const held = hold ? new Promise((resolve) => { releaseRest = resolve; }) : Promise.resolve();
  const server = https.createServer({
    key: fs.readFileSync(path.join(feedDir, 'server.key')),
    cert: fs.readFileSync(path.join(feedDir, 'server.pem')),
  }, async (req, res) => {
    requests.push(req.url);
    const { pathname } = new URL(req.url, `https://127.0.0.1:${port}`);
    if (pathname === '/feed/beta.json') {
      if (!manifest) return res.writeHead(204).end();
      return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
    }
    if (pathname === '/files/application.update') {
      res.writeHead(200, { 'Content-Length': packageBytes.length, 'Content-Type': 'application/octet-stream' });
      res.write(packageBytes.subarray(0, MiB));
      await held;
      return res.end(packageBytes.subarray(MiB));
    }
    if (pathname === '/ping/update-check') return res.writeHead(204).end();
    return res.writeHead(404).end();
  });
  // The port is built into the executable; another run on this machine may still hold it.
  const end = Date.now() + 30000;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => { server.off('error', reject); resolve(); });
      });
      break;
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await sleep(500);
    }
  }
  return {
    requests,
    count: (pathname) => requests.filter((url) => url.split('?')[0] === pathname).length,
    offer: () => {
      manifest = {
        version: '0.4.0',
        notes: 'Sharper previews.',
        platforms: {
          'linux-x86_64-cpu-portable': {
            url: `https://127.0.0.1:${port}/files/application.update`,
            signature: signed.signature,
            quellora: {
              channel: 'beta', backend: 'cpu', kind: 'portable', protocol: 1, engine_id: 'e2e-engine',
              size: signed.size, unpacked_size: signed.unpackedSize ?? signed.size, sha256: signed.sha256,
            },
          },
        },
      };
    },
    release: () => releaseRest(),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const feedPort = () => Number(fs.readFileSync(path.join(feedDir, 'port'), 'utf8'));

async function waitFor(probe, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!probe()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

test('configured build: check finds the newer release, the download shows its progress and is verified, discard removes it', async (t) => {
  const port = feedPort();
  const profile = makeProfile();
  const packageBytes = crypto.randomBytes(3 * MiB);
  const signed = signedPackage(profile.root, packageBytes);
  const server = await updateServer(port, packageBytes, signed, { hold: true });
  t.after(() => server.close());
  const updates = path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'raza', 'updates');

  await withApp(t, { profile, binary }, async ({ driver, env }) => {
    // The page's start-up check finds no release (204) and sends the count.
    await waitForBridge(driver);
    await waitFor(() => server.count('/feed/beta.json') === 1, 'the start-up check');
    const end = Date.now() + 10000;
    while ((await invoke(driver, 'update_status')).value.stage !== 'current') {
      assert.ok(Date.now() < end, 'the start-up check ends "current"');
      await sleep(50);
    }

    server.offer();
    openUpdatesFromMenu(env);
    await waitInPage(driver, 'return document.querySelector(\'[role="dialog"]\')?.textContent.includes("Software Update")');
    assert.match(await dialogText(driver), /Installed build: linux-x86_64-cpu-portable/);
    await (await driver.findElement(buttonNamed('Check for updates'))).click();
    await waitInPage(driver, 'return document.body.textContent.includes("A compatible signed update is available.")');
    const offered = await dialogText(driver);
    assert.ok(offered.includes('0.4.0 · 3.0 MB'), offered);
    assert.ok(offered.includes('Sharper previews.'), offered);

    await (await driver.findElement(buttonNamed('Download update · 3.0 MB'))).click();
    // The server holds the rest after the first MiB: the dialog shows exactly that much.
    const progress = await waitInPage(driver,
      'const p = document.querySelector(\'[role="dialog"] progress\'); return p && p.value === 1048576 && p');
    assert.equal(Number(await progress.getAttribute('max')), packageBytes.length);
    assert.ok((await dialogText(driver)).includes('1.0 MB downloaded'));
    assert.ok(fs.existsSync(path.join(updates, 'application.update.partial')));
    server.release();

    await waitInPage(driver, 'return document.body.textContent.includes("Signature verified. Install when your queue has finished.")', 20000);
    assert.ok(Buffer.from(fs.readFileSync(path.join(updates, 'application.update'))).equals(packageBytes));
    assert.deepEqual(fs.readdirSync(updates), ['application.update']);
    const status = (await invoke(driver, 'update_status')).value;
    assert.deepEqual([status.stage, status.version, status.size, status.downloaded], ['downloaded', '0.4.0', packageBytes.length, packageBytes.length]);
    assert.ok(await (await driver.findElement(buttonNamed('Install and restart'))).isDisplayed());

    await (await driver.findElement(buttonNamed('Discard download'))).click();
    await waitInPage(driver,
      'return [...document.querySelectorAll(\'[role="dialog"] button\')].some((b) => b.textContent.trim() === "Check for updates")');
    await waitFor(() => !fs.existsSync(updates), 'the updates folder to go');

    // Two checks (start-up and the button), each counted once; the package fetched once.
    await waitFor(() => server.count('/ping/update-check') === 2, 'two counts');
    assert.equal(server.count('/feed/beta.json'), 2);
    assert.equal(server.count('/files/application.update'), 1);
    assert.equal(server.requests.length, 5, server.requests.join('\n'));
    assert.ok(server.requests.filter((url) => url.startsWith('/ping/'))
      .every((url) => url === '/ping/update-check?v=0.3.0-beta&t=linux-x86_64-cpu-portable&c=beta'), server.requests.join('\n'));
  });
});

// The process of the program started from `file` (its own pid, not a child's).
function processRunning(file) {
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === file) return Number(pid);
    } catch { /* gone or not ours to read */ }
  }
  return null;
}

// A copy of the program in an application folder of its own with its engine beside it, so the
// build's own executable is never replaced, and a release whose new version is the shipped program
// of this build, packed as the portable kind packs it, offered by the update server.
async function portableRelease(t, profile) {
  const appDir = path.join(profile.root, 'app');
  fs.mkdirSync(path.join(appDir, 'engine'), { recursive: true });
  const running = path.join(appDir, 'quellora-raza-update-test');
  fs.copyFileSync(binary, running);
  fs.copyFileSync(path.join(buildDir, 'engine', 'quellora-worker'), path.join(appDir, 'engine', 'quellora-worker'));
  fs.chmodSync(running, 0o755);
  fs.chmodSync(path.join(appDir, 'engine', 'quellora-worker'), 0o755);
  const release = path.join(profile.root, 'release');
  fs.mkdirSync(release);
  const next = fs.readFileSync(path.join(buildDir, 'quellora-raza'));
  fs.writeFileSync(path.join(release, 'quellora-next'), next, { mode: 0o755 });
  execFileSync('tar', ['-czf', path.join(release, 'package.tar.gz'), '-C', release, 'quellora-next']);
  const signed = { ...signedPackage(release, fs.readFileSync(path.join(release, 'package.tar.gz'))), unpackedSize: next.length };
  const server = await updateServer(feedPort(), fs.readFileSync(path.join(release, 'application.update')), signed);
  server.offer();
  t.after(() => server.close());
  return { appDir, running, next, server, raza: path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'raza') };
}

// Clicks the notice's "Update Now" and waits until the same process goes on as the installed file
// (the restart replaced its image).
async function updateNowAndRestart(driver, running, { whileInstalling = async () => {} } = {}) {
  const accept = await waitInPage(driver,
    'const b = [...document.querySelectorAll(".update-notice button")].find((e) => e.textContent.trim() === "Update Now"); return b', 20000);
  assert.ok((await driver.findElement(By.css('.update-notice')).getText()).includes('Quellora 0.4.0 is available'));
  const pid = processRunning(running);
  assert.ok(pid, 'the program runs from its copy');
  const before = fs.statSync(`/proc/${pid}/exe`).ino;
  await accept.click();
  await whileInstalling();
  await waitFor(() => {
    try {
      const now = fs.statSync(`/proc/${pid}/exe`).ino;
      return now !== before && now === fs.statSync(running).ino;
    } catch { return false; }
  }, 'the restart into the new program', 30000);
}

test('"Update Now" downloads and installs a portable build beside a copy of the program, which restarts as the new one', async (t) => {
  const profile = makeProfile();
  const { appDir, running, next, server, raza } = await portableRelease(t, profile);

  await withApp(t, { profile, binary: running }, async ({ driver }) => {
    await updateNowAndRestart(driver, running);
    assert.ok(fs.readFileSync(running).equals(next));
    assert.deepEqual(fs.readdirSync(appDir).sort(), ['engine', 'quellora-raza-update-test']);
    assert.equal(fs.readFileSync(path.join(raza, 'active-engine.txt'), 'utf8'), 'e2e-engine');
    assert.ok(fs.existsSync(path.join(raza, 'engines', 'e2e-engine', 'engine', 'quellora-worker')));
    assert.equal(fs.existsSync(path.join(raza, 'updates')), false);
    assert.equal(server.count('/files/application.update'), 1);
    assert.equal(server.count('/feed/beta.json'), 1);
  });
});

test('a start while the new version is being self-tested leaves the swap alone, and the update completes', async (t) => {
  const profile = makeProfile();
  const { appDir, running, next, raza } = await portableRelease(t, profile);
  // The engine the release keeps, already installed: the stand-in behind a gate that holds its
  // second run (the new version's self-test; the first is the installation's handshake) until the
  // test opens it (or its profile is gone).
  const gate = path.join(profile.root, 'gate');
  fs.mkdirSync(gate);
  const kept = path.join(raza, 'engines', 'e2e-engine', 'engine');
  fs.mkdirSync(kept, { recursive: true });
  fs.writeFileSync(path.join(kept, 'quellora-worker'), `#!/bin/sh
echo run >> '${gate}/runs'
if [ $(wc -l < '${gate}/runs') -eq 2 ]; then
  touch '${gate}/self-test'
  while [ -d '${gate}' ] && [ ! -e '${gate}/open' ]; do sleep 0.05; done
fi
exec '${path.join(buildDir, 'engine', 'quellora-worker')}' "$@"
`, { mode: 0o755 });

  await withApp(t, { profile, binary: running }, async (app) => {
    await updateNowAndRestart(app.driver, running, {
      whileInstalling: async () => {
        await waitFor(() => fs.existsSync(path.join(gate, 'self-test')), 'the self-test', 30000);
        // A start from the launcher now runs the new version, which hands over to the window.
        const second = await app.secondStart([]);
        assert.equal(second.code, 0, second.output);
        assert.deepEqual(fs.readdirSync(appDir).sort(), ['.quellora-before-update', 'engine', 'quellora-raza-update-test']);
        assert.ok(fs.readFileSync(running).equals(next));
        fs.writeFileSync(path.join(gate, 'open'), '');
      },
    });
    assert.ok(fs.readFileSync(running).equals(next));
    assert.deepEqual(fs.readdirSync(appDir).sort(), ['engine', 'quellora-raza-update-test']);
  });
});
