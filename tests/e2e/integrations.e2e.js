import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { appBinary, launch, makeProfile, waitForStoredKey, waitInPage } from './harness.js';

// Every entry below `root` with its kind, so that "left as it was" compares links and folders too.
function tree(root) {
  const entries = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const stat = fs.lstatSync(full);
      entries.push(`${path.relative(root, full)} ${stat.isSymbolicLink() ? 'link' : stat.isDirectory() ? 'dir' : 'file'}`);
      if (stat.isDirectory()) walk(full);
    }
  };
  walk(root);
  return entries;
}

test('--install-integrations then --uninstall-integrations leave the profile as it was', () => {
  const profile = makeProfile();
  try {
    const env = { PATH: process.env.PATH, LANG: 'C.UTF-8', ...profile.env };
    fs.mkdirSync(path.join(profile.env.XDG_DATA_HOME, 'applications'), { recursive: true });
    fs.writeFileSync(path.join(profile.env.XDG_DATA_HOME, 'applications', 'other.desktop'), 'x');
    const before = tree(profile.root);
    // No window opens: DISPLAY is not even given, and each start ends by itself.
    const install = spawnSync(appBinary, ['--install-integrations'], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(install.status, 0, install.stderr);
    assert.equal(install.stdout,
      'Desktop, Dolphin, Nautilus, and the optional quellora-next command are installed for this account.\n');
    const entry = path.join(profile.env.XDG_DATA_HOME, 'applications', 'quellora-raza.desktop');
    assert.match(fs.readFileSync(entry, 'utf8'), new RegExp(`^Exec="${fs.realpathSync(appBinary)}" %F$`, 'm'));
    assert.equal(fs.readlinkSync(path.join(profile.env.HOME, '.local', 'bin', 'quellora-next')), fs.realpathSync(appBinary));

    const remove = spawnSync(appBinary, ['--uninstall-integrations'], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(remove.status, 0, remove.stderr);
    assert.equal(remove.stdout, 'Optional file-manager actions are not installed.\n');
    assert.deepEqual(tree(profile.root), before);

    // A file of the user's at the launcher path: one line on standard error, status 1.
    fs.mkdirSync(path.join(profile.env.HOME, '.local', 'bin'), { recursive: true });
    fs.writeFileSync(path.join(profile.env.HOME, '.local', 'bin', 'quellora-next'), 'mine');
    const refused = spawnSync(appBinary, ['--install-integrations'], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(refused.status, 1);
    assert.equal(refused.stdout, '');
    assert.match(refused.stderr, /^refusing to overwrite the existing file .*quellora-next\n$/);
  } finally {
    profile.remove();
  }
});

test('the welcome notice stays away after "Got It" and a restart', async () => {
  const profile = makeProfile();
  const noticeShown = `return [...document.querySelectorAll('section')].some((s) => s.textContent.includes('Welcome to Quellora'))`;
  let app = await launch({ profile });
  try {
    await waitInPage(app.driver, noticeShown);
    await app.driver.executeScript(
      `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Got It').click()`);
    await waitInPage(app.driver, `return !(${noticeShown.replace('return ', '')})`);
    await waitForStoredKey(profile, 'quellora.welcome.seen');
  } finally {
    await app.close({ keepProfile: true });
  }
  app = await launch({ profile });
  try {
    await waitInPage(app.driver, `return document.querySelector('.status-title')?.textContent === 'Ready'`, 30000);
    assert.equal(await app.driver.executeScript(noticeShown), false);
  } finally {
    await app.close();
  }
});
