// Every dialog and sheet owns the keyboard while it is open: the focus stays inside it, the page
// behind it is inert, Escape acts on the topmost layer only, and closing hands the focus back.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Locator, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel } from '../../src/lib/types';
import { EMPTY_UPDATE_STATUS } from '../../src/lib/updates/updateView';
import { media, snapshot } from '../fixtures/snapshots';
import { emit, installBridge } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));

function native(): AppSnapshot {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: false }));
  const base = snapshot({
    catalog: { ...catalogFile, models, video_models: [] },
    media: [media('a', { selected: true }), media('v', { kind: 'video', name: 'clip.mov', path: '/m/clip.mov' })],
  });
  return { ...base, runtime: { ...base.runtime, worker: 'ready', status_title: 'Ready' } };
}

async function boot(page: Page, answers: Record<string, unknown> = {}) {
  const state = native();
  await installBridge(page, {
    answers: {
      bootstrap: state,
      get_snapshot: state,
      save_settings: null,
      integration_status: { summary: 'Not installed.', installed: false, command_name: 'quellora-raza', platform: 'linux' },
      update_status: { ...EMPTY_UPDATE_STATUS, configured: true },
      ...answers,
    },
  });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const focusInside = (dialog: Locator) => dialog.evaluate((el) => el.contains(document.activeElement));
const pageBehindInert = (page: Page) => page.evaluate(() => document.querySelector('.workspace')!.closest('[inert]') !== null);

/** Walks the focus both ways; it must stay inside and come round to where it started. */
async function tabbingStaysInside(page: Page, dialog: Locator) {
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen: string[] = [];
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press(key);
      expect(await focusInside(dialog), `${key} ${i}`).toBe(true);
      seen.push(await page.evaluate(() => document.activeElement!.outerHTML));
    }
    // Cycling: some element came round a second time.
    expect(new Set(seen).size).toBeLessThan(seen.length);
  }
}

interface Case {
  name: string;
  open: (page: Page) => Promise<unknown>;
  dialog: (page: Page) => Locator;
  escapeCloses: boolean;
  /** A message dialog: its OK has the focus, so Enter answers it. */
  enterCloses: boolean;
  close: (dialog: Locator) => Promise<void>;
}

const cases: Case[] = [
  {
    name: 'the model library',
    open: (page) => emit(page, 'native-menu-action', 'view.models'),
    dialog: (page) => page.getByRole('dialog', { name: 'Model library' }),
    escapeCloses: true,
    enterCloses: false,
    close: (d) => d.getByRole('button', { name: 'Close model library' }).click(),
  },
  {
    name: 'the FFmpeg notice',
    open: (page) =>
      emit(page, 'worker-message', { type: 'media_probe_failed', data: { media_path: '/m/clip.mov', reason: 'external_ffmpeg_required' } }),
    dialog: (page) => page.getByRole('dialog', { name: 'This video needs FFmpeg' }),
    escapeCloses: true,
    enterCloses: false,
    close: (d) => d.getByRole('button', { name: 'Not now' }).click(),
  },
  {
    name: 'the performance dialog',
    open: (page) => emit(page, 'native-menu-action', 'view.performance'),
    dialog: (page) => page.getByRole('dialog', { name: 'Performance & Diagnostics' }),
    escapeCloses: false,
    enterCloses: true,
    close: (d) => d.getByRole('button', { name: 'OK' }).click(),
  },
  {
    name: 'the integrations dialog',
    open: (page) => emit(page, 'native-menu-action', 'file.integrations'),
    dialog: (page) => page.getByRole('dialog', { name: 'System Integrations' }),
    escapeCloses: false,
    enterCloses: true,
    close: (d) => d.getByRole('button', { name: 'OK' }).click(),
  },
  {
    name: 'the update dialog',
    open: (page) => emit(page, 'native-menu-action', 'app.updates'),
    dialog: (page) => page.getByRole('dialog', { name: 'Software Update' }),
    escapeCloses: false,
    enterCloses: false,
    close: (d) => d.getByRole('button', { name: 'Close' }).click(),
  },
];

for (const c of cases) {
  test(`${c.name} owns the keyboard and hands the focus back`, async ({ page }) => {
    await boot(page);
    const opener = page.getByRole('button', { name: 'Restore', exact: true });
    await opener.focus();
    await c.open(page);
    const dialog = c.dialog(page);
    await expect(dialog).toBeVisible();
    await expect.poll(() => focusInside(dialog)).toBe(true);
    expect(await pageBehindInert(page)).toBe(true);
    // Enter reaches nothing behind the dialog: the task chosen before stays. A message answers it.
    await page.keyboard.press('Enter');
    await expect(opener).toHaveAttribute('aria-pressed', 'false');
    if (c.enterCloses) {
      await expect(dialog).toBeHidden();
      await expect(opener).toBeFocused();
      await c.open(page);
      await expect.poll(() => focusInside(dialog)).toBe(true);
    }
    await tabbingStaysInside(page, dialog);
    await page.keyboard.press('Escape');
    if (c.escapeCloses) {
      await expect(dialog).toBeHidden();
    } else {
      await page.waitForTimeout(200);
      await expect(dialog).toBeVisible();
      await c.close(dialog);
      await expect(dialog).toBeHidden();
    }
    await expect(opener).toBeFocused();
    expect(await pageBehindInert(page)).toBe(false);
  });
}

test('over the model library, a failure message keeps Escape, and each layer hands the focus down', async ({ page }) => {
  await boot(page, { download_model: { error: 'model server returned HTTP 404 Not Found' } });
  const change = page.getByRole('button', { name: 'Change…' });
  await change.focus();
  await page.keyboard.press('Enter');
  const library = page.getByRole('dialog', { name: 'Model library' });
  await library.locator('.row', { hasText: 'RealPLKSR' }).first().click();
  const download = library.getByRole('button', { name: /^Download / });
  await download.focus();
  await page.keyboard.press('Enter');
  const failure = page.getByRole('dialog', { name: 'Download failed' });
  await expect(failure).toBeVisible();
  await expect.poll(() => focusInside(failure)).toBe(true);
  // The library under the message is inert like the page.
  expect(await library.evaluate((el) => el.closest('[inert]') !== null)).toBe(true);
  await tabbingStaysInside(page, failure);

  await page.keyboard.press('Escape');
  await page.waitForTimeout(200);
  await expect(failure).toBeVisible();
  await expect(library).toBeVisible();

  await failure.getByRole('button', { name: 'OK' }).click();
  await expect(failure).toBeHidden();
  await expect(download).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(library).toBeHidden();
  await expect(change).toBeFocused();
});

// Replaced in place by another message (its focused control gone with the old actions), a dialog
// gives the focus to its OK again, so Return still answers it.
test('Return answers a message dialog replaced in place', async ({ page }) => {
  await boot(page, { diagnostic_summary: '{"privacy": "x"}' });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await emit(page, 'native-menu-action', 'view.performance');
  const copy = page.getByRole('button', { name: 'Copy diagnostics' });
  await copy.focus();
  await page.keyboard.press('Enter');
  const copied = page.getByRole('dialog', { name: 'Diagnostics copied' });
  await expect(copied.getByRole('button', { name: 'OK' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(copied).toBeHidden();
});
