// Touch on the remote screen as a mouse: a tap clicks, a held finger right-clicks, a finger
// that moves drags with the left button, two fingers scroll.

export interface Point {
  x: number;
  y: number;
}

export type TouchAction =
  | { kind: 'move'; at: Point }
  | { kind: 'button'; button: 0 | 2; down: boolean; at: Point }
  | { kind: 'scroll'; deltaY: number };

type Phase = 'idle' | 'pending' | 'drag' | 'scroll' | 'done';

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function centre(points: Point[]): Point {
  const n = points.length || 1;
  return { x: points.reduce((s, p) => s + p.x, 0) / n, y: points.reduce((s, p) => s + p.y, 0) / n };
}

export class TouchMapper {
  private phase: Phase = 'idle';
  private origin: Point = { x: 0, y: 0 };
  /** Where a drag is now: its button goes up there, not back where it started. */
  private last: Point = { x: 0, y: 0 };
  private lastY = 0;
  private timer: unknown = null;

  /** `slop`: pixels a finger may wander and still tap; `longPressMs`: the hold of a right-click. */
  constructor(
    private readonly emit: (action: TouchAction) => void,
    private readonly longPressMs = 600,
    private readonly slop = 10,
    private readonly timers: Timers = realTimers,
  ) {}

  /** The touches on the screen after a touchstart. */
  start(points: Point[]): void {
    if (points.length >= 2) {
      this.cancelPending();
      this.phase = 'scroll';
      this.lastY = centre(points).y;
      return;
    }
    if (this.phase !== 'idle' || !points.length) return;
    this.origin = this.last = points[0];
    this.phase = 'pending';
    this.emit({ kind: 'move', at: this.origin });
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (this.phase !== 'pending') return;
      this.phase = 'done';
      this.emit({ kind: 'button', button: 2, down: true, at: this.origin });
      this.emit({ kind: 'button', button: 2, down: false, at: this.origin });
    }, this.longPressMs);
  }

  /** The touches after a touchmove. */
  move(points: Point[]): void {
    if (!points.length) return;
    if (this.phase === 'scroll') {
      const y = centre(points).y;
      // Fingers going up move the page up: the content scrolls down.
      this.emit({ kind: 'scroll', deltaY: this.lastY - y });
      this.lastY = y;
      return;
    }
    const at = points[0];
    if (this.phase === 'pending') {
      if (Math.hypot(at.x - this.origin.x, at.y - this.origin.y) <= this.slop) return;
      this.clearTimer();
      this.phase = 'drag';
      this.emit({ kind: 'button', button: 0, down: true, at: this.origin });
    }
    if (this.phase === 'drag') {
      this.last = at;
      this.emit({ kind: 'move', at });
    }
  }

  /** The touches left after a touchend or touchcancel. */
  end(remaining: Point[]): void {
    if (this.phase === 'pending') {
      this.clearTimer();
      this.emit({ kind: 'button', button: 0, down: true, at: this.origin });
      this.emit({ kind: 'button', button: 0, down: false, at: this.origin });
      this.phase = 'done';
    } else if (this.phase === 'drag') {
      this.emit({ kind: 'button', button: 0, down: false, at: this.last });
      this.phase = 'done';
    }
    if (!remaining.length) this.phase = 'idle';
  }

  private cancelPending(): void {
    this.clearTimer();
    if (this.phase === 'drag') this.emit({ kind: 'button', button: 0, down: false, at: this.last });
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
