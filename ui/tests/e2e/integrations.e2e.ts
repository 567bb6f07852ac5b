import { expect, test, type Page } from '@playwright/test';
import { snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers } from './bridgeDouble';

const installed = {
  platform: 'linux',
  installed: true,
  summary: 'Desktop, Dolphin, Nautilus, and the optional quellora-next command are installed for this account.',
  command_name: 'quellora-next',
};
const absent = { ...installed, installed: false, summary: 'Optional file-manager actions are not installed.' };

/** Opens the dialog through the File menu, the integrations being absent. */
async function openDialog(page: Page) {
  await installBridge(page, {
    answers: { bootstrap: snapshot(), get_snapshot: snapshot(), integration_status: absent, install_integrations: installed },
  });
  await page.goto('/');
  await expect(page.locator('.status-title')).toHaveText('Ready');
  await emit(page, 'native-menu-action', 'file.integrations');
  return page.getByRole('dialog');
}

test('the integrations dialog installs and removes, and a refusal keeps the button', async ({ page }) => {
  const dialog = await openDialog(page);
  await expect(dialog.getByRole('heading')).toHaveText('System Integrations');
  await expect(dialog).toContainText('Optional file-manager actions are not installed.');
  await expect(dialog).toContainText('Command: quellora-next');
  await expect(dialog).toContainText('Platform: linux');

  await dialog.getByRole('button', { name: 'Install integrations' }).click();
  await expect(dialog).toContainText(installed.summary);
  const remove = dialog.getByRole('button', { name: 'Remove integrations' });
  await expect(remove).toHaveClass(/danger/);

  await setAnswers(page, { uninstall_integrations: { error: 'I/O error: Permission denied' } });
  await remove.click();
  await expect(dialog.locator('p')).toHaveText('I/O error: Permission denied');
  await expect(dialog.getByRole('button', { name: 'Remove integrations' })).toBeVisible();

  // Closed and opened again: the status is fetched anew.
  await dialog.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
  await setAnswers(page, { integration_status: absent, install_integrations: { error: 'refusing to overwrite the existing file /home/u/.local/bin/quellora-next' } });
  await emit(page, 'native-menu-action', 'file.integrations');
  await page.getByRole('button', { name: 'Install integrations' }).click();
  await expect(page.getByRole('dialog').locator('p')).toHaveText(
    'refusing to overwrite the existing file /home/u/.local/bin/quellora-next',
  );
  await expect(page.getByRole('button', { name: 'Install integrations' })).toBeVisible();
});

test('after installing from the keyboard, Return closes the dialog instead of removing again', async ({ page }) => {
  const dialog = await openDialog(page);
  await expect(dialog.getByRole('button', { name: 'OK' })).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(dialog.getByRole('button', { name: 'Install integrations' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(dialog.locator('p')).toHaveText(installed.summary);
  await expect(dialog.getByRole('button', { name: 'OK' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(dialog).toHaveCount(0);
  expect((await calls(page)).map((c) => c.command)).not.toContain('uninstall_integrations');
});
