import { expect, test, type Page } from '@playwright/test';
import type { UpdateStatus } from '../../src/lib/types';
import { EMPTY_UPDATE_STATUS } from '../../src/lib/updates/updateView';
import { job, media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers } from './bridgeDouble';

const status = (change: Partial<UpdateStatus>): UpdateStatus => ({
  ...EMPTY_UPDATE_STATUS,
  configured: true,
  target: 'linux-x86_64-cuda-native',
  ...change,
});
const commands = async (page: Page) => (await calls(page)).map((c) => c.command);

async function boot(page: Page, answers: Record<string, unknown>, processing = false) {
  const native = snapshot({ media: [media('a', { selected: true })] });
  if (processing) native.jobs = [job('j1', 'a', { status: 'queued' })];
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native, ...answers } });
  await page.goto('/');
  await expect(page.locator('.media-row')).toHaveCount(1);
  return native;
}

test('"Update Now" while the queue runs downloads at once and installs when the queue ends', async ({ page }) => {
  const offer = status({ stage: 'available', version: '0.4.0', size: 50 * 1024 * 1024 });
  const downloaded = status({ stage: 'downloaded', version: '0.4.0', size: 50 * 1024 * 1024 });
  await boot(page, { update_status: offer, download_update: null, install_update: null }, true);
  const notice = page.getByRole('status').filter({ hasText: 'Quellora 0.4.0 is available' });
  await expect(notice).toContainText('50 MB · Settings, recipes and models are kept.');
  await setAnswers(page, { update_status: downloaded });
  await notice.getByRole('button', { name: 'Update Now' }).click();
  const ready = page.getByRole('status').filter({ hasText: 'Quellora 0.4.0 is ready to install' });
  await expect(ready).toContainText('It installs as soon as the current queue finishes.');
  await expect(ready.getByRole('button', { name: 'Restart to Update' })).toBeDisabled();
  expect(await commands(page)).not.toContain('install_update');

  // The queue finishes: the next snapshot has no job in flight.
  await setAnswers(page, { get_snapshot: snapshot({ media: [media('a', { selected: true })] }) });
  await emit(page, 'state-changed');
  await expect.poll(() => commands(page)).toContain('install_update');
  // The start-up status and the dialog's own fetch come first; then one download, one install.
  const sequence = (await commands(page)).filter((c) => c.includes('update'));
  expect(sequence.slice(sequence.indexOf('download_update'))).toEqual(['download_update', 'update_status', 'install_update']);
  expect(sequence).not.toContain('check_update');
});

test('"Later" hides the offer of that version only', async ({ page }) => {
  await boot(page, { update_status: status({ stage: 'available', version: '0.4.0' }) });
  await page.getByRole('button', { name: 'Later' }).click();
  await expect(page.getByText('Quellora 0.4.0 is available')).toHaveCount(0);
  await emit(page, 'update-status', status({ stage: 'available', version: '0.4.1' }));
  await expect(page.getByText('Quellora 0.4.1 is available')).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('quellora.update.dismissed'))).toBe('0.4.0');
});

async function openDialogAtDownloaded(page: Page, answers: Record<string, unknown>) {
  const downloaded = status({ stage: 'downloaded', version: '0.4.0', size: 3 * 1024 * 1024, notes: 'Line one\nLine two' });
  await boot(page, { update_status: downloaded, ...answers });
  await page.getByRole('button', { name: 'Details' }).click();
  const dialog = page.getByRole('dialog', { name: 'Software Update' });
  await expect(dialog).toContainText('0.4.0 · 3.0 MB');
  return dialog;
}

test('the dialog: a failed installation returns to "downloaded"; no Escape or backdrop close', async ({ page }) => {
  const dialog = await openDialogAtDownloaded(page, {
    install_update: { error: 'Update signature verification failed: The signature verification failed' },
  });
  await expect(dialog).toContainText('Installed build: linux-x86_64-cuda-native');
  await expect(dialog.getByLabel('Release channel')).toBeDisabled();

  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await expect(dialog).toBeVisible();

  // The native side reports the installation running, then the command fails.
  await page.evaluate(() => {
    const w = window as unknown as { __script: { delays?: Record<string, number> } };
    w.__script = { ...w.__script, delays: { install_update: 1500 } };
  });
  await dialog.getByRole('button', { name: 'Install and restart' }).click();
  await emit(page, 'update-status', status({ stage: 'installing', version: '0.4.0' }));
  await expect(dialog.getByRole('button', { name: 'Close' })).toBeDisabled();
  await expect(dialog.getByRole('alert')).toHaveText('Update signature verification failed: The signature verification failed');
  await expect(dialog.getByRole('button', { name: 'Install and restart' })).toBeEnabled();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await expect(dialog).toHaveCount(0);
});

