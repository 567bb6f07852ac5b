import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { askWindowToClose, sleep, startPlain, windowShown, withDeadline } from './harness.js';

// An engine that ignores the request to stop and its closed input, as a hung or busy one does.
const lingering = { STANDIN_IGNORE_SHUTDOWN: '1' };

// Live processes of the engine program started for `profile` (helpers it forked included).
function engines(profile) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      if (stat.slice(stat.indexOf('(') + 1, close) !== 'quellora-worker' || 'ZX'.includes(stat[close + 2])) continue;
      const environment = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environment.includes(`HOME=${profile.env.HOME}`)) found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

async function until(probe, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (probe()) return true;
    await sleep(50);
  }
  return probe();
}

// Starts the program with a lingering engine and waits for its window and engine.
async function startWithEngine(args = []) {
  const app = await startPlain(args, { env: lingering });
  await app.windowShown();
  assert.ok(await until(() => engines(app.profile).length > 0, 20000), `no engine started: ${app.output()}`);
  return app;
}

async function stopAll(app) {
  for (const pid of engines(app.profile)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  await app.stop();
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} ends the program through the normal exit path, its engine with it`, async () => {
    const app = await startWithEngine();
    try {
      app.child.kill(signal);
      const { code, signal: killedBy } = await app.exited;
      assert.equal(killedBy, null, app.output());
      assert.equal(code, 0, app.output());
      assert.deepEqual(engines(app.profile), [], 'an engine outlived the program');
    } finally {
      await stopAll(app);
    }
  });
}

// The exit waits (bounded) for an engine that does not stop at once; the window must not stay on
// screen, frozen, while it does.
for (const [how, close] of [
  ['closing the window', (app) => askWindowToClose(app.env, 'Quellora')],
  ['SIGTERM', (app) => app.child.kill('SIGTERM')],
]) {
  test(`${how} takes the window off the screen at once while the exit waits for the engine`, async () => {
    const app = await startWithEngine();
    try {
      // Timed from the request's delivery: finding the window and sending it take a while here.
      close(app);
      const asked = Date.now();
      const hidden = await until(() => !windowShown(app.env, 'Quellora'), 2000);
      const hiddenAfter = Date.now() - asked;
      const stillEnding = app.child.exitCode === null;
      assert.ok(hidden && hiddenAfter < 1000, `the window stayed on screen for ${hiddenAfter} ms`);
      // Otherwise the wait this is about never happened.
      assert.ok(stillEnding, 'the program ended before its engine\'s grace was over');
      const { code } = await withDeadline(app.exited, 10000, 'the program did not end', () => {});
      assert.equal(code, 0, app.output());
      assert.ok(Date.now() - asked < 6000, `the exit took ${Date.now() - asked} ms`);
      assert.deepEqual(engines(app.profile), [], 'an engine outlived the program');
    } finally {
      await stopAll(app);
    }
  });
}

test('--smoke-test leaves no engine behind when it ends', async () => {
  const app = await startPlain(['--smoke-test'], { env: lingering });
  try {
    const { code } = await app.exited;
    assert.equal(code, 0, app.output());
    assert.deepEqual(engines(app.profile), [], 'an engine outlived the program');
  } finally {
    await stopAll(app);
  }
});

test('the engine does not run on when the program is killed', async () => {
  const app = await startWithEngine();
  try {
    app.child.kill('SIGKILL');
    await app.exited;
    assert.ok(await until(() => engines(app.profile).length === 0, 5000), 'the engine outlived the killed program');
  } finally {
    await stopAll(app);
  }
});
