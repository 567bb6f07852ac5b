// Recipes in the real window: saved from the inspector, listed in the native Presets menu, applied
// from it, and gone from it once deleted.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { buttonWith, invoke, recordEvents, sleep, waitForReady, waitInPage, withApp, xInput } from './harness.js';

const recipeRow = (name) => `[...document.querySelectorAll('.recipe-apply')].find((b) => b.querySelector('strong')?.textContent.trim() === ${JSON.stringify(name)})`;

async function seenAfter(driver, count) {
  return waitInPage(driver, `return window.__seen.length >= ${count} && window.__seen`);
}

test('a recipe saved in the inspector is applied from the Presets menu and leaves it when deleted', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, env }) => {
    await waitForReady(driver);
    await recordEvents(driver, 'native-menu-action');
    await (await driver.findElement(buttonWith('Upscale'))).click();
    await (await driver.findElement(buttonWith('Quick'))).click();

    await (await driver.findElement(buttonWith('Save as recipe…'))).click();
    const name = await driver.findElement(By.css('input[aria-label="Recipe name"]'));
    await name.sendKeys('Harbour', Key.ENTER);
    await waitInPage(driver, `return ${recipeRow('Harbour')}?.getAttribute('aria-pressed') === 'true'`);
    const [recipe] = (await invoke(driver, 'get_snapshot')).value.recipes;
    assert.equal(recipe.name, 'Harbour');

    // Another preset clears the match; the menu's recipe item (after Quick, Best and a separator)
    // brings the recipe's settings back.
    await (await driver.findElement(buttonWith('Best'))).click();
    await waitInPage(driver, `return ${recipeRow('Harbour')}?.getAttribute('aria-pressed') === 'false'`);
    xInput(env, 'Quellora', ['key', 'F10'], ['key', 'Right'], ['key', 'Down'], ['key', 'Down'], ['key', 'Down'], ['key', 'Return']);
    assert.deepEqual(await seenAfter(driver, 1), [`preset.recipe.${recipe.id}`]);
    await waitInPage(driver, `return ${recipeRow('Harbour')}?.getAttribute('aria-pressed') === 'true'`);

    // Deleted, the menu is rebuilt without it: its accelerator sends nothing, Quick's still works.
    await (await driver.findElement(By.css('button[aria-label="Delete Harbour"]'))).click();
    await waitInPage(driver, `return !${recipeRow('Harbour')}`);
    assert.deepEqual((await invoke(driver, 'get_snapshot')).value.recipes, []);
    xInput(env, 'Quellora', ['key', 'ctrl+3'], ['key', 'ctrl+1']);
    assert.deepEqual(await seenAfter(driver, 2), [`preset.recipe.${recipe.id}`, 'preset.quick']);
    await sleep(300);
    assert.equal((await driver.executeScript('return window.__seen.length')), 2);
  });
});
