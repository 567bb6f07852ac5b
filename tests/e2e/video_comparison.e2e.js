// The video comparison in the real window: a short clip made at test time is enhanced by the
// stand-in, converted to playback copies by its codec helper (progress reaching the page), and the
// player plays the original and the result in step.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, recordEvents, waitForReady, waitInPage, withApp } from './harness.js';

// Two seconds of a test pattern in Matroska, which the web view is never given as it is.
function makeClip(file) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=96x64:rate=10:duration=2',
    '-c:v', 'libvpx', '-b:v', '200k', '-pix_fmt', 'yuv420p', file]);
}

test('a video result plays beside its source, in step, after playback copies were made', async (t) => {
  await withApp(t, { models: ['span_photo_x4'] }, async ({ driver, profile }) => {
    await waitForReady(driver);
    await recordEvents(driver, 'video-comparison-progress');
    const clip = path.join(profile.env.HOME, 'clip.mkv');
    makeClip(clip);
    assert.equal((await invoke(driver, 'add_media', { paths: [clip], replace: false })).ok, true);
    const ready = await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
      s.media.find((m) => m.probe_status === 'ready'))`, 30000);

    const { value: snapshot } = await invoke(driver, 'get_snapshot');
    const s = snapshot.settings;
    const input = {
      media_ids: [ready.id], batch_mode: false, task: 'video', model_id: 'span_photo_x4', video_model_id: 'frame_by_frame',
      preprocess_model_id: '', custom_model_path: '', output_directory: path.join(profile.env.HOME, 'out'),
      output_format: s.output_format, output_scale: s.output_scale, preserve_metadata: false, jpeg_quality: s.jpeg_quality,
      device: s.device_id, tile_size: s.tile_size, halo: s.halo, precision: s.precision, safe_memory: s.safe_memory,
      deflicker: false, deflicker_window: s.deflicker_window, video_container: 'mkv', video_codec: 'vp9',
      external_ffmpeg_path: '', video_hdr_mode: 'tone_map', video_target_resolution: 0, video_low_memory: true,
      video_crf: s.video_crf, neural_engine: true, enable_face_model: false, face_fidelity: s.face_fidelity,
      enable_live_preview: false, allow_unsafe_pickle_model: false,
    };
    const started = await invoke(driver, 'start_jobs', { input });
    assert.equal(started.ok, true, JSON.stringify(started));
    await waitInPage(driver, `return window.__QUELLORA__.invoke('get_snapshot').then((s) =>
      s.jobs.some((j) => j.status === 'completed')
        || (s.jobs.some((j) => ['failed', 'interrupted', 'cancelled'].includes(j.status))
          && s.jobs.map((j) => j.status + ':' + j.error).join()))`, 90000)
      .then((result) => assert.equal(result, true, String(result)));

    // Selecting the item starts the comparison: both files are converted, progress reaches the page.
    await (await driver.findElement(By.css('.media-row .select'))).click();
    await waitInPage(driver, `return document.querySelectorAll('.video-comparison video').length === 2
      && [...document.querySelectorAll('.video-comparison video')].every((v) => v.readyState >= 2)`, 90000);
    const progress = await driver.executeScript('return window.__seen');
    assert.ok(progress.length > 0, 'no conversion progress reached the page');
    assert.equal(progress[0].media_id, ready.id);
    assert.ok(progress.some((p) => p.stage === 'converting'), JSON.stringify(progress));
    const sources = await driver.executeScript(`return [...document.querySelectorAll('.video-comparison video')].map((v) => v.currentSrc)`);
    assert.ok(sources.every((src) => src.startsWith('http://127.0.0.1:')), sources.join());
    assert.notEqual(sources[0], sources[1]);

    // Play, seek to the middle, and let it run: the two stay within the sync tolerance.
    await (await driver.findElement(By.css('button[aria-label="Play comparison"]'))).click();
    await waitInPage(driver, `return !!document.querySelector('button[aria-label="Pause comparison"]')`);
    await driver.executeScript(`const slider = document.querySelector('input[aria-label="Video position"]');
      slider.value = '0.8'; slider.dispatchEvent(new Event('input', { bubbles: true }));`);
    const drift = await waitInPage(driver, `const [source, master] = document.querySelectorAll('.video-comparison video');
      return master.currentTime > 1.0 && !master.paused && { drift: Math.abs(master.currentTime - source.currentTime) };`, 10000);
    assert.ok(drift.drift <= 0.09, `drift ${drift.drift}`);
  });
});
