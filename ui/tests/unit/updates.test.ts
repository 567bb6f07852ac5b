import { afterEach, describe, expect, it, vi } from 'vitest';
import type { QuelloraBridge } from '../../src/lib/api';
import type { UpdateStatus } from '../../src/lib/types';
import { advanceUpdate, startUpdates, updateStore } from '../../src/lib/updates/updateStore.svelte';
import {
  EMPTY_UPDATE_STATUS,
  afterFailedAction,
  dialogAction,
  downloadPercent,
  noticeOfferLine,
  noticeVisible,
} from '../../src/lib/updates/updateView';

const status = (change: Partial<UpdateStatus>): UpdateStatus => ({ ...EMPTY_UPDATE_STATUS, ...change });

function bridge(answers: Record<string, unknown>): QuelloraBridge {
  return {
    invoke: vi.fn(async (command: string) => {
      const answer = answers[command];
      if (answer && typeof answer === 'object' && 'error' in answer) throw (answer as { error: string }).error;
      return typeof answer === 'function' ? answer() : (answer ?? null);
    }),
    listen: vi.fn(async () => () => {}),
    dialog: { open: vi.fn(async () => null), save: vi.fn(async () => null) },
    path: { join: (...parts: string[]) => parts.join('/') },
    convertFileSrc: (path: string) => path,
  };
}
const commands = (b: QuelloraBridge) => vi.mocked(b.invoke).mock.calls.map((call) => call[0]);

describe('update notice', () => {
  it('is shown by stage and dismissed version', () => {
    const stages = ['idle', 'checking', 'current', 'error', 'available', 'downloading', 'downloaded', 'installing'];
    const shown = (stage: string, dismissed: string | null, store = false) =>
      noticeVisible(status({ stage, version: '0.4.0', managed_by_store: store }), dismissed);
    expect(stages.filter((stage) => shown(stage, null))).toEqual(['available', 'downloading', 'downloaded', 'installing']);
    // "Later" hides only the offer of that version; once the update moves on it shows again.
    expect(stages.filter((stage) => shown(stage, '0.4.0'))).toEqual(['downloading', 'downloaded', 'installing']);
    expect(shown('available', '0.3.9')).toBe(true);
    expect(stages.filter((stage) => shown(stage, null, true))).toEqual([]);
  });

  it('computes percent and the offer line', () => {
    expect(downloadPercent(status({ size: 0, downloaded: 5 }))).toBe(0);
    expect(downloadPercent(status({ size: 200, downloaded: 101 }))).toBe(51);
    expect(downloadPercent(status({ size: 100, downloaded: 150 }))).toBe(100);
    expect(noticeOfferLine(status({ size: 0 }))).toBe('Settings, recipes and models are kept.');
    expect(noticeOfferLine(status({ size: 150 * 1024 * 1024 + 1 }))).toBe('150 MB · Settings, recipes and models are kept.');
  });
});

describe('update dialog rules', () => {
  it('rolls back running stages after a failure and picks one action', () => {
    expect(afterFailedAction(status({ stage: 'installing' })).stage).toBe('downloaded');
    expect(afterFailedAction(status({ stage: 'checking' })).stage).toBe('idle');
    expect(afterFailedAction(status({ stage: 'available' })).stage).toBe('available');
    expect(dialogAction(status({ stage: 'downloading', managed_by_store: true }))).toBe('store');
    expect(
      ['downloading', 'downloaded', 'available', 'error', 'current'].map((stage) => dialogAction(status({ stage }))),
    ).toEqual(['cancel-download', 'downloaded', 'download', 'check', 'check']);
  });
});

describe('update store', () => {
  afterEach(() => {
    delete window.__QUELLORA__;
    updateStore.updateState = { ...EMPTY_UPDATE_STATUS };
    updateStore.updateError = '';
  });

  it('checks at start-up only when configured, not store-managed and idle', async () => {
    const cases: Array<[Partial<UpdateStatus>, boolean]> = [
      [{ configured: true, stage: 'idle', channel: 'stable' }, true],
      [{ configured: false, stage: 'idle' }, false],
      [{ configured: true, stage: 'idle', managed_by_store: true }, false],
      [{ configured: true, stage: 'available' }, false],
    ];
    for (const [answer, checks] of cases) {
      const checked = status({ configured: true, channel: 'stable', stage: 'current' });
      const b = bridge({ update_status: status(answer), check_update: checked });
      window.__QUELLORA__ = b;
      await startUpdates();
      await vi.waitFor(() => expect(commands(b)).toContain('update_status'));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(commands(b).includes('check_update')).toBe(checks);
      if (checks) {
        expect(b.invoke).toHaveBeenCalledWith('check_update', { channel: 'stable' });
        expect(updateStore.updateState).toEqual(checked);
      }
    }
  });

  it('downloads, then installs only when nothing is processing', async () => {
    const downloaded = status({ stage: 'downloaded', version: '0.4.0' });
    for (const [processing, installs] of [
      [false, true],
      [true, false],
    ] as const) {
      const b = bridge({ download_update: null, update_status: downloaded, install_update: null });
      window.__QUELLORA__ = b;
      updateStore.updateState = status({ stage: 'available', version: '0.4.0' });
      await advanceUpdate(processing);
      expect(commands(b)).toEqual(installs ? ['download_update', 'update_status', 'install_update'] : ['download_update', 'update_status']);
    }
  });

  it('keeps the error text and refreshes the status after a failure', async () => {
    const b = bridge({ install_update: { error: 'Finish processing, cancellation and model downloads before installing' }, update_status: status({ stage: 'downloaded', version: '1' }) });
    window.__QUELLORA__ = b;
    updateStore.updateState = status({ stage: 'downloaded', version: '1', settings_recovery: false });
    await advanceUpdate(false);
    expect(updateStore.updateError).toBe('Finish processing, cancellation and model downloads before installing');
    expect(commands(b)).toEqual(['install_update', 'update_status']);
    // Settings waiting for recovery hold the installation back.
    const held = bridge({});
    window.__QUELLORA__ = held;
    updateStore.updateState = status({ stage: 'downloaded', settings_recovery: true });
    await advanceUpdate(false);
    expect(commands(held)).toEqual([]);
  });
});
