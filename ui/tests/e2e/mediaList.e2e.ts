import { expect, test, type Page } from '@playwright/test';
import { media, snapshot } from '../fixtures/snapshots';
import { calls, installBridge } from './bridgeDouble';

const ITEMS = 10_000;
const nameOf = (i: number) => `photo-${String(i).padStart(5, '0')}.jpg`;

async function bootLarge(page: Page) {
  await page.setViewportSize({ width: 1400, height: 900 });
  const native = snapshot({ media: Array.from({ length: ITEMS }, (_, i) => media(`m${i}`, { name: nameOf(i) })) });
  await installBridge(page, { answers: { bootstrap: native, get_snapshot: native } });
  await page.goto('/');
  await expect(page.locator('.count')).toHaveText(String(ITEMS));
}

const rows = (page: Page) => page.locator('.media-row');
const focusedName = (page: Page) =>
  page.evaluate(() => document.activeElement?.closest('.media-row')?.querySelector('.name')?.textContent ?? null);

test.describe('windowed media list', () => {
  test('keeps few rows in the document and shows the last item when scrolled to the end', async ({ page }) => {
    await bootLarge(page);
    await expect(rows(page).first()).toHaveAttribute('aria-setsize', String(ITEMS));
    expect(await rows(page).count()).toBeLessThan(60);

    await page.locator('.media-scroller').evaluate((scroller) => (scroller.scrollTop = scroller.scrollHeight));
    const last = rows(page).filter({ hasText: nameOf(ITEMS - 1) });
    await expect(last).toBeInViewport({ ratio: 1 });
    await expect(last).toHaveAttribute('aria-posinset', String(ITEMS));
    expect(await rows(page).count()).toBeLessThan(60);

    // Scrolling back brings the first rows back.
    await page.locator('.media-scroller').evaluate((scroller) => (scroller.scrollTop = 0));
    await expect(rows(page).filter({ hasText: nameOf(0) })).toBeInViewport({ ratio: 1 });
  });

  test('arrow keys, Home and End move focus through every item and keep the focused row in view', async ({ page }) => {
    await bootLarge(page);
    const scrollerTop = (await page.locator('.media-scroller').boundingBox())!.y;
    await page.getByRole('button', { name: 'Batch' }).focus();
    // One tab stop for the whole list: the first row, then its remove button.
    await page.keyboard.press('Tab');
    expect(await focusedName(page)).toBe(nameOf(0));
    await page.keyboard.press('Tab');
    await expect(page.getByRole('button', { name: `Remove ${nameOf(0)}` })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(page.locator('.pane-footer').getByRole('button', { name: 'Add Folder…' })).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    expect(await focusedName(page)).toBe(nameOf(0));

    await page.keyboard.press('End');
    expect(await focusedName(page)).toBe(nameOf(ITEMS - 1));
    await expect(rows(page).filter({ hasText: nameOf(ITEMS - 1) })).toBeInViewport({ ratio: 1 });
    await page.keyboard.press('ArrowUp');
    expect(await focusedName(page)).toBe(nameOf(ITEMS - 2));
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await calls(page)).find((c) => c.command === 'select_media')?.args).toEqual({
      id: `m${ITEMS - 2}`,
    });

    // The focused row survives being scrolled far out of view, so focus is never dropped.
    await page.locator('.media-scroller').evaluate((scroller) => (scroller.scrollTop = 0));
    await expect(rows(page).filter({ hasText: nameOf(0) })).toBeInViewport();
    expect(await focusedName(page)).toBe(nameOf(ITEMS - 2));

    await page.keyboard.press('Home');
    expect(await focusedName(page)).toBe(nameOf(0));
    await page.keyboard.press('ArrowDown');
    expect(await focusedName(page)).toBe(nameOf(1));
    await page.keyboard.press('ArrowUp');
    // The keyboard focus ring of the first row is not cut off by the list's edge.
    const select = page.locator('.media-row .select:focus-visible');
    const ring = await select.evaluate((element) => {
      const style = getComputedStyle(element);
      return parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
    });
    expect(ring).toBeGreaterThan(0);
    expect((await select.boundingBox())!.y - ring).toBeGreaterThanOrEqual(scrollerTop);
  });
});
