// Runs the real quellora-raza in a throw-away profile and drives its page through WebKitWebDriver.
// Each app gets a private session bus (so single-instance hand-over is real but never leaks between
// tests) and its own HOME and XDG directories. The display comes from the caller (xvfb-run).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder, By } from 'selenium-webdriver';

export const buildDir = path.resolve(process.env.QUELLORA_BUILD_DIR || path.join(import.meta.dirname, '../../build'));
export const appBinary = path.join(buildDir, 'quellora-raza');
export const artifactsDir = process.env.E2E_ARTIFACTS || path.join(buildDir, 'e2e-artifacts');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page script gets this long before WebKitWebDriver itself gives up on it.
export const SCRIPT_TIMEOUT_MS = 20000;
// No WebDriver call may take longer than this: past it the driver and the app are killed, so a
// stalled call fails its test instead of hanging the run.
export const CALL_TIMEOUT_MS = 45000;

// Process groups of the drivers still running (each with its app). Killed when this process ends,
// however it ends, so a run cut short leaves no window behind.
const driverGroups = new Set();
function killGroup(pid) {
  try { process.kill(-pid, 'SIGKILL'); } catch { /* already gone */ }
  driverGroups.delete(pid);
}
process.on('exit', () => driverGroups.forEach(killGroup));
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(signal, () => {
    driverGroups.forEach(killGroup);
    process.exit(128 + os.constants.signals[signal]);
  });
}

