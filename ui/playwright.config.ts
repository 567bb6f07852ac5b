import { defineConfig } from '@playwright/test';

// scripts/test-layers/20-ui.sh picks a free port; 4317 serves a manual run.
const port = Number(process.env.UI_TEST_PORT ?? 4317);

// Runs against the built page in Debian's Chromium; the page is served on the loopback address.
export default defineConfig({
  testDir: 'tests/e2e',
  testMatch: '**/*.e2e.ts',
  fullyParallel: true,
  workers: 3,
  reporter: [['list']],
  use: {
    baseURL: `http://127.0.0.1:${port}`,
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    },
  },
  webServer: {
    command: `node tests/e2e/server.mjs`,
    url: `http://127.0.0.1:${port}/index.html`,
    reuseExistingServer: false,
    env: { UI_TEST_PORT: String(port) },
  },
});
