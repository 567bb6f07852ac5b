// What the update notice and the "Software Update" dialog show for a status: pure functions of
// the status and the page's own flags.
import type { UpdateStatus } from '../types';

export const EMPTY_UPDATE_STATUS: UpdateStatus = {
  configured: false,
  managed_by_store: false,
  channel: 'beta',
  target: '',
  stage: 'idle',
  version: '',
  notes: '',
  size: 0,
  downloaded: 0,
  message: '',
  settings_recovery: false,
};

export type UpdateStage = 'idle' | 'checking' | 'available' | 'downloading' | 'downloaded' | 'installing';
const PAGE_STAGES = new Set<string>(['idle', 'checking', 'available', 'downloading', 'downloaded', 'installing']);

/** The stage as the page tells them apart; any other word (such as "error") counts as idle. */
export function pageStage(status: UpdateStatus): UpdateStage {
  return PAGE_STAGES.has(status.stage) ? (status.stage as UpdateStage) : 'idle';
}

/** Whether the toast is shown for this status, given the version the user dismissed with "Later". */
export function noticeVisible(status: UpdateStatus, dismissed: string | null): boolean {
  if (status.managed_by_store) return false;
  const stage = pageStage(status);
  if (stage === 'available') return status.version !== dismissed;
  return stage === 'downloading' || stage === 'downloaded' || stage === 'installing';
}

/** Download progress in whole percent, 0 while the size is unknown. */
export function downloadPercent(status: UpdateStatus): number {
  if (status.size === 0) return 0;
  return Math.min(100, Math.round((status.downloaded / status.size) * 100));
}

export function mebibytes(bytes: number, decimals: number): string {
  return (bytes / (1024 * 1024)).toFixed(decimals);
}

/** The toast's line under an offered update. */
export function noticeOfferLine(status: UpdateStatus): string {
  const size = status.size > 0 ? `${mebibytes(status.size, 0)} MB · ` : '';
  return `${size}Settings, recipes and models are kept.`;
}

/** The dialog's size text: one decimal, empty while the size is unknown. */
export function dialogSizeText(status: UpdateStatus): string {
  return status.size > 0 ? `${mebibytes(status.size, 1)} MB` : '';
}

/** The dialog's local correction after a failed action, until the next status arrives. */
export function afterFailedAction(status: UpdateStatus): UpdateStatus {
  if (status.stage === 'installing') return { ...status, stage: 'downloaded' };
  if (status.stage === 'checking') return { ...status, stage: 'idle' };
  return status;
}

/** The dialog is working while its own action runs or the native side reports a running step. */
export function dialogWorking(status: UpdateStatus, busy: boolean): boolean {
  return busy || status.stage === 'checking' || status.stage === 'downloading' || status.stage === 'installing';
}

export type DialogAction = 'store' | 'cancel-download' | 'downloaded' | 'download' | 'check';

/** The dialog's one action beside "Close": the first rule that applies. */
export function dialogAction(status: UpdateStatus): DialogAction {
  if (status.managed_by_store) return 'store';
  if (status.stage === 'downloading') return 'cancel-download';
  if (status.stage === 'downloaded') return 'downloaded';
  if (status.stage === 'available') return 'download';
  return 'check';
}
