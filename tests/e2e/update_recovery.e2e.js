import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { appBinary } from './harness.js';

// A portable update whose self-test never ended (the installing process died) leaves the previous
// program aside. The next start puts it back and runs it in place of the unproven one.
test('a start after an interrupted portable update restores and runs the previous program', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quellora-swap-'));
  try {
    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    const program = path.join(app, 'quellora-raza');
    fs.copyFileSync(appBinary, program);
    fs.chmodSync(program, 0o755);
    const marker = path.join(dir, 'previous-ran');
    const previous = `#!/bin/sh\necho "$@" > '${marker}'\n`;
    fs.writeFileSync(path.join(app, '.quellora-before-update'), previous, { mode: 0o755 });

    const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data') };
    const run = spawnSync(program, ['--auto-start', 'photo.png'], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(fs.readFileSync(marker, 'utf8'), '--auto-start photo.png\n');
    assert.equal(fs.readFileSync(program, 'utf8'), previous);
    assert.deepEqual(fs.readdirSync(app), ['quellora-raza']);

    // The self-test mode never rolls back: it is what checks the new program during the swap.
    fs.copyFileSync(appBinary, program);
    fs.writeFileSync(path.join(app, '.quellora-before-update'), previous, { mode: 0o755 });
    fs.rmSync(marker);
    spawnSync(program, ['--headless-smoke-test'], { env: { ...env, QUELLORA_SMOKE_TIMEOUT_SECONDS: '2' }, timeout: 30000 });
    assert.equal(fs.existsSync(marker), false);
    assert.deepEqual(fs.readdirSync(app).sort(), ['.quellora-before-update', 'quellora-raza']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
