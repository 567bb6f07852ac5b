import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { appBinary } from './harness.js';

// A payload made the way a release makes one: tar, gzip, split into parts, a manifest of digests.
function makePayload(dir) {
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(path.join(tree, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'quellora-worker'), '#!/bin/sh\necho new engine\n', { mode: 0o755 });
  fs.writeFileSync(path.join(tree, 'lib', 'model.bin'), Buffer.alloc(70000, 7));
  const payload = path.join(dir, 'payload');
  fs.mkdirSync(payload);
  const archive = path.join(dir, 'engine.tar.gz');
  // Files only: the archive lists each file, never a folder entry.
  const made = spawnSync('tar', ['-czf', archive, '-C', tree, '--no-recursion', 'quellora-worker', 'lib/model.bin']);
  assert.equal(made.status, 0, String(made.stderr));
  const bytes = fs.readFileSync(archive);
  const half = Math.ceil(bytes.length / 2);
  const parts = [bytes.subarray(0, half), bytes.subarray(half)].map((chunk, i) => {
    const filename = `engine.part${i}`;
    fs.writeFileSync(path.join(payload, filename), chunk);
    return { filename, size: chunk.length, sha256: createHash('sha256').update(chunk).digest('hex') };
  });
  const manifest = { schema_version: 1, format: 'tar.gz.parts', backend: 'CPU', file_count: 2, unpacked_bytes: 70026, parts };
  fs.writeFileSync(path.join(payload, 'manifest.json'), JSON.stringify(manifest));
  return payload;
}

test('--install-engine installs a payload without a window, and a wrong call prints the usage line', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quellora-engine-'));
  try {
    const payload = makePayload(dir);
    const engine = path.join(dir, 'engines', 'quellora.pytorch-spandrel', 'engine');
    fs.mkdirSync(engine, { recursive: true });
    fs.writeFileSync(path.join(engine, 'quellora-worker'), 'old engine');
    const env = { PATH: process.env.PATH, HOME: dir };
    const run = (args) => spawnSync(appBinary, args, { env, timeout: 20000, encoding: 'utf8' });

    const installed = run(['--install-engine', path.join(payload, 'manifest.json'), payload, engine]);
    assert.equal(installed.status, 0, installed.stderr);
    assert.equal(installed.stdout, 'Verifying engine.part0\nVerifying engine.part1\n');
    assert.equal(fs.readFileSync(path.join(engine, 'quellora-worker'), 'utf8'), '#!/bin/sh\necho new engine\n');
    assert.equal(fs.statSync(path.join(engine, 'lib', 'model.bin')).size, 70000);
    assert.deepEqual(fs.readdirSync(path.dirname(engine)), ['engine']);

    const usage = run(['--install-engine', 'a', 'b', 'c', 'd']);
    assert.equal(usage.status, 1);
    assert.equal(usage.stderr, 'expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n');

    fs.appendFileSync(path.join(payload, 'engine.part1'), 'x');
    const damaged = run(['--install-engine', path.join(payload, 'manifest.json'), payload, engine]);
    assert.equal(damaged.status, 1);
    assert.match(damaged.stderr, /^CUDA engine installation failed: incomplete payload: engine.part1\n$/);
    assert.equal(fs.readFileSync(path.join(engine, 'quellora-worker'), 'utf8'), '#!/bin/sh\necho new engine\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
