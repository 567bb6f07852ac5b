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
        'This build has no published checksum for 4xNomosUni_span_multijpg.pth. Choose another model in the model library, or use your own file.',
      );
      await expect(page.locator('.card.active')).toContainText('Not downloadable');
      await expect(page.locator('.start-controls button')).toHaveText(['Upscale selected']);
      await expect(page.locator('.start-controls button')).toBeDisabled();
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
