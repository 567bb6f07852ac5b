import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startPlain } from './harness.js';

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} ends the program through the normal exit path`, async () => {
    const app = await startPlain();
    try {
      await app.windowShown();
      app.child.kill(signal);
      const { code, signal: killedBy } = await app.exited;
      assert.equal(killedBy, null, app.output());
      assert.equal(code, 0, app.output());
    } finally {
      await app.stop();
    }
  });
}
