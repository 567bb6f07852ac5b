// Addresses handed to the desktop's default handler: a handler that cannot be started is each
// command's error, not a silent success.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, makeProfile, sleep, waitForBridge, withApp } from './harness.js';

// System data folders without any application in them: nothing handles a web address. Settings
// schemas, icons and the type database stay, so the window runs as usual.
function withoutApplications(profile) {
  const share = path.join(profile.root, 'share-without-applications');
  fs.mkdirSync(share);
  for (const kept of ['glib-2.0', 'icons', 'mime']) {
    if (fs.existsSync(path.join('/usr/share', kept))) fs.symlinkSync(path.join('/usr/share', kept), path.join(share, kept));
  }
  return share;
}

test('each opener answers a handler that cannot start with its own words', async (t) => {
  const profile = makeProfile();
  await withApp(t, { profile, env: { XDG_DATA_DIRS: withoutApplications(profile) } }, async ({ driver }) => {
    await waitForBridge(driver);
    const cases = [
      ['open_user_guide', {}, 'could not open the user guide: '],
      ['open_ffmpeg_download_page', {}, 'could not open the FFmpeg download page: '],
      ['open_model_license', { modelId: 'hat_s_x4' }, 'I/O error: '],
      ['open_edit_link', { modelId: 'flux2_klein_4b_q4_0', link: 'source' }, ''],
    ];
    for (const [command, args, words] of cases) {
      const answer = await invoke(driver, command, args);
      assert.equal(answer.ok, false, `${command} answered success`);
      assert.ok(answer.value.startsWith(words) && answer.value.length > words.length, `${command}: ${answer.value}`);
    }
  });
});

test('an opener whose handler starts answers success and the handler gets the address', async (t) => {
  await withApp(t, { fakeOpener: true }, async ({ driver, openedAddresses }) => {
    await waitForBridge(driver);
    assert.deepEqual(await invoke(driver, 'open_model_license', { modelId: 'hat_s_x4' }), { ok: true, value: null });
    const end = Date.now() + 10000;
    while (openedAddresses().length < 1 && Date.now() < end) await sleep(100);
    assert.deepEqual(openedAddresses(), ['https://github.com/XPixelGroup/HAT/blob/main/LICENSE']);
  });
});
