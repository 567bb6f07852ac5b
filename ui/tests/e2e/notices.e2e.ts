import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import type { CatalogModel } from '../../src/lib/types';
import { EMPTY_UPDATE_STATUS } from '../../src/lib/updates/updateView';
import { media, snapshot } from '../fixtures/snapshots';
import { installBridge } from './bridgeDouble';

const catalogFile = JSON.parse(readFileSync(resolve(process.cwd(), '../resources/catalog.json'), 'utf8'));

// The notices that float over the workspace without taking the keyboard: they must never hide a
// control the user may need while they show.
const NOTICES = ['.welcome-notice', '.update-notice'];

/** Every visible control whose shown part (clipped by its scrolling ancestors) a notice overlaps. */
function coveredControls(page: Page) {
  return page.evaluate((notices) => {
    const CONTROLS =
      'button, input, select, textarea, a[href], summary, [role=button], [role=link], [role=checkbox], [role=radio], ' +
      '[role=switch], [role=tab], [role=slider], [contenteditable=true], [tabindex]:not([tabindex="-1"])';
    type Box = { left: number; top: number; right: number; bottom: number };
    const meet = (a: Box, b: Box): Box | null => {
      const box = { left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) };
      return box.right - box.left >= 1 && box.bottom - box.top >= 1 ? box : null;
    };
    const shown = (el: Element): Box | null => {
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible' || el.closest('[inert]')) return null;
      let box: Box | null = meet(el.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
      for (let up = el.parentElement; box && up; up = up.parentElement) {
        const overflow = getComputedStyle(up);
        if (overflow.overflowX !== 'visible' || overflow.overflowY !== 'visible') box = meet(box, up.getBoundingClientRect());
      }
      return box;
    };
    const found: string[] = [];
    for (const selector of notices) {
      const notice = document.querySelector(selector);
      const noticeBox = notice && shown(notice);
      if (!notice || !noticeBox) continue;
      for (const control of document.querySelectorAll(CONTROLS)) {
        if (notice.contains(control)) continue;
        const box = shown(control);
        if (box && meet(box, noticeBox)) {
          const name = control.getAttribute('aria-label') || control.textContent?.trim().slice(0, 40) || control.tagName;
          found.push(`${selector} covers "${name}"`);
        }
      }
    }
    return found;
  }, NOTICES);
}

const SIZES: Array<[number, number]> = [
  [1024, 700],
  [1100, 760],
  [1279, 720],
  [1280, 800],
  [1366, 768],
  [1440, 900],
  [1920, 1080],
];

test('no floating notice covers a control, from 1024 × 700 up and with either pane in front', async ({ page }) => {
  const models = (catalogFile.models as CatalogModel[]).map((m) => ({ ...m, installed: m.model_id === 'span_photo_x4' }));
  const native = snapshot({
    catalog: { ...catalogFile, models, video_models: [] },
    media: [media('a', { selected: true }), media('b'), media('c')],
  });
  native.settings = { ...native.settings, task: 'upscale', quality: 'quick', selected_model_id: 'span_photo_x4' };
  const update = { ...EMPTY_UPDATE_STATUS, configured: true, stage: 'available', version: '0.4.0', size: 50 * 1024 * 1024 };
  await installBridge(page, { firstRun: true, answers: { bootstrap: native, get_snapshot: native, update_status: update } });
  await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
  await page.goto('/');
  await expect(page.getByRole('region', { name: 'Welcome to Quellora' })).toBeVisible();
  await expect(page.locator('.update-notice')).toBeVisible();

  const found: string[] = [];
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    // Below 1280 px the inspector floats over the preview when chosen; the notices must clear both.
    const panes = width < 1280 ? ['Preview', 'Enhance'] : [null];
    for (const pane of panes) {
      if (pane) await page.locator('.toolbar').getByRole('button', { name: pane, exact: true }).click();
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      found.push(...(await coveredControls(page)).map((line) => `${width}×${height}${pane ? ` ${pane}` : ''}: ${line}`));
    }
  }
  expect(found).toEqual([]);
});
