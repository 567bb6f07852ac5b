import { expect, test } from '@playwright/test';
import { snapshot } from '../fixtures/snapshots';
import { calls, installBridge } from './bridgeDouble';

const configured = { configured: true, managed_by_store: false };
const notice = (page: import('@playwright/test').Page) => page.getByRole('region', { name: 'Welcome to Quellora' });

test('the welcome notice shows on a first start and stays away after "Got It" and a reload', async ({ page }) => {
  await installBridge(page, {
    firstRun: true,
    answers: { bootstrap: snapshot(), get_snapshot: snapshot(), update_status: configured },
  });
  await page.goto('/');
  await expect(notice(page)).toContainText('Drop photos or videos in the middle');
  await expect(notice(page)).toContainText('sends an anonymous count');
  await expect(notice(page)).toContainText('under Check for Updates in the Help menu.');
  await page.getByRole('button', { name: 'User Guide' }).click();
  await expect(notice(page)).toBeVisible();
  expect((await calls(page)).some((c) => c.command === 'open_user_guide')).toBe(true);
  await page.getByRole('button', { name: 'Got It' }).click();
  await expect(notice(page)).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('quellora.welcome.seen'))).toBe('1');
  await page.reload();
  await expect(page.locator('.status-title')).toHaveText('Ready');
  await expect(notice(page)).toHaveCount(0);
});

test('the count sentence follows the update configuration and the setting', async ({ page }) => {
  const cases = [
    { updates: { configured: false, managed_by_store: false }, count: true, text: null },
    { updates: { configured: true, managed_by_store: true }, count: true, text: null },
    { updates: { error: 'update_status is not available' }, count: true, text: null },
    { updates: configured, count: false, text: 'The anonymous update-check count is off.' },
  ];
  for (const c of cases) {
    const native = snapshot();
    native.settings = { ...native.settings, anonymous_update_count: c.count };
    await installBridge(page, { firstRun: true, answers: { bootstrap: native, get_snapshot: native, update_status: c.updates } });
    await page.goto('/');
    await expect(notice(page)).toBeVisible();
    await expect(notice(page).locator('p')).toHaveCount(c.text ? 2 : 1);
    if (c.text) await expect(notice(page).locator('p').nth(1)).toHaveText(c.text);
  }
});

test('a stored value other than "1" still shows the notice', async ({ page }) => {
  await installBridge(page, { firstRun: true, answers: { bootstrap: snapshot(), get_snapshot: snapshot() } });
  await page.addInitScript(() => localStorage.setItem('quellora.welcome.seen', 'yes'));
  await page.goto('/');
  await expect(notice(page)).toBeVisible();
});