// A process's or thread's name, parent and CPU ticks (user and system) from its stat file; null
// once it is gone.
export function readStat(file) {
  try {
    const stat = fs.readFileSync(file, 'utf8');
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    return { comm: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// Every process of the machine with its stat fields.
export function processes() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readStat(`/proc/${entry}/stat`);
    if (stat) out.push({ pid: Number(entry), ...stat });
  }
  return out;
}

// `promise`, or a rejection with `message` once `limitMs` has passed (calling `onExpiry` first).
export function withDeadline(promise, limitMs, message, onExpiry) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => { onExpiry(); reject(new Error(message)); }, limitMs);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Puts every WebDriver command of `driver` (its own and its elements') under `withDeadline`.
export function guardCalls(driver, limitMs, onStall) {
  const execute = driver.execute.bind(driver);
  driver.execute = (command) => withDeadline(execute(command), limitMs,
    `WebDriver command ${command.getName()} got no answer in ${limitMs} ms; the driver and the app were stopped`, onStall);
  return driver;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A temporary profile: every XDG directory and HOME inside one folder.
export function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quellora-e2e-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { root, env: dirs, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

const resource = (name) => JSON.parse(fs.readFileSync(path.join(import.meta.dirname, '../../resources', name), 'utf8'));
const modelsDir = (profile) => path.join(profile.env.XDG_DATA_HOME, 'Quellora', 'models');

// Sparse files of the declared sizes: installed as far as the app can tell, at no disk cost.
function placeModelFiles(folder, files) {
  fs.mkdirSync(folder, { recursive: true });
  for (const { filename, size_bytes: size } of files) {
    const file = path.join(folder, filename);
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, size);
  }
}

// Marks catalog models installed, where the app looks for them: in the profile's models folder (a
// picture model's one file) or in its family's folder there (a video model's files). `ids` limits
// it to some models; all of them by default.
export function installCatalogModels(profile, ids = null) {
  const catalog = resource('catalog.json');
  const dir = modelsDir(profile);
  const placed = [
    ...(catalog.models || []).map((model) => ({ model, folder: dir, files: [model] })),
    ...(catalog.video_models || []).map((model) => ({ model, folder: path.join(dir, model.family), files: model.files })),
  ];
  const installed = [];
  for (const { model, folder, files } of placed) {
    if (ids && !ids.includes(model.model_id)) continue;
    placeModelFiles(folder, files);
    installed.push(model.model_id);
  }
  return installed;
}

// Marks one image-editing model installed: its files in its family's folder.
export function installEditModel(profile, id) {
  const model = resource('edit_models.json').find((m) => m.model_id === id);
  placeModelFiles(path.join(modelsDir(profile), model.family), model.files);
}

// Makes the desktop's default handler for web addresses a script that records each address.
export function installFakeOpener(profile) {
  const log = path.join(profile.root, 'opened.log');
  const script = path.join(profile.root, 'fake-opener.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = path.join(profile.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'fake-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake opener\nExec=${script} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  fs.writeFileSync(path.join(profile.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-opener.desktop\nx-scheme-handler/https=fake-opener.desktop\n');
  return () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

function startBus(env) {
  return new Promise((resolve, reject) => {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    bus.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve({ address: line.trim(), stop: () => bus.kill('SIGTERM') });
    });
    bus.once('error', reject);
    bus.once('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
}

export function baseEnv(profile, bus, extra = {}) {
  return {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    XAUTHORITY: process.env.XAUTHORITY || '',
    LANG: 'C.UTF-8',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    ...profile.env,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    ...extra,
  };
}

async function waitForPort(port, child, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error('WebKitWebDriver did not start');
}

// Starts the application under WebDriver. Returns the driver plus helpers; call close() at the end.
// `binary` is the program to start: this build's quellora-raza unless a test names another of its
// executables.
export async function launch({ args = [], env = {}, profile = makeProfile(), fakeOpener = false, models = null, binary = appBinary } = {}) {
  const openedAddresses = fakeOpener ? installFakeOpener(profile) : () => [];
  if (models) installCatalogModels(profile, models === true ? null : models);
  const bus = await startBus({ PATH: process.env.PATH, HOME: profile.env.HOME });
  const appEnv = baseEnv(profile, bus, { QUELLORA_AUTOMATION: '1', ...env });
  const port = await freePort();
  // Its own process group: the driver, the app it starts and the app's web processes go together.
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: appEnv, stdio: ['ignore', 'ignore', 'pipe'], detached: true,
  });
  driverGroups.add(driverProcess.pid);
  let driverLog = '';
  driverProcess.stderr.on('data', (chunk) => { driverLog += chunk; });
  const killDriverAndApp = () => killGroup(driverProcess.pid);
  try {
    await waitForPort(port, driverProcess);
    const session = new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'Quellora',
        'webkitgtk:browserOptions': { binary, args },
      })
      .build();
    const driver = guardCalls(await withDeadline(session, CALL_TIMEOUT_MS, 'the WebDriver session did not start', killDriverAndApp),
      CALL_TIMEOUT_MS, killDriverAndApp);
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS, pageLoad: CALL_TIMEOUT_MS, implicit: 0 });
    const app = {
      driver, profile, bus, env: appEnv, openedAddresses,
      log: () => driverLog,
      // The application process this launch started (other windows may run on the machine): the
      // quellora-raza below its driver.
      pid() {
        const all = processes();
        const below = new Set([driverProcess.pid]);
        for (let grew = true; grew;) {
          grew = false;
          for (const p of all) {
            if (!below.has(p.pid) && below.has(p.ppid)) { below.add(p.pid); grew = true; }
          }
        }
        const found = all.find((p) => below.has(p.pid) && p.comm === 'quellora-raza');
        if (!found) throw new Error('the application process was not found');
        return found.pid;
      },
      // A second start of the program with the same session bus and profile.
      secondStart(secondArgs, options = {}) {
        return new Promise((resolve) => {
          const child = spawn(binary, secondArgs, { env: appEnv, cwd: options.cwd || profile.root, stdio: ['ignore', 'pipe', 'pipe'] });
          let output = '';
          child.stdout.on('data', (c) => { output += c; });
          child.stderr.on('data', (c) => { output += c; });
          child.on('exit', (code) => resolve({ code, output }));
        });
      },
      // Ends the app; `keepProfile` leaves its profile for a later start.
      async close({ keepProfile = false } = {}) {
        try { await driver.quit(); } catch { /* the app may already be gone */ }
        killDriverAndApp();
        bus.stop();
        if (!keepProfile) profile.remove();
      },
    };
    return app;
  } catch (error) {
    killDriverAndApp();
    bus.stop();
    profile.remove();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}

// Starts the program directly (no WebDriver) with a private bus and profile; for exit statuses.
export async function startPlain(args = [], { env = {}, profile = makeProfile() } = {}) {
  const bus = await startBus({ PATH: process.env.PATH, HOME: profile.env.HOME });
  const appEnv = baseEnv(profile, bus, env);
  const child = spawn(appBinary, args, { env: appEnv, cwd: profile.root, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child, profile, env: appEnv, exited, output: () => output,
    // Resolves once the window "Quellora" is mapped on the display.
    async windowShown(timeoutMs = 30000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        if (windowShown(appEnv, 'Quellora')) return;
        if (child.exitCode !== null) throw new Error(`exited early with ${child.exitCode}: ${output}`);
        await sleep(100);
      }
      throw new Error('the window did not appear');
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGKILL');
      await exited;
      bus.stop();
      profile.remove();
    },
  };
}

// WebKitGTK without GPU compositing (the app turns it off) answers a WebDriver screenshot only
// after its next painted frame, and a still page paints none: a screenshot of a page that shows a
// picture and nothing moving never came back. A dot the eye cannot see repaints every frame while
// the picture is taken.
const KEEP_PAINTING = `
  const dot = document.createElement('div');
  dot.id = 'e2e-repaint';
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
  document.body.append(dot);
  let frame = 0;
  const step = () => {
    if (!dot.isConnected) return;
    dot.style.opacity = frame++ % 2 ? '0.01' : '0.02';
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;

// A PNG of the window's page, base64.
export async function screenshot(driver) {
  await driver.executeScript(KEEP_PAINTING);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript(`document.getElementById('e2e-repaint')?.remove()`);
  }
}

// Runs `body` with a launched app; saves a screenshot when it fails. `options.keepProfile` leaves
// the profile for a later start.
export async function withApp(t, options, body) {
  const app = await launch(options);
  try {
    await body(app);
  } catch (error) {
    try {
      fs.mkdirSync(artifactsDir, { recursive: true });
      const file = path.join(artifactsDir, `${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      fs.writeFileSync(file, await screenshot(app.driver), 'base64');
      t.diagnostic(`screenshot: ${file}`);
    } catch { /* no screenshot without a window */ }
    throw error;
  } finally {
    await app.close({ keepProfile: options.keepProfile });
  }
}

