import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHOOSER_WORK_LIMIT_MS, nativeChooserOpen, onNativeChoosersClosed } from '../../src/lib/api';
import { AppState } from '../../src/lib/appState.svelte';
import { FfmpegNoticeControl } from '../../src/lib/ffmpegNotice.svelte';
import { fakeBridge, slowReloadBridge } from '../fixtures/bridge';
import { job, media, snapshot } from '../fixtures/snapshots';

describe('AppState', () => {
  afterEach(() => {
    delete window.__QUELLORA__;
    vi.useRealTimers();
  });

  describe('settings writer', () => {
    it('applies the edit locally and sends the whole settings', async () => {
      const b = fakeBridge(async () => null);
      window.__QUELLORA__ = b;
      const app = new AppState();
      app.updateSettings({ tile_size: 512 });
      expect(app.settings.tile_size).toBe(512);
      expect(b.invoke).toHaveBeenCalledWith('save_settings', { settings: app.settings });
    });

    it('changes nothing and sends nothing while a job is active', () => {
      const b = fakeBridge(async () => null);
      window.__QUELLORA__ = b;
      const app = new AppState();
      const busy = snapshot();
      busy.runtime = { ...busy.runtime, active_job_id: 'job-1' };
      app.snapshot = busy;
      app.updateSettings({ tile_size: 512 });
      expect(app.settings.tile_size).toBe(256);
      expect(b.invoke).not.toHaveBeenCalled();
    });

    it('keeps the local change and reports a refused save', async () => {
      window.__QUELLORA__ = fakeBridge(async () => Promise.reject('Settings need recovery.'));
      const app = new AppState();
      app.updateSettings({ halo: 16 });
      await vi.waitFor(() => expect(app.messageDialog.title).toBe('Could not save settings'));
      expect(app.messageDialog.message).toBe('Settings need recovery.');
      expect(app.settings.halo).toBe(16);
    });
  });

  describe('snapshot reload', () => {
    it('starts a reload asked for during another only after that one answered, and applies the newer answer', async () => {
      const answers: Array<(value: unknown) => void> = [];
      window.__QUELLORA__ = fakeBridge(() => new Promise((resolve) => answers.push(resolve)));
      const app = new AppState();
      const first = app.reloadSnapshot();
      const second = app.reloadSnapshot();
      expect(answers).toHaveLength(1);
      answers[0](snapshot({ media: [media('old')] }));
      await first;
      await vi.waitFor(() => expect(answers).toHaveLength(2));
      answers[1](snapshot({ media: [media('new')] }));
      await second;
      expect(app.snapshot.media.map((m) => m.id)).toEqual(['new']);
    });

    it('keeps a settings edit made while an earlier reload was on its way', async () => {
      const answers: Array<(value: unknown) => void> = [];
      window.__QUELLORA__ = fakeBridge((command) =>
        command === 'get_snapshot' ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve(null),
      );
      const app = new AppState();
      const stale = app.reloadSnapshot();
      await vi.waitFor(() => expect(answers).toHaveLength(1));
      app.updateSettings({ task: 'denoise' });
      answers[0](snapshot({ media: [media('new')] }));
      await stale;
      expect(app.settings.task).toBe('denoise');
      expect(app.snapshot.media.map((m) => m.id)).toEqual(['new']);

      const fresh = app.reloadSnapshot();
      await vi.waitFor(() => expect(answers).toHaveLength(2));
      answers[1](snapshot());
      await fresh;
      expect(app.settings.task).toBe('');
    });

    it('an answer older than a job’s end does not show the job running again, and the truth follows at once', async () => {
      const answers: Array<(value: unknown) => void> = [];
      window.__QUELLORA__ = fakeBridge(() => new Promise((resolve) => answers.push(resolve)));
      const app = new AppState();
      const running = snapshot({ jobs: [job('job-1', 'a', { status: 'running' })] });
      running.runtime = { ...running.runtime, active_job_id: 'job-1', status_title: 'Processing' };
      app.snapshot = running;
      const stale = app.reloadSnapshot();
      await vi.waitFor(() => expect(answers).toHaveLength(1));
      app.router.handleWorkerMessage({ type: 'job_completed', data: { job_id: 'job-1', output_path: '/o/a.png' } });
      answers[0](structuredClone(running));
      await stale;
      expect(app.runtime).toMatchObject({ active_job_id: '', status_title: 'Complete' });
      // The follow-up has asked already, without waiting for the debounce or the spacing.
      expect(answers).toHaveLength(2);
      const done = snapshot({ jobs: [job('job-1', 'a', { status: 'completed', output_path: '/o/a.png' })] });
      done.runtime = { ...done.runtime, status_title: 'Complete', last_output_path: '/o/a.png' };
      answers[1](done);
      await vi.waitFor(() => expect(app.jobs[0].status).toBe('completed'));
      app.destroy();
    });

    // A quick run's ends reach the page while the reload asked before its start is on its way: no
    // end line shows but the native one, and Start waits until a snapshot shows the ends.
    it('the ends of jobs the list does not hold yet wait for the snapshot that shows them', async () => {
      const answers: Array<(value: unknown) => void> = [];
      window.__QUELLORA__ = fakeBridge(() => new Promise((resolve) => answers.push(resolve)));
      const app = new AppState();
      const idle = snapshot({ media: [media('a'), media('b'), media('c')] });
      idle.runtime = { ...idle.runtime, status_title: 'Ready' };
      app.snapshot = idle;
      const stale = app.reloadSnapshot();
      await vi.waitFor(() => expect(answers).toHaveLength(1));
      for (const id of ['a', 'b', 'c']) {
        app.router.handleWorkerMessage({ type: 'job_started', data: { job_id: `job-${id}` } });
        app.router.handleWorkerMessage({ type: 'job_failed', data: { job_id: `job-${id}`, error_message: 'unreadable' } });
        expect(app.runtime.status_title).toBe('Processing');
      }
      expect(app.jobEndUnseen).toBe(true);
      answers[0](structuredClone(idle));
      await stale;
      expect([app.runtime.status_title, app.jobEndUnseen]).toEqual(['Ready', true]);
      // The snapshot that shows the ends has asked already, without waiting for the debounce.
      expect(answers).toHaveLength(2);
      const ended = snapshot({
        media: idle.media,
        jobs: ['c', 'b', 'a'].map((id) => job(`job-${id}`, id, { status: 'failed', error: 'unreadable' })),
      });
      const detail = '0 of 3 written; 3 could not be processed, the first: a.jpg: unreadable';
      ended.runtime = { ...ended.runtime, status_title: 'Could not finish', status_detail: detail };
      answers[1](ended);
      await vi.waitFor(() => expect(app.jobEndUnseen).toBe(false));
      expect(app.runtime.status_detail).toBe(detail);
      app.destroy();
    });

    it('the end of the last job the list holds waits while the page heard of a change the list does not show', async () => {
      const running = snapshot({ media: [media('a'), media('b')], jobs: [job('j0', 'a', { status: 'running' })] });
      running.runtime = { ...running.runtime, active_job_id: 'j0', status_title: 'Processing', run: { ...running.runtime.run, ended: false } };
      let native = running;
      const { bridge, emit } = slowReloadBridge(() => native, 30);
      window.__QUELLORA__ = bridge;
      const app = new AppState();
      await app.start();
      // Natively, b was queued behind a, and a failed: b runs.
      native = snapshot({
        media: running.media,
        jobs: [job('j1', 'b', { status: 'running' }), job('j0', 'a', { status: 'failed', error: 'unreadable' })],
      });
      native.runtime = { ...running.runtime, active_job_id: 'j1', run: { ...running.runtime.run, failed: 1, last_job_id: 'j0' } };
      emit('state-changed', null);
      emit('worker-message', { type: 'job_failed', data: { job_id: 'j0', error_message: 'unreadable' } });
      expect([app.runtime.status_title, app.jobEndUnseen]).toEqual(['Processing', true]);
      await vi.waitFor(() => expect(app.jobEndUnseen).toBe(false));
      expect(app.runtime).toMatchObject({ active_job_id: 'j1', status_title: 'Processing' });
      app.destroy();
    });

    it('keeps an FFmpeg chosen in the notice while an earlier reload was on its way', async () => {
      const answers: Array<(value: unknown) => void> = [];
      window.__QUELLORA__ = fakeBridge((command) =>
        command === 'get_snapshot' ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve(null),
      );
      const app = new AppState();
      const notice = new FfmpegNoticeControl(app);
      const stale = app.reloadSnapshot();
      await vi.waitFor(() => expect(answers).toHaveLength(1));
      notice.open('export', []);
      await notice.useChosen('/opt/ff/ffmpeg');
      answers[0](snapshot());
      await stale;
      expect(app.settings.external_ffmpeg_path).toBe('/opt/ff/ffmpeg');
    });

    it('does nothing outside the desktop shell', async () => {
      const app = new AppState();
      const before = app.snapshot;
      await app.reloadSnapshot();
      expect(app.snapshot).toBe(before);
    });
  });

  describe('refresh debounce', () => {
    beforeEach(() => vi.useFakeTimers());

    it('runs one reload 80 ms after the last request', () => {
      const b = fakeBridge(async () => snapshot());
      window.__QUELLORA__ = b;
      const app = new AppState();
      for (let i = 0; i < 10; i += 1) {
        app.scheduleRefresh();
        vi.advanceTimersByTime(10);
      }
      vi.advanceTimersByTime(69);
      expect(b.invoke).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(b.invoke).toHaveBeenCalledTimes(1);
      expect(b.invoke).toHaveBeenCalledWith('get_snapshot', {});
      app.destroy();
    });
  });

  it('reports a refused drop under its own title and stays on the current pane', async () => {
    window.__QUELLORA__ = fakeBridge(async (command) =>
      command === 'add_media' ? Promise.reject('Wait for the queue to finish') : null,
    );
    const app = new AppState();
    app.activePane = 'enhance';
    await app.addDroppedFiles(['/a.jpg']);
    expect(app.messageDialog).toEqual({ title: 'Could not add dropped files', message: 'Wait for the queue to finish', kind: 'message' });
    expect(app.activePane).toBe('enhance');
  });

  it('adding a folder proposes its results folder and switches to batch', async () => {
    const b = fakeBridge(async (command) => (command === 'scan_media_folder' ? ['/f/a.jpg'] : command === 'get_snapshot' ? snapshot() : null));
    vi.mocked(b.dialog.open).mockResolvedValue('/f');
    window.__QUELLORA__ = b;
    const app = new AppState();
    await app.addFolder();
    const saved = vi.mocked(b.invoke).mock.calls.find(([c]) => c === 'save_settings')?.[1] as { settings: { batch_mode: boolean; output_directory: string } };
    expect(saved.settings).toMatchObject({ batch_mode: true, output_directory: '/f/Quellora Results' });
    expect(vi.mocked(b.invoke).mock.calls.map(([c]) => c)).toEqual(['scan_media_folder', 'add_media', 'save_settings', 'get_snapshot']);
    expect(app.activePane).toBe('preview');
  });

  // A start waiting for the chooser must not go before the folder's settings are saved; whatever
  // step fails, the hold ends and waiting work is told once.
  it.each([
    ['picked', null, ['scan_media_folder', 'add_media', 'save_settings', 'get_snapshot']],
    ['a refused scan', 'scan_media_folder', ['scan_media_folder']],
    ['a refused save', 'save_settings', ['scan_media_folder', 'add_media', 'save_settings']],
  ])('adding a folder holds the chooser open until all of it is applied: %s', async (_, refused, sent) => {
    const heldDuring: string[] = [];
    const b = fakeBridge(async (command) => {
      if (nativeChooserOpen()) heldDuring.push(command);
      if (command === refused) throw `${command} refused`;
      return command === 'scan_media_folder' ? ['/f/a.jpg'] : command === 'get_snapshot' ? snapshot() : null;
    });
    vi.mocked(b.dialog.open).mockResolvedValue('/f');
    window.__QUELLORA__ = b;
    const closed = vi.fn();
    const stop = onNativeChoosersClosed(closed);
    try {
      const app = new AppState();
      await app.addFolder();
      expect(heldDuring).toEqual(sent);
      expect(closed).not.toHaveBeenCalled();
      await vi.waitFor(() => expect(closed).toHaveBeenCalledOnce());
      expect(nativeChooserOpen()).toBe(false);
      expect(app.messageDialog.title).toBe(refused ? 'Could not add the folder' : '');
    } finally {
      stop();
    }
  });

  it('adding media holds the chooser open until the task the added files need is saved', async () => {
    const heldDuring: string[] = [];
    const b = fakeBridge(async (command) => {
      if (nativeChooserOpen()) heldDuring.push(command);
      return command === 'get_snapshot' ? snapshot() : null;
    });
    vi.mocked(b.dialog.open).mockResolvedValue(['/m/clip.mkv']);
    window.__QUELLORA__ = b;
    const closed = vi.fn();
    const stop = onNativeChoosersClosed(closed);
    try {
      const app = new AppState();
      app.extensions.syncTaskToMedia = () => app.updateSettings({ task: 'video' });
      await app.addFiles(false);
      expect(heldDuring).toEqual(['add_media', 'get_snapshot', 'save_settings']);
      await vi.waitFor(() => expect(closed).toHaveBeenCalledOnce());
    } finally {
      stop();
    }
  });

  it('a folder step that never answers holds the chooser only for a bounded time after the pick', async () => {
    vi.useFakeTimers();
    const b = fakeBridge((command) =>
      command === 'scan_media_folder' ? Promise.resolve(['/f/a.jpg']) : command === 'add_media' ? new Promise(() => {}) : Promise.resolve(null),
    );
    let answer: (path: string) => void = () => {};
    vi.mocked(b.dialog.open).mockReturnValue(new Promise((resolve) => (answer = resolve)));
    window.__QUELLORA__ = b;
    const closed = vi.fn();
    const stop = onNativeChoosersClosed(closed);
    try {
      void new AppState().addFolder();
      // The user may take as long as they like.
      await vi.advanceTimersByTimeAsync(CHOOSER_WORK_LIMIT_MS * 2);
      expect(nativeChooserOpen()).toBe(true);
      answer('/f');
      await vi.advanceTimersByTimeAsync(CHOOSER_WORK_LIMIT_MS - 1);
      expect(b.invoke).toHaveBeenCalledWith('add_media', { paths: ['/f/a.jpg'], replace: false });
      expect(closed).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(nativeChooserOpen()).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(closed).toHaveBeenCalledOnce();
    } finally {
      stop();
    }
  });
});
