// The page's mirror of the native update state, shared by the update notice and the update dialog,
// with the start-up check and the one step that moves an offered update on.
import { api, errorText, isDesktopShell, type Unsubscribe } from '../api';
import type { UpdateStatus } from '../types';
import { EMPTY_UPDATE_STATUS, pageStage } from './updateView';

export const DISMISSED_VERSION_KEY = 'quellora.update.dismissed';

class UpdateStore {
  /** The last status seen. */
  updateState = $state<UpdateStatus>({ ...EMPTY_UPDATE_STATUS });
  /** The text of the last failed update action; empty when none. */
  updateError = $state('');
}

export const updateStore = new UpdateStore();

/** Takes a status the native side sent; anything that is not a status record leaves the last one. */
export function adopt(status: UpdateStatus | null | undefined): UpdateStatus {
  if (status && typeof status === 'object') updateStore.updateState = status;
  return updateStore.updateState;
}

export async function refreshUpdateStatus(): Promise<UpdateStatus> {
  return adopt(await api.updateStatus());
}

async function checkOnce(): Promise<void> {
  try {
    const status = await refreshUpdateStatus();
    if (status.configured && !status.managed_by_store && status.stage === 'idle') {
      adopt(await api.checkUpdate(status.channel));
    }
  } catch {
    // The start-up check stays silent; the dialog shows the state when the user opens it.
  }
}

/**
 * Mirrors pushed statuses and checks the channel once when updates are configured and idle. The
 * check is not awaited: a slow update server must not hold up the rest of the page's start-up.
 */
export async function startUpdates(): Promise<Unsubscribe> {
  if (!isDesktopShell()) return () => {};
  const unsubscribe = await api.listenForUpdates((status) => adopt(status));
  void checkOnce();
  return unsubscribe;
}

/** Downloads an offered update, and installs a downloaded one when nothing is processing. */
export async function advanceUpdate(processing: boolean): Promise<void> {
  updateStore.updateError = '';
  let status = updateStore.updateState;
  try {
    if (pageStage(status) === 'available') {
      await api.downloadUpdate();
      status = await refreshUpdateStatus();
    }
    if (pageStage(status) === 'downloaded' && !processing && !status.settings_recovery) {
      await api.installUpdate();
    }
  } catch (error) {
    updateStore.updateError = errorText(error);
    try {
      await refreshUpdateStatus();
    } catch {
      // The error above is what the user needs to see.
    }
  }
}

export function readDismissedVersion(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_VERSION_KEY);
  } catch {
    return null;
  }
}

export function writeDismissedVersion(version: string): void {
  try {
    window.localStorage.setItem(DISMISSED_VERSION_KEY, version);
  } catch {
    // Storage may be unavailable; the notice still hides for this session.
  }
}