// Waits until `probe` (run here; it may answer a promise) returns a truthy value, and answers it;
// fails with `what` once `timeoutMs` has passed.
export async function until(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(what);
    await sleep(100);
  }
}

// Waits until `probe` (run in the page) returns a truthy value.
export async function waitInPage(driver, probe, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await driver.executeScript(probe);
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for: ${probe} (last: ${JSON.stringify(last)})`);
}

// A button by its words, or by the words of its title (a preset card's <strong>).
export const buttonWith = (label) =>
  By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)} or .//strong[normalize-space(.)=${JSON.stringify(label)}]]`);

// Waits until the status bar says the engine is ready for work.
export const waitForReady = (driver, timeoutMs = 30000) =>
  waitInPage(driver, `return document.querySelector('.status-title')?.textContent.trim() === 'Ready'`, timeoutMs);

// Waits until the web view has written `key` of the page's local storage to the profile. The web
// view commits local storage a moment after the page sets it, so a program closed sooner loses it.
export async function waitForStoredKey(profile, key, timeoutMs = 10000) {
  const folder = path.join(profile.env.XDG_DATA_HOME, 'quellora-raza', 'localstorage');
  const forms = [Buffer.from(key, 'utf8'), Buffer.from(key, 'utf16le')];
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    for (const name of names) {
      const bytes = fs.readFileSync(path.join(folder, name));
      if (forms.some((form) => bytes.includes(form))) return;
    }
    await sleep(50);
  }
  throw new Error(`local storage never stored ${key}`);
}

// Waits until the page has loaded and its bridge is in place.
export function waitForBridge(driver) {
  return waitInPage(driver, 'return document.readyState === "complete" && !!window.__QUELLORA__');
}

// Once the page is ready, collects the payloads of event `name` in window.__seen.
export async function recordEvents(driver, name) {
  await waitForBridge(driver);
  await driver.executeScript(`window.__seen = [];
    return window.__QUELLORA__.listen(arguments[0], (p) => window.__seen.push(p));`, name);
}

// Calls the page bridge and returns {ok, value}.
export async function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__QUELLORA__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, value: String(error) }));`,
    command, args);
}

// Whether a window titled `title` is shown on the display.
export function windowShown(env, title) {
  return lookForWindow(env, title) !== null;
}

// The id of the visible window titled `title`, or null. A search dies of an X error when any
// window on the shared display is destroyed while it looks (a program or a chooser ending), which
// says nothing about this window, so such a look is made again.
function lookForWindow(env, title) {
  for (let tries = 0; tries < 5; tries += 1) {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`],
      { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 5000 });
    const id = found.stdout?.toString().trim().split('\n')[0];
    if (found.status === 0 && id) return id;
    if (!/X Error/.test(found.stderr?.toString() ?? '')) return null;
  }
  return null;
}

