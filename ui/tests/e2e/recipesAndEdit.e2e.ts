import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { AppSnapshot, CatalogModel, DeviceInfo, EditModel, MediaItem, Recipe } from '../../src/lib/types';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, emit, installBridge } from './bridgeDouble';

const GIB = 1024 ** 3;
const resource = (name: string) => JSON.parse(readFileSync(resolve(process.cwd(), '../resources', name), 'utf8'));
const catalogFile = resource('catalog.json');
const builtin = {
  catalog: { ...catalogFile, models: (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: false })), video_models: [] },
  edit: {
    models: (resource('edit_models.json') as EditModel[]).map((m) => ({
      ...m,
      installed: false,
      total_size_bytes: m.files.reduce((sum, f) => sum + f.size_bytes, 0),
    })),
  },
};

function device(id: string, gib: number): DeviceInfo {
  return { id, type: id === 'cpu' ? 'cpu' : 'cuda', name: id === 'cpu' ? 'CPU' : 'Test GPU', total_memory: gib * GIB, free_memory: gib * GIB, supports_fp16: true };
}

async function boot(page: Page, items: MediaItem[], change: Partial<AppSnapshot> = {}) {
  const base = snapshot({ catalog: builtin.catalog, edit: { models: builtin.edit.models, runtime_path: '/opt/sd-cli' } });
  const native: AppSnapshot = {
    ...base,
    media: items,
    engine: { features: ['image_upscale', 'image_edit'], video_engines: [] },
    ...change,
    settings: { ...base.settings, task: 'upscale', selected_model_id: 'span_photo_x4', quality: 'quick', ...change.settings },
  };
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto('/');
  await expect(page.locator('.status-title')).not.toHaveText('Starting');
}

const callsOf = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command);

test('on a computer with only a CPU the edit task says so and cannot start', async ({ page }) => {
  await boot(page, [media('a', { selected: true })], { capabilities: { ...snapshot().capabilities, devices: [device('cpu', 16)] } });
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  await page.getByRole('textbox', { name: 'What to change' }).fill('Make it dusk');
  await expect(page.locator('.edit-blocked .inline-warning')).toHaveText(
    'Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.',
  );
  await expect(page.getByRole('button', { name: 'Edit selected' })).toBeDisabled();
});

test('an edit starts with the size the device allows, the trimmed prompt and the model default steps', async ({ page }) => {
  const installed = builtin.edit.models.map((m) => ({ ...m, installed: m.model_id === 'qwen_edit_2511_q2_k' }));
  await boot(page, [media('a', { selected: true })], {
    capabilities: { ...snapshot().capabilities, devices: [device('cpu', 16), device('cuda:0', 8)] },
    edit: { models: installed, runtime_path: '/opt/sd-cli' },
    settings: { ...snapshot().settings, edit_max_dimension: 1024, edit_steps: 0, edit_seed: 7 },
  });
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  // The 8 GiB GPU gets the Q2_K model; a saved 1024 above its 512 limit does not block the start.
  await expect(page.locator('.stage-name')).toHaveText('Qwen Image Edit 2511');
  await expect(page.locator('.stage-detail')).toHaveText('Compact');
  // The advanced panel offers the GPU alone and shows the saved 1024 as the 512 it allows.
  await page.getByRole('button', { name: /^Advanced/ }).click();
  const size = page.getByLabel('Edit size');
  await expect(size).toHaveValue('512');
  await expect(size.locator('option:disabled')).toHaveText([
    '768 px · longest edge · needs more memory',
    '1024 px · longest edge · needs more memory',
  ]);
  await expect(page.getByLabel('Hardware').locator('option')).toHaveText(['Test GPU']);
  await expect(page.getByLabel('Hardware')).toHaveValue('cuda:0');
  const start = page.getByRole('button', { name: 'Edit selected' });
  await expect(start).toBeDisabled();
  await page.getByRole('textbox', { name: 'What to change' }).fill('  Make it dusk \n');
  await expect(start).toBeEnabled();
  await start.click();
  await expect.poll(async () => (await callsOf(page, 'start_edit')).length).toBe(1);
  expect((await callsOf(page, 'start_edit'))[0].args.input).toEqual({
    media_id: 'a',
    model_id: 'qwen_edit_2511_q2_k',
    prompt: 'Make it dusk',
    runtime_path: '/opt/sd-cli',
    device: 'cuda:0',
    max_dimension: 512,
    steps: 40,
    seed: 7,
    accepted_terms: false,
    output_directory: '',
  });
});

