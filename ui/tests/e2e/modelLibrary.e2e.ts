import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, EditModel } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge, setAnswers } from './bridgeDouble';

const resource = (name: string) => JSON.parse(readFileSync(resolve(process.cwd(), '../resources', name), 'utf8'));
const catalogFile = resource('catalog.json');
const editModels: EditModel[] = resource('edit_models.json').map((m: EditModel) => ({
  ...m,
  installed: false,
  total_size_bytes: m.files.reduce((sum, f) => sum + f.size_bytes, 0),
}));

function nativeSnapshot(runtime: Partial<AppSnapshot['runtime']> = {}, installed: string[] = []): AppSnapshot {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: installed.includes(m.model_id) }));
  const base = snapshot({ catalog: { ...catalogFile, models, video_models: [] }, media: [media('a', { selected: true })] });
  return { ...base, runtime: { ...base.runtime, ...runtime } };
}

async function openLibrary(page: Page, native: AppSnapshot, extra: Record<string, unknown> = {}) {
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native, ...extra } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
  await page.getByRole('button', { name: 'Change…' }).click();
  return page.getByRole('dialog', { name: 'Model library' });
}

test('opened for the job: the job group first, pins for the pinnable, Escape closes', async ({ page }) => {
  const library = await openLibrary(page, nativeSnapshot());
  await expect(library.locator('.rail-item').first()).toContainText('For this job');
  await expect(library.locator('.rail-item.active')).toContainText('For this job');
  await expect(library.locator('.list-head')).toContainText('sorted by quality');
  await library.locator('.row', { hasText: 'RealPLKSR ×4 NomosWebPhoto' }).click();
  await expect(library.getByRole('button', { name: 'Use for this job' })).toBeEnabled();
  await expect(library.getByRole('button', { name: /^Make my (Quick|Best) · Photo$/ })).toBeVisible();
  await library.press('Escape');
  await expect(library).toBeHidden();
});

test('a face companion without rights needs the box before its file can be chosen', async ({ page }) => {
  const library = await openLibrary(page, nativeSnapshot(), { import_catalog_model: null });
  await library.getByRole('button', { name: /^Faces/ }).click();
  const row = library.locator('.row', { hasText: 'HAT-S' }).first();
  await expect(row.locator('.pill.warn')).toHaveText('Rights unresolved · your file');
  await expect(row.locator('.state-col')).toHaveText('Your file');
  await row.click();
  const choose = library.getByRole('button', { name: 'Choose externally downloaded checkpoint…' });
  await expect(choose).toBeDisabled();
  await library.getByLabel(/checkpoint rights are unresolved/).check();
  await expect(choose).toBeEnabled();
});

test('while one model downloads the others wait and its own button cancels quietly', async ({ page }) => {
  const native = nativeSnapshot({ download_model_id: 'span_photo_x4', download_progress: 37.4 });
  const library = await openLibrary(page, native, { cancel_download: null });
  await library.getByRole('button', { name: /^Upscale photos/ }).click();
  await library.locator('.row', { hasText: 'SPAN' }).click();
  const own = library.getByRole('button', { name: 'Downloading 37% · Cancel' });
  await expect(own).toBeEnabled();
  await library.locator('.row', { hasText: 'HAT-L' }).first().click();
  await expect(library.getByRole('button', { name: /^Download / })).toBeDisabled();
  await library.locator('.row', { hasText: 'SPAN' }).click();
  await own.click();
  await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'cancel_download').map((c) => c.args)).toEqual([
    { modelId: 'span_photo_x4' },
  ]);
});

test('a cancelled download ends without a failure dialog; a failure shows one', async ({ page }) => {
  const library = await openLibrary(page, nativeSnapshot(), { download_model: { error: 'download cancelled' } });
  await library.getByRole('button', { name: /^Upscale photos/ }).click();
  await library.locator('.row', { hasText: 'SPAN' }).click();
  await library.getByRole('button', { name: /^Download / }).click();
  await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'download_model').length).toBe(1);
  await expect(page.getByRole('dialog', { name: 'Download failed' })).toHaveCount(0);

  await setAnswers(page, { download_model: { error: 'model server returned HTTP 404 Not Found' } });
  await library.getByRole('button', { name: /^Download / }).click();
  await expect(page.getByRole('dialog', { name: 'Download failed' })).toContainText('HTTP 404');
});

