// When the console asks for its picture again after the server refused it or the connection
// broke: spaced out and growing, so a server that cannot serve (a capture device away) is not
// asked in a loop, and brought forward when the server says the capture is back.

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
  now(): number;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export class RetryPlan {
  private failures = 0;
  private lastTry = Number.NEGATIVE_INFINITY;
  private timer: unknown = null;
  private action: (() => void) | null = null;

  /**
   * `delays`: the wait after the first, second, … failure in a row (the last one repeats).
   * `minGapMs`: no try starts sooner than this after the one before, also when brought forward.
   */
  constructor(
    private readonly delays: readonly number[] = [3000, 5000, 10000, 15000],
    private readonly minGapMs = 3000,
    private readonly timers: Timers = realTimers,
  ) {}

  /** A try starts now. */
  tried(): void {
    this.lastTry = this.timers.now();
  }

  /** The try worked: the next failure waits the shortest time again. */
  succeeded(): void {
    this.failures = 0;
  }

  get pending(): boolean {
    return this.action !== null;
  }

  /** After a failure: `action` runs once, later; the wait in milliseconds. */
  schedule(action: () => void): number {
    const delay = this.delays[Math.min(this.failures, this.delays.length - 1)];
    this.failures++;
    this.arm(action, Math.max(delay, this.earliest()));
    return delay;
  }

  /**
   * The reason to wait is gone: a waiting try runs as soon as the spacing lets it. `gapMs`
   * replaces the plan's spacing for this try: 0 where the server has said the cause is gone
   * (the spacing is for tries that only guess).
   */
  soon(gapMs = this.minGapMs): void {
    if (this.action) this.arm(this.action, this.earliest(gapMs));
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.action = null;
  }

  private earliest(gapMs = this.minGapMs): number {
    return Math.max(0, this.lastTry + gapMs - this.timers.now());
  }

  private arm(action: () => void, ms: number): void {
    this.cancel();
    this.action = action;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.action = null;
      action();
    }, ms);
  }
}
