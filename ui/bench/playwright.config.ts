import { defineConfig } from '@playwright/test';
import base from '../playwright.config';

// Measurements of the built page in Chromium; run by scripts/run-bench.sh, not by the test layer.
export default defineConfig({
  ...base,
  testDir: '.',
  testMatch: '**/*.bench.ts',
  fullyParallel: false,
  workers: 1,
  webServer: { ...base.webServer, command: 'node tests/e2e/server.mjs', cwd: '..' } as typeof base.webServer,
});