test('the recipe name field: Escape keeps the text, Enter saves under it', async ({ page }) => {
  await boot(page, [media('a', { selected: true })]);
  await page.getByRole('button', { name: 'Save as recipe…' }).click();
  const name = page.getByLabel('Recipe name');
  await expect(name).toBeFocused();
  await name.fill('Portraits');
  await name.press('Escape');
  await expect(name).toHaveCount(0);
  await page.getByRole('button', { name: 'Save as recipe…' }).click();
  await expect(page.getByLabel('Recipe name')).toHaveValue('Portraits');
  await page.getByLabel('Recipe name').press('Enter');
  await expect.poll(async () => (await callsOf(page, 'save_recipe')).length).toBe(1);
  const recipe = (await callsOf(page, 'save_recipe'))[0].args.recipe as Recipe;
  expect(recipe).toMatchObject({ name: 'Portraits', task: 'upscale', model_id: 'span_photo_x4', quality: 'quick' });
  expect(recipe.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await expect(page.getByLabel('Recipe name')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Save as recipe…' })).toBeVisible();
});

test('a video recipe cannot be applied to a selected photo; a matching recipe shows as active', async ({ page }) => {
  const recipes: Recipe[] = [
    { id: 'v', name: 'Clip', task: 'video', model_id: 'span_photo_x4', output_scale: 2, tile_size: 256, halo: 32, precision: 'fp16', safe_memory: false },
    { id: 'p', name: 'Mine', task: 'upscale', model_id: 'span_photo_x4', output_scale: 4, tile_size: 512, halo: 32, precision: 'fp16', safe_memory: false, quality: 'quick' },
  ];
  await boot(page, [media('a', { selected: true })], { recipes });
  await expect(page.getByRole('button', { name: /^Clip/ })).toBeDisabled();
  // The menu reaches a recipe the disabled button does not: the dialog explains, nothing changes.
  await emit(page, 'native-menu-action', 'preset.recipe.v');
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading')).toHaveText('Recipe does not match this media');
  await expect(dialog).toContainText('Select a video before applying “Clip”.');
  await dialog.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
  // A deleted recipe's item does nothing.
  await emit(page, 'native-menu-action', 'preset.recipe.gone');
  await expect(dialog).toHaveCount(0);
  expect(await callsOf(page, 'save_settings')).toEqual([]);
  const mine = page.getByRole('button', { name: /^Mine/ });
  await expect(mine).toContainText('upscale · 4× · FP16');
  await expect(mine).toHaveAttribute('aria-pressed', 'false');
  await mine.click();
  await expect(mine).toHaveAttribute('aria-pressed', 'true');
  const saved = (await callsOf(page, 'save_settings')).at(-1)?.args.settings as Record<string, unknown>;
  expect(saved).toMatchObject({ tile_size: 512, precision: 'fp16', output_scale: 4 });
  await page.getByRole('button', { name: 'Delete Mine' }).click();
  await expect.poll(async () => (await callsOf(page, 'delete_recipe')).map((c) => c.args)).toEqual([{ id: 'p' }]);
});

test('an edit model picked in the library starts from its own step count and asks for its own consent', async ({ page }) => {
  // Both families installed and both under terms, so the consent box shows for either.
  const models = builtin.edit.models.map((m) => ({
    ...m,
    installed: m.model_id === 'qwen_edit_2511_q2_k' || m.model_id === 'flux2_klein_4b_q4_0',
    terms_acceptance_required: true,
  }));
  await boot(page, [media('a', { selected: true })], {
    capabilities: { ...snapshot().capabilities, devices: [device('cpu', 16), device('cuda:0', 8)] },
    edit: { models, runtime_path: '/opt/sd-cli' },
    settings: { ...snapshot().settings, edit_model_id: 'qwen_edit_2511_q2_k', edit_steps: 40 },
  });
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  await page.getByRole('button', { name: /^Advanced/ }).click();
  await expect(page.getByLabel('Steps', { exact: true })).toHaveValue('40');
  const consent = page.getByRole('checkbox', { name: /accept it for this edit/ });
  await consent.check();

  await page.getByRole('button', { name: 'Change…' }).click();
  const library = page.getByRole('dialog', { name: 'Model library' });
  await library.locator('.row', { hasText: 'Q4_0' }).click();
  await library.getByRole('button', { name: 'Use for this job' }).click();
  await expect(library).toBeHidden();
  await expect(page.locator('.stage-name')).toHaveText('FLUX.2 klein 4B');
  await expect(page.getByLabel('Steps', { exact: true })).toHaveValue('4');
  await expect(consent).not.toBeChecked();
  const saved = (await callsOf(page, 'save_settings')).at(-1)?.args.settings as Record<string, unknown>;
  expect(saved).toMatchObject({ edit_model_id: 'flux2_klein_4b_q4_0', edit_steps: 0 });
});

test('a clamped Steps or Seed shows the clamped value even when it is the stored one', async ({ page }) => {
  await boot(page, [media('a', { selected: true })], {
    capabilities: { ...snapshot().capabilities, devices: [device('cpu', 16), device('cuda:0', 8)] },
    settings: { ...snapshot().settings, edit_model_id: 'qwen_edit_2511_q2_k', edit_steps: 60, edit_seed: 0 },
  });
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  await page.getByRole('button', { name: /^Advanced/ }).click();
  // In order, from the stored 60 steps and seed 0; the first of each is clamped to what is stored.
  for (const [label, typed, shown] of [
    ['Steps', '75', '60'],
    ['Steps', '0', '40'],
    ['Steps', '75', '60'],
    ['Seed', '-5', '0'],
    ['Seed', '12.6', '13'],
  ]) {
    const field = page.getByLabel(label, { exact: true });
    await field.fill(typed);
    await field.press('Tab');
    await expect(field, `${label} ${typed}`).toHaveValue(shown);
  }
  const saved = (await callsOf(page, 'save_settings')).at(-1)?.args.settings as Record<string, unknown>;
  expect(saved).toMatchObject({ edit_steps: 60, edit_seed: 13 });
});
