// When the page fetches the native snapshot again. Requests are debounced (one reload 80 ms after
// the last one), but a steady stream of them cannot postpone a reload for longer than
// REFRESH_MAX_WAIT_MS; and reloads never overlap: while one is in flight, further requests share
// one reload that starts as soon as it has answered, so a burst of events costs at most two.

export const REFRESH_DEBOUNCE_MS = 80;
export const REFRESH_MAX_WAIT_MS = 500;

export class RefreshScheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** When the oldest request not yet served by a started reload was made. */
  private firstWaitingAt: number | null = null;
  private inFlight: Promise<void> | null = null;
  private queued: Promise<void> | null = null;

  constructor(
    private readonly reload: () => Promise<void>,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** A debounced request: served by a reload 80 ms after the last request, or sooner in a steady stream. */
  schedule(): void {
    const now = this.now();
    this.firstWaitingAt ??= now;
    const delay = Math.max(0, Math.min(REFRESH_DEBOUNCE_MS, this.firstWaitingAt + REFRESH_MAX_WAIT_MS - now));
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, delay);
  }

  /**
   * A reload now, or right after the one in flight (whose answer may predate the caller's change).
   * Resolves once a reload started after this call has been applied.
   */
  run(): Promise<void> {
    this.cancelTimer();
    this.firstWaitingAt = null;
    if (this.inFlight === null) return this.start();
    this.queued ??= this.inFlight.then(() => {
      this.queued = null;
      return this.start();
    });
    return this.queued;
  }

  /** Forgets a debounced request; a reload already started still finishes. */
  cancel(): void {
    this.cancelTimer();
    this.firstWaitingAt = null;
  }

  private start(): Promise<void> {
    const running: Promise<void> = this.reload()
      .catch(() => {})
      .finally(() => {
        if (this.inFlight === running) this.inFlight = null;
      });
    this.inFlight = running;
    return running;
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
