// When the page fetches the native snapshot again. Requests are debounced (one reload 80 ms after
// the last one), but a steady stream of them cannot postpone a reload for longer than
// REFRESH_MAX_WAIT_MS; and reloads never overlap: while one is in flight, further requests share
// one reload that starts as soon as it has answered, so a burst of events costs at most two.
// A reload of a large library is not cheap: a debounced one also waits RELOAD_SPACING times as
// long as the previous reload took (at most REFRESH_MAX_SPACING_MS), so reloads take at most
// about a fifth of the page's time however large the library and however busy the machine.
// A reload whose answer is older than an event applied meanwhile (a job's end, say) is followed at
// once by another, without spacing: until then the page shows what the merge kept of the event.

export const REFRESH_DEBOUNCE_MS = 80;
export const REFRESH_MAX_WAIT_MS = 500;
export const RELOAD_SPACING = 4;
export const REFRESH_MAX_SPACING_MS = 4000;

export class RefreshScheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** When the oldest request not yet served by a started reload was made. */
  private firstWaitingAt: number | null = null;
  private inFlight: Promise<void> | null = null;
  private queued: Promise<void> | null = null;
  /** The earliest moment for a debounced reload, from the previous reload's duration. */
  private spacedUntil = -Infinity;
  /** An event was applied after the reload in flight asked: the next reload follows it at once. */
  private followAtOnce = false;

  constructor(
    private readonly reload: () => Promise<void>,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** A debounced request: served by a reload 80 ms after the last request, or sooner in a steady stream. */
  schedule(): void {
    this.firstWaitingAt ??= this.now();
    this.arm();
  }

  private arm(): void {
    const now = this.now();
    const due = Math.max(
      Math.min(now + REFRESH_DEBOUNCE_MS, (this.firstWaitingAt ?? now) + REFRESH_MAX_WAIT_MS),
      this.spacedUntil,
    );
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      // Due while a reload runs: armed again, with its spacing, once that one has answered.
      if (this.inFlight === null) void this.run();
    }, Math.max(0, due - now));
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
      // It also serves the debounced requests made meanwhile.
      this.cancel();
      return this.start();
    });
    return this.queued;
  }

  /** An event newer than the reload in flight was applied; without one in flight, nothing to do. */
  newerEventApplied(): void {
    if (this.inFlight !== null) this.followAtOnce = true;
  }

  /** Forgets a debounced request; a reload already started still finishes. */
  cancel(): void {
    this.cancelTimer();
    this.firstWaitingAt = null;
  }

  private start(): Promise<void> {
    const began = this.now();
    this.followAtOnce = false;
    const running: Promise<void> = this.reload()
      .catch(() => {})
      .finally(() => {
        const ended = this.now();
        this.spacedUntil = ended + Math.min(REFRESH_MAX_SPACING_MS, RELOAD_SPACING * (ended - began));
        if (this.inFlight === running) this.inFlight = null;
        // A queued reload starts right after this one anyway.
        if (this.queued !== null) return;
        if (this.followAtOnce) void this.run();
        else if (this.firstWaitingAt !== null) this.arm();
      });
    this.inFlight = running;
    return running;
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

/**
 * Resolves in a later task of the page, so work split at this point lets input, timers and other
 * answers in between. A message, not a timer: a paused page clock (in tests) does not hold it.
 */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
