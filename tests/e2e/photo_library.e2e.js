// A library of real-sized photos in the real window: snapshots carry each preview's address, the
// window serves the stored preview under it and a list-size thumbnail beside it, and nothing else.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, waitForReady, waitInPage, withApp } from './harness.js';
import { photoLibrary } from './photos.js';

// Loads each address as a picture in the page: its natural size, or null when it is not served.
const LOAD_PICTURES = `
  const done = arguments[arguments.length - 1];
  const load = (src) => new Promise((resolve) => {
    const picture = new Image();
    picture.onload = () => resolve([picture.naturalWidth, picture.naturalHeight]);
    picture.onerror = () => resolve(null);
    picture.src = src;
  });
  Promise.all(arguments[0].map(load)).then(done);`;

test('real photos: the snapshot carries addresses and the window serves their previews and thumbnails', async (t) => {
  await withApp(t, { env: { STANDIN_FAST: '1' } }, async ({ driver, profile }) => {
    await waitForReady(driver);
    const files = photoLibrary(path.join(profile.env.HOME, 'photos'), 2, 2);
    const added = await invoke(driver, 'add_media', { paths: files, replace: false });
    assert.equal(added.ok, true, JSON.stringify(added));
    await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
      s.media.length === 2 && s.media.every((item) => item.probe_status === 'ready'))`, 60000);

    const snapshot = (await invoke(driver, 'get_snapshot')).value;
    assert.ok(JSON.stringify(snapshot).length < 64 * 1024, 'the snapshot carries pictures');
    for (const item of snapshot.media) assert.match(item.preview_data_url, new RegExp(`^/media-preview/${item.id}\\?v=\\d+$`));

    const [first, second] = snapshot.media.map((item) => item.preview_data_url);
    const sizes = await driver.executeAsyncScript(LOAD_PICTURES, [
      first, `${first}&size=thumb`, second,
      '/media-preview/no-such-id?v=1', '/media-preview/..%2f..%2fetc%2fpasswd?v=1',
    ]);
    assert.deepEqual(sizes, [[2048, 1536], [256, 192], [2048, 1536], null, null]);

    // The list shows each row's thumbnail, the pane the selected row's full preview.
    await waitInPage(driver, `return [...document.querySelectorAll('.media-row .thumb img')].filter((img) =>
      img.complete && img.naturalWidth === 256 && img.getAttribute('src').endsWith('&size=thumb')).length === 2`, 20000);
    await waitInPage(driver, `const img = document.querySelector('img.source-image');
      return !!img && img.complete && img.naturalWidth === 2048`, 20000);
  });
});
