import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { appBinary, invoke, launch, recordEvents, sleep, startPlain, waitInPage, withApp } from './harness.js';

test('bootstrap answers the snapshot and state changes reach the page', async (t) => {
  await withApp(t, {}, async ({ driver }) => {
    await recordEvents(driver, 'state-changed');
    const snapshot = await invoke(driver, 'bootstrap');
    assert.equal(snapshot.ok, true, JSON.stringify(snapshot));
    assert.ok(snapshot.value.settings && snapshot.value.runtime, Object.keys(snapshot.value).join(','));
    // Saving the settings answers without an event: the page already holds what it sent.
    const saved = await invoke(driver, 'save_settings', { settings: snapshot.value.settings });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    // The engine's answer to a capability request is applied and announced.
    await waitInPage(driver, 'return window.__seen.length === 0');
    const refreshed = await invoke(driver, 'refresh_capabilities');
    assert.equal(refreshed.ok, true, JSON.stringify(refreshed));
    await waitInPage(driver, 'return window.__seen.length > 0');
  });
});

// The benchmarks measure the process a launch started, also while another window runs.
test('each launch names its own application process', async (t) => {
  const first = await launch();
  t.after(() => first.close());
  const second = await launch();
  t.after(() => second.close());
  const pids = [first.pid(), second.pid()];
  assert.notEqual(pids[0], pids[1]);
  for (const [i, app] of [first, second].entries()) {
    const environ = fs.readFileSync(`/proc/${pids[i]}/environ`, 'utf8').split('\0');
    assert.ok(environ.includes(`XDG_DATA_HOME=${app.profile.env.XDG_DATA_HOME}`), `launch ${i}`);
  }
});

test('a second start hands its files over; without files it only focuses', async (t) => {
  await withApp(t, {}, async (app) => {
    const { driver } = app;
    await recordEvents(driver, 'launch-intent-available');
    const first = await invoke(driver, 'take_launch_intents');
    assert.deepEqual(first, { ok: true, value: [] });

    const cwd = app.profile.env.HOME;
    const handedOver = await app.secondStart(['missing.png'], { cwd });
    assert.equal(handedOver.code, 0, handedOver.output);
    await waitInPage(driver, 'return window.__seen.length === 1');
    // The page takes the request at once and reports the file it could not add.
    await waitInPage(driver, `return document.querySelector('.modal')?.textContent.includes('Could not open requested media')`);

    for (const args of [[], ['--uninstall-integrations', 'c.png']]) {
      const other = await app.secondStart(args, { cwd });
      assert.equal(other.code, 0, other.output);
    }
    await sleep(500);
    assert.equal(await driver.executeScript('return window.__seen.length'), 1);
    assert.deepEqual(await invoke(driver, 'take_launch_intents'), { ok: true, value: [] });
  });
});

test('the request of the first start is taken by the page once it runs', async (t) => {
  await withApp(t, { args: ['--auto-start', '--recipe', ' Portraits '] }, async ({ driver }) => {
    const shown = await waitInPage(driver, `return document.querySelector('.modal')?.textContent`, 20000);
    assert.match(shown, /Recipe not found.*No saved recipe named “Portraits” exists\./s);
    assert.deepEqual(await invoke(driver, 'take_launch_intents'), { ok: true, value: [] });
  });
});

test('--smoke-test exits 0 with a report once the engine is ready, 1 when it keeps failing', async () => {
  for (const [env, code, passed] of [[{}, 0, true], [{ STANDIN_EXIT_AT_START: '3' }, 1, false]]) {
    const report = path.join(fs.mkdtempSync('/tmp/quellora-smoke-'), 'out', 'report.json');
    const app = await startPlain(['--smoke-test'], { env: { ...env, QUELLORA_SMOKE_REPORT: report } });
    try {
      const exit = await app.exited;
      assert.equal(exit.code, code, app.output());
      const written = JSON.parse(fs.readFileSync(report, 'utf8'));
      assert.deepEqual(Object.keys(written), ['app', 'architecture', 'passed', 'platform', 'status_detail', 'status_title', 'version', 'worker']);
      assert.equal(written.passed, passed);
      assert.equal(written.worker, passed ? 'ready' : 'failed');
    } finally {
      await app.stop();
    }
  }
});

// Everything below `dir`: names, sizes and modification times.
function diskState(dir) {
  return fs.readdirSync(dir, { recursive: true }).sort().map((name) => {
    const st = fs.lstatSync(path.join(dir, name));
    return `${name} ${st.size} ${st.mtimeMs}`;
  });
}

// A second start that cannot reach the running window over the session bus (a stale bus address,
// another login session) must not become a second instance on the same profile.
test('a second start that cannot hand over finds the profile in use, says so and touches nothing', async (t) => {
  const first = await startPlain();
  t.after(() => first.stop());
  await first.windowShown();
  await sleep(1000);
  const profileDir = path.join(first.profile.env.XDG_DATA_HOME, 'Quellora');
  const before = diskState(profileDir);
  const second = await new Promise((resolve) => {
    const env = { ...first.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(first.profile.root, 'no-bus')}` };
    const child = spawn(appBinary, ['a.png'], { env, cwd: first.profile.root, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (c) => { output += c; });
    child.stderr.on('data', (c) => { output += c; });
    // A start that became a second instance would run on: it is ended and fails the test.
    const deadline = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => { clearTimeout(deadline); resolve({ code, signal, output }); });
  });
  assert.equal(second.signal, null, `still running after 20 s: ${second.output}`);
  assert.notEqual(second.code, 0, second.output);
  assert.match(second.output, /Quellora could not start: its data folder .* is in use by Quellora process \d+ running in another session/);
  assert.equal(first.child.exitCode, null, 'the first instance still runs');
  assert.deepEqual(diskState(profileDir), before);
});