test('the dialog: changing the channel discards the offer; the check uses the chosen channel', async ({ page }) => {
  const dialog = await openDialogAtDownloaded(page, { discard_update: null });
  await emit(page, 'update-status', status({ stage: 'available', version: '0.4.0' }));
  await setAnswers(page, { update_status: status({ stage: 'idle', channel: 'beta' }) });
  await dialog.getByLabel('Release channel').selectOption('stable');
  await expect.poll(() => commands(page)).toContain('discard_update');
  await expect(dialog.getByRole('button', { name: 'Check for updates' })).toBeEnabled();
  await dialog.getByRole('button', { name: 'Check for updates' }).click();
  await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'check_update').at(-1)?.args).toEqual({
    channel: 'stable',
  });
});

test('the dialog downloads with progress, cancels, and discards a finished download', async ({ page }) => {
  const size = 4 * 1024 * 1024;
  const dialog = await openDialogAtDownloaded(page, { discard_update: null, download_update: null, cancel_update: null });
  await emit(page, 'update-status', status({ stage: 'available', version: '0.4.0', size }));
  await page.evaluate(() => {
    const w = window as unknown as { __script: { delays?: Record<string, number> } };
    w.__script = { ...w.__script, delays: { download_update: 1500 } };
  });
  await dialog.getByRole('button', { name: 'Download update · 4.0 MB' }).click();
  // The native side pushes one status per chunk while the command runs.
  await emit(page, 'update-status', status({ stage: 'downloading', version: '0.4.0', size, downloaded: size / 4 }));
  await expect(dialog).toContainText('1.0 MB downloaded');
  await expect(dialog.getByRole('progressbar')).toHaveAttribute('value', String(size / 4));
  const cancelled = status({ stage: 'available', version: '0.4.0', size, message: 'Update download cancelled' });
  await setAnswers(page, { update_status: cancelled });
  await dialog.getByRole('button', { name: 'Cancel download' }).click();
  await emit(page, 'update-status', cancelled);
  // The download command ends and the dialog asks for the status again.
  await expect.poll(async () => (await commands(page)).filter((c) => c === 'update_status').length).toBeGreaterThan(1);
  await expect(dialog.getByRole('button', { name: 'Download update · 4.0 MB' })).toBeEnabled();

  await emit(page, 'update-status', status({ stage: 'downloaded', version: '0.4.0', size, downloaded: size }));
  await setAnswers(page, { update_status: status({ stage: 'idle', channel: 'beta' }) });
  await dialog.getByRole('button', { name: 'Discard download' }).click();
  await expect(dialog.getByRole('button', { name: 'Check for updates' })).toBeEnabled();
  const sequence = (await commands(page)).filter((c) => c.includes('update'));
  expect(sequence.slice(sequence.indexOf('download_update'))).toEqual([
    'download_update', 'cancel_update', 'update_status', 'discard_update', 'update_status',
  ]);
});

test('settings waiting for recovery hold the installation back until recovered', async ({ page }) => {
  await boot(page, {
    update_status: status({ stage: 'downloaded', version: '0.4.0', settings_recovery: true }),
    recover_update_settings: null,
  });
  await expect(page.getByRole('button', { name: 'Restart to Update' })).toBeDisabled();
  await page.getByRole('button', { name: 'Details' }).click();
  const dialog = page.getByRole('dialog', { name: 'Software Update' });
  await expect(dialog.getByRole('button', { name: 'Install and restart' })).toBeDisabled();
  const recover = dialog.getByRole('button', { name: 'Recover settings' });
  await expect(recover).toBeDisabled();
  await dialog.getByLabel('Preserve the original and use default settings').check();
  await setAnswers(page, { update_status: status({ stage: 'downloaded', version: '0.4.0' }) });
  await recover.click();
  await expect(dialog.getByRole('button', { name: 'Install and restart' })).toBeEnabled();
  await expect(dialog.getByText('Recover unreadable settings')).toHaveCount(0);
  expect(await commands(page)).toContain('recover_update_settings');
});

test('an unconfigured build checks nothing and shows no notice', async ({ page }) => {
  await boot(page, { update_status: status({ configured: false, message: 'Updates are not published for this preview yet.' }) });
  await expect.poll(() => commands(page)).toContain('update_status');
  await page.waitForTimeout(200);
  expect(await commands(page)).not.toContain('check_update');
  await expect(page.locator('.update-notice')).toHaveCount(0);
});