const pause = new Int32Array(new SharedArrayBuffer(4));

// The id of the visible window titled `title`, waiting at most `timeoutMs` for it to appear
// (xdotool's own --sync wait has no limit and ends at the first X error).
export function findWindow(env, title, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const id = lookForWindow(env, title);
    if (id) return id;
    if (Date.now() > end) throw new Error(`no "${title}" window appeared`);
    Atomics.wait(pause, 0, 0, 100);
  }
}

// Asks the window titled `title` to close the way a window manager's close button does: the
// WM_DELETE_WINDOW message of the ICCCM, which xdotool cannot send (its windowclose destroys the
// window behind the program's back).
export function askWindowToClose(env, title) {
  const x = { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 15000 };
  const id = findWindow(env, title);
  execFileSync('python3', ['-c', `
import ctypes, sys
from ctypes import c_int, c_long, c_ulong, c_void_p, c_char_p
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = c_void_p, [c_char_p]
x.XInternAtom.restype, x.XInternAtom.argtypes = c_ulong, [c_void_p, c_char_p, c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', c_int), ('serial', c_ulong), ('send_event', c_int), ('display', c_void_p),
                ('window', c_ulong), ('message_type', c_ulong), ('format', c_int), ('data', c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', c_long * 24)]
x.XSendEvent.argtypes = [c_void_p, c_ulong, c_int, c_long, ctypes.POINTER(Event)]
x.XCloseDisplay.argtypes = [c_void_p]
display = x.XOpenDisplay(None)
if not display: sys.exit('no X display')
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1])
event.xclient.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
if not x.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event)): sys.exit('XSendEvent failed')
x.XCloseDisplay(display)
`, id], x);
}

// Whether the process `pid` has ended: gone, or a zombie nobody reaped yet.
export function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /[ZX]/.test(stat[stat.lastIndexOf(')') + 2]);
  } catch {
    return true;
  }
}

// Closes the program's window as a window manager does and waits for the program to end.
export async function closeAndWaitForExit(app, timeoutMs = 15000) {
  const pid = app.pid();
  askWindowToClose(app.env, 'Quellora');
  await until('the program did not end after its window was closed', () => processEnded(pid), timeoutMs);
}

// Real key presses through the X server (XTEST) into the window titled `title`, so GTK's
// accelerators, menus and choosers see them. Each action is ['key', keys] or ['type', text].
export function xInput(env, title, ...actions) {
  // xdotool's --sync waits have no limit of their own; a window that goes away must fail, not hang.
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 15000 });
  xdotool('windowfocus', '--sync', findWindow(env, title));
  for (const [kind, value] of actions) {
    // Modifiers left pressed on the shared X server (by an earlier test) would change what is typed.
    xdotool(kind, '--clearmodifiers', ...(kind === 'type' ? ['--delay', '20'] : []), value);
  }
}

// Help → Check for Updates… with real key presses (F10 opens the bar at File; Left wraps to Help).
export const openUpdatesFromMenu = (env) =>
  xInput(env, 'Quellora', ...['F10', 'Left', 'Down', 'Down', 'Down', 'Return'].map((key) => ['key', key]));

// Answers the GTK file chooser titled `title` with `file`, typed into its location field.
export async function answerFileChooser(env, title, file) {
  const end = Date.now() + 20000;
  while (!windowShown(env, title)) {
    if (Date.now() > end) throw new Error(`no "${title}" window appeared`);
    await sleep(100);
  }
  // A "/" opens the chooser's location field whatever its mode (Ctrl+L would toggle it); keys
  // typed while it appears are lost, so the path goes in once it is there.
  xInput(env, title, ['type', '/']);
  await sleep(500);
  xInput(env, title, ['key', 'ctrl+a'], ['type', file]);
  // The field's completion may take the first Return. The chooser may close at any moment from
  // here on, so each look is a short one that never waits for it.
  const xdotool = (...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: env.DISPLAY }, timeout: 3000 });
  for (let tries = 0; tries < 4; tries += 1) {
    await sleep(300);
    const id = lookForWindow(env, title);
    if (!id) return;
    if (xdotool('windowfocus', '--sync', id).status === 0) xdotool('key', '--clearmodifiers', 'Return');
  }
}