test('nothing installed: no size in the head, an empty installed group', async ({ page }) => {
  const library = await openLibrary(page, nativeSnapshot());
  await expect(library.locator('.on-disk')).toHaveCount(0);
  await library.getByRole('button', { name: /^Installed/ }).click();
  await expect(library.locator('.rail-item.active .count')).toHaveText('0');
  await expect(library.locator('.list-head')).toHaveText('INSTALLED · —');
  await expect(library.locator('.empty-note')).toBeVisible();
});

test('an installed model can be removed from the installed group', async ({ page }) => {
  const library = await openLibrary(page, nativeSnapshot({}, ['span_photo_x4']), { remove_model: null });
  await expect(library.locator('.on-disk')).toHaveText('4 MB on this computer');
  await library.getByRole('button', { name: /^Installed/ }).click();
  await library.getByRole('button', { name: /^Remove SPAN/ }).click();
  await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'remove_model').map((c) => c.args)).toEqual([
    { modelId: 'span_photo_x4' },
  ]);
});

test('the edit group lists what fits an 8 GB GPU by family and shows the heavier ones on request', async ({ page }) => {
  const gib = 1024 ** 3;
  const base = nativeSnapshot();
  const native: AppSnapshot = {
    ...base,
    edit: { models: editModels, runtime_path: '' },
    settings: { ...base.settings, device_id: 'cuda:0', edit_model_id: '' },
    capabilities: {
      ...base.capabilities,
      system_ram_total: 32 * gib,
      devices: [{ id: 'cuda:0', type: 'cuda', name: 'Test GPU', total_memory: 8 * gib, free_memory: 8 * gib, supports_fp16: true }],
    },
  };
  const library = await openLibrary(page, native);
  await library.getByRole('button', { name: /^Edit with a prompt/ }).click();
  await expect(library.locator('.list-head')).toHaveText([
    'Qwen Image Edit 2511Edits a photo from a written instruction',
    'FLUX.2 klein 4BFast 4-step editor for 16 GB computers',
  ]);
  await expect(library.locator('.row')).toHaveCount(3);
  await expect(library.locator('.row.dimmed')).toHaveCount(0);
  // The first fitting model is shown before any row is chosen.
  await expect(library.locator('.row.selected')).toContainText('Compact');
  await expect(library.locator('.detail .fit')).toHaveText('Fits this computer · Test GPU has 8 GB');

  const more = library.getByRole('button', { name: 'Show 5 more that need more memory than this computer has' });
  await expect(more).toHaveAttribute('aria-expanded', 'false');
  await more.click();
  await expect(library.locator('.row')).toHaveCount(8);
  await expect(library.locator('.row.dimmed')).toHaveCount(5);
  await library.locator('.row', { hasText: 'Q8_0' }).first().click();
  await expect(library.locator('.row.selected small')).toHaveText('Needs 24 GB of GPU memory');
  await expect(library.locator('.detail .fit')).toHaveText('Too heavy for this computer · Test GPU has 8 GB');
  await library.getByRole('button', { name: 'Hide models that need more memory' }).click();
  await expect(library.locator('.row')).toHaveCount(3);
});

// Opened from the menu ("Models…"), the choices that end in the inspector close it as they do
// when the inspector opened it.
for (const [what, choose] of [
  [
    'Choose checkpoint…',
    async (library: ReturnType<Page['getByRole']>) => {
      await library.getByRole('button', { name: /^Your own file/ }).click();
      await library.getByRole('button', { name: 'Choose checkpoint…' }).click();
    },
  ],
  [
    "an edit model's Use for this job",
    async (library: ReturnType<Page['getByRole']>) => {
      await library.getByRole('button', { name: /^Edit with a prompt/ }).click();
      await library.getByRole('button', { name: 'Use for this job' }).click();
    },
  ],
] as const) {
  test(`opened from the menu, ${what} closes the library`, async ({ page }) => {
    const base = nativeSnapshot();
    const native: AppSnapshot = {
      ...base,
      edit: { models: editModels, runtime_path: '' },
      settings: { ...base.settings, task: 'edit', edit_model_id: '' },
    };
    await installBridge(page, { answers: { bootstrap: native, get_snapshot: native, save_settings: null } });
    await page.addInitScript(() => {
      (window as unknown as { __script: { dialogAnswer: string } }).__script.dialogAnswer = '/home/u/own.safetensors';
    });
    await page.goto('/');
    await expect(page.locator('.status-title')).not.toHaveText('Starting');
    await emit(page, 'native-menu-action', 'view.models');
    const library = page.getByRole('dialog', { name: 'Model library' });
    await expect(library).toBeVisible();
    await choose(library);
    await expect(library).toBeHidden();
  });
}
