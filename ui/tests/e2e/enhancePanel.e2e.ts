import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, MediaItem } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, installBridge } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));

async function boot(page: Page, items: MediaItem[]) {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: false }));
  const native: AppSnapshot = snapshot({ catalog: { ...catalogFile, models, video_models: [] }, media: items });
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const lastSaved = async (page: Page) =>
  (await calls(page)).filter((c) => c.command === 'save_settings').at(-1)?.args.settings as Record<string, unknown>;

test('a selected video: Upscale chooses the video task, Restore and Edit are disabled', async ({ page }) => {
  await boot(page, [media('v', { kind: 'video', name: 'v.mov', selected: true })]);
  await expect(page.getByRole('button', { name: 'Upscale', exact: true })).toHaveAttribute('aria-pressed', 'true');
  await expect(page.getByRole('button', { name: 'Restore', exact: true })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Edit', exact: true })).toBeDisabled();
  await expect(page.locator('.caption')).toHaveText('Enlarges video, SDR or HDR.');
  expect(await lastSaved(page)).toMatchObject({ task: 'video', selected_model_id: 'span_photo_x4', selected_video_model_id: 'frame_by_frame' });
});

test('fix chips are exclusive and the plan gains a fix stage', async ({ page }) => {
  await boot(page, [media('a', { selected: true })]);
  const chips = page.getByRole('group', { name: 'Fix first' });
  await chips.getByRole('button', { name: 'Noise' }).click();
  await chips.getByRole('button', { name: 'JPEG artifacts' }).click();
  await expect(chips.locator('[aria-pressed="true"]')).toHaveText(['✓ JPEG artifacts']);
  await expect(page.locator('.stage-label')).toHaveText(['Fix JPEG', 'Upscale ×4']);
  await expect(chips.getByRole('button', { name: 'Faces' })).toBeDisabled();
  await expect(chips.getByRole('button', { name: 'Faces' })).toHaveAttribute(
    'title',
    'Faces need a model with a face companion (HAT-S or HAT-L).',
  );
  expect(await lastSaved(page)).toMatchObject({ fixes: ['jpeg'], preprocess_model_id: 'fbcnn_color' });
  await page.getByRole('button', { name: /^Best/ }).click();
  await expect(page.locator('.card.active strong')).toHaveText('Best');
  await expect(page.locator('.stage-name')).toHaveText(['FBCNN Color', 'RealPLKSR ×4 NomosWebPhoto']);
  // The Best model's credit line, with its licence link.
  await page.getByRole('button', { name: 'License terms' }).click();
  await expect
    .poll(async () => (await calls(page)).find((c) => c.command === 'open_model_license')?.args)
    .toEqual({ modelId: 'realplksr_nomoswebphoto_x4' });
});
