import assert from 'node:assert/strict';
import { test } from 'node:test';
import { processes, startPlain, until, windowShown, xInput } from './harness.js';

// WebDriver ends its session when the page's process goes, so this drives the program without it:
// processes are read from /proc and the page is reached through the native menu.

const webProcesses = (pid) => processes().filter((p) => p.ppid === pid && p.comm.startsWith('WebKitWebProces')).map((p) => p.pid);

// Ends the web processes under the app as a crash would. Called only once the page has shown
// itself: WebKit aborts the whole program when a web process ends while it is being started.
function crashPage(app) {
  const pids = webProcesses(app.child.pid);
  assert.ok(pids.length > 0, 'no web process under the app');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// The live page answers File → Add Folder… (Ctrl+Shift+O) with its folder chooser; the page may
// still be starting, so the key is pressed again every second until it does (choosers never stack).
async function pageAnswersMenu(env) {
  let pressed = 0;
  await until('the page never opened the chooser the menu asked for', () => {
    if (windowShown(env, 'Choose Folder')) return true;
    if (Date.now() - pressed > 1000) {
      xInput(env, 'Quellora', ['key', 'ctrl+shift+o']);
      pressed = Date.now();
    }
    return false;
  }, 30000);
  xInput(env, 'Choose Folder', ['key', 'Escape']);
  await until('the chooser stayed open', () => !windowShown(env, 'Choose Folder'));
}

test('a page whose web process ends is loaded again, and an end soon after that is told', async () => {
  // The steps between the two ends must fall within the spacing of silent reloads.
  const app = await startPlain([], { env: { QUELLORA_PAGE_RELOAD_SPACING_SECONDS: '120' } });
  try {
    await app.windowShown();
    await pageAnswersMenu(app.env);

    // The first end reloads the page, which answers the menu again.
    crashPage(app);
    await pageAnswersMenu(app.env);

    // A second end soon after is not reloaded in a loop but told, and the message's Reload brings
    // the page back.
    const ended = crashPage(app);
    await until('no message about the stopped interface', () => windowShown(app.env, 'Interface stopped'));
    assert.deepEqual(webProcesses(app.child.pid).filter((pid) => !ended.includes(pid)), [], 'reloaded without asking');
    xInput(app.env, 'Interface stopped', ['key', 'Return']);
    await until('the message stayed open', () => !windowShown(app.env, 'Interface stopped'));
    await pageAnswersMenu(app.env);
  } finally {
    await app.stop();
  }
});
