// The preview pane's request for a video comparison: one current request at a time, identified by
// a random request id, with its progress, cancellation, load error and the one forced-compatible
// retry per comparison key. Late answers and events of older requests are ignored.
import { api, errorText, isDesktopShell, type Unsubscribe } from '../api';
import type { JsonValue } from '../types';
import {
  cancelledText,
  matchingProgress,
  preparationErrorText,
  type ComparisonProgress,
} from './videoPlayback';

export interface PreparedSources {
  playback_note: string;
  original_url: string;
  enhanced_url: string;
}

export class VideoComparisonRequest {
  key = $state('');
  requestId = $state('');
  preparing = $state(false);
  elapsed = $state(0);
  progress = $state<ComparisonProgress | null>(null);
  sources = $state<PreparedSources | null>(null);
  loadError = $state('');

  private compatibilityRetried = false;
  private startedAt = 0;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private listening: Promise<Unsubscribe> | null = null;
  private disposed = false;

  /** `selectedId` answers the id of the item the pane shows now. */
  constructor(private readonly selectedId: () => string | null) {}

  /** Starts the comparison of `key` when it is not the current one. */
  update(key: string): void {
    if (key !== this.key) void this.start(key, false);
  }

  async start(key: string, forceCompatible: boolean): Promise<void> {
    this.dropCurrent();
    this.key = key;
    this.sources = null;
    this.loadError = '';
    this.progress = null;
    this.setPreparing(false);
    if (!forceCompatible) this.compatibilityRetried = false;
    const mediaId = this.selectedId();
    if (!key || !isDesktopShell() || !mediaId) return;

    const requestId = crypto.randomUUID();
    this.requestId = requestId;
    this.startedAt = Date.now();
    this.elapsed = 0;
    this.setPreparing(true);
    await this.listen();
    try {
      const sources = await api.prepareVideoComparison(mediaId, requestId, forceCompatible);
      if (this.disposed || this.requestId !== requestId || this.selectedId() !== mediaId) return;
      // Nothing to play without the source's address; the still preview stays.
      if (sources.original_url) this.sources = sources;
    } catch (error) {
      if (this.disposed || this.requestId !== requestId) return;
      this.loadError = preparationErrorText(key, errorText(error));
    } finally {
      if (this.requestId === requestId) this.setPreparing(false);
    }
  }

  /** "Cancel preview". */
  cancel(): void {
    if (!this.requestId) return;
    this.dropCurrent();
    this.setPreparing(false);
    this.loadError = cancelledText(this.key);
  }

  /** "Retry comparison": the current key again, not forced. */
  retry(): void {
    void this.start(this.key, false);
  }

  /** The player could not decode a file: one forced-compatible attempt per key. */
  compatibilityNeeded(): void {
    if (this.compatibilityRetried || !this.key || !isDesktopShell()) return;
    this.compatibilityRetried = true;
    void this.start(this.key, true);
  }

  dispose(): void {
    this.disposed = true;
    this.dropCurrent();
    this.setPreparing(false);
    void this.listening?.then((stop) => stop());
    this.listening = null;
  }

  private dropCurrent(): void {
    const old = this.requestId;
    if (!old) return;
    this.requestId = '';
    api.cancelVideoComparison(old).catch(() => {});
  }

  private listen(): Promise<Unsubscribe> {
    this.listening ??= api.listenVideoComparisonProgress((payload: JsonValue) => {
      if (!this.preparing) return;
      const progress = matchingProgress(payload, this.requestId, this.selectedId() ?? '');
      if (progress) this.progress = progress;
    });
    return this.listening;
  }

  private setPreparing(on: boolean): void {
    this.preparing = on;
    if (on && !this.ticker) {
      this.ticker = setInterval(() => {
        if (this.preparing) this.elapsed = Math.floor((Date.now() - this.startedAt) / 1000);
      }, 1000);
    } else if (!on && this.ticker) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
  }
}
