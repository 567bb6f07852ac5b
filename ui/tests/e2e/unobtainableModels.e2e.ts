// A catalog model this build can never fetch or verify (the native side names why in the record)
// is offered nowhere for download, and the inspector shows what can give a result instead.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));
const reason = 'this build has no published checksum for 4xNomosUni_span_multijpg.pth';

function freshProfile(): AppSnapshot {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({
    ...m,
    installed: false,
    ...(m.model_id === 'span_photo_x4' ? { unavailable_reason: reason } : {}),
  }));
  const base = snapshot({
    catalog: { ...catalogFile, models, video_models: [] },
    media: [media('a', { selected: true, width: 1024, height: 768 })],
  });
  return { ...base, runtime: { ...base.runtime, worker: 'ready', status_title: 'Ready' } };
}

async function boot(page: Page) {
  const native = freshProfile();
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native, save_settings: null } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const where: Array<[string, (page: Page) => Promise<void>]> = [
  [
    'the inspector, on the Quick preset',
    async (page) => {
      const stage = page.locator('.stage', { hasText: 'SPAN' });
      await expect(stage.locator('.stage-state')).toHaveText('Not downloadable');
      await expect(stage.locator('.unavailable')).toContainText(
        'This build has no published checksum for 4xNomosUni_span_multijpg.pth. Pick Best (28 MB download), choose another model in the model library, or use your own file.',
      );
      await expect(page.locator('.card.active')).toContainText('Not downloadable');
      await expect(page.locator('.start-controls button')).toHaveText(['Upscale selected']);
      await expect(page.locator('.start-controls button')).toBeDisabled();
      // The native start says why, and what to do.
      await emit(page, 'native-menu-action', 'file.start');
      const refusal = page.getByRole('dialog', { name: 'Cannot start yet' });
      await expect(refusal.locator('p')).toHaveText(
        `“SPAN ×4 NomosUni” cannot be downloaded: ${reason}. Pick Best (28 MB download), choose another model in the model library, or use your own file.`,
      );
      await refusal.getByRole('button', { name: 'OK' }).click();
      // The ways to a result: another model, or the user's own file.
      await stage.getByRole('button', { name: 'Other models…' }).click();
      await expect(page.getByRole('dialog', { name: 'Model library' })).toBeVisible();
    },
  ],
  [
    'the model library',
    async (page) => {
      await emit(page, 'native-menu-action', 'view.models');
      const library = page.getByRole('dialog', { name: 'Model library' });
      const row = library.locator('.row', { hasText: 'SPAN' });
      await expect(row.locator('.state-col')).toHaveText('Not downloadable');
      await row.click();
      await expect(library.locator('.not-downloadable')).toHaveText(
        'Not downloadable · This build has no published checksum for 4xNomosUni_span_multijpg.pth.',
      );
      await expect(library.locator('.detail').getByRole('button', { name: /^Download|^Choose externally/ })).toHaveCount(0);
      // Nothing on offer to download, and nothing that could be checked.
      await expect(library.locator('.detail .facts')).toContainText('File size');
      await expect(library.locator('.detail .facts')).not.toContainText('Download');
      await expect(library.locator('.detail .details')).toContainText('IntegrityNo published checksum · not verified');
    },
  ],
  [
    'the performance dialog',
    async (page) => {
      await emit(page, 'native-menu-action', 'view.performance');
      const panel = page.locator('.performance');
      await expect(panel.locator('.button.primary')).toHaveText('Run Benchmark');
      await expect(panel.locator('.button.primary')).toBeDisabled();
      await expect(panel).toContainText(`Benchmarking needs SPAN Quick, which this build cannot download: ${reason}.`);
      await expect(panel).not.toContainText('The first run downloads');
    },
  ],
];

for (const [name, check] of where) {
  test(`a model without a published checksum is not offered for download in ${name}`, async ({ page }) => {
    await boot(page);
    await check(page);
    expect((await calls(page)).filter((c) => c.command === 'download_model')).toEqual([]);
  });
}

test('the inspector offers the Best card when it can be downloaded, and applies it', async ({ page }) => {
  await boot(page);
  const stage = page.locator('.stage', { hasText: 'SPAN' });
  await stage.getByRole('button', { name: 'Use Best' }).click();
  await expect(page.locator('.card.active')).toContainText('Best');
  await expect(page.locator('.stage', { hasText: 'SPAN' })).toHaveCount(0);
  await expect(page.locator('.start-controls button')).toHaveText(['Download 28 MB, then upscale']);
});

test('an installed model without a published checksum is not called verified, nor downloadable again', async ({ page }) => {
  const native = freshProfile();
  native.catalog.models = native.catalog.models.map((m) => (m.model_id === 'span_photo_x4' ? { ...m, installed: true } : m));
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native, save_settings: null } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
  await emit(page, 'native-menu-action', 'view.models');
  const library = page.getByRole('dialog', { name: 'Model library' });
  await library.getByRole('button', { name: /^Installed/ }).click();
  await expect(library.locator('.installed-row', { hasText: 'SPAN' }).locator('.state-col')).toHaveText('Not verified');
  await library.locator('.installed-row', { hasText: 'SPAN' }).locator('.select-area').click();
  await expect(library.locator('.installed-badge')).toHaveText('✓ Installed · not verified (no published checksum)');
  await expect(library.locator('.detail .inline-warning')).toHaveText(`Quick uses this model. This build cannot download it again: ${reason}.`);
});
