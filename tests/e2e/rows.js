// What the media rows of the real window show.
import { waitInPage } from './harness.js';

// Each row's name, its pills' words and the accessible name of its job mark.
const READ_ROWS = `return [...document.querySelectorAll('.media-row')].map((row) => ({
  name: row.querySelector('.name').textContent.trim(),
  pills: [...row.querySelectorAll('.pill')].map((pill) => pill.textContent.trim()),
  label: row.querySelector('.interrupted-badge, .failure-badge')?.getAttribute('aria-label') ?? '' }))`;

export const readRows = (driver) => driver.executeScript(READ_ROWS);

// The words of a stopped job's mark: its pill (also the start of its accessible name) and the strip
// beside the preview.
export const STOPPED_PILL = 'Stopped — not written';
export const STOPPED_STRIP = 'Processing stopped; nothing was written';

// Selects the row named `name` and waits until the preview's strip beside it starts with `strip`.
export async function selectRowAndWaitForStrip(driver, name, strip) {
  const wanted = JSON.stringify(name);
  await driver.executeScript(`[...document.querySelectorAll('.media-row')]
    .find((row) => row.querySelector('.name').textContent.trim() === ${wanted}).querySelector('.select').click()`);
  await waitInPage(driver, `return document.querySelector('.media-row.selected .name')?.textContent.trim() === ${wanted}
    && (document.querySelector('.preview-pane .job-failure')?.textContent.trim() ?? '').startsWith(${JSON.stringify(strip)})`, 10000);
}
