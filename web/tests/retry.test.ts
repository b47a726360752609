import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RetryPlan } from '../src/lib/retry';

describe('retry plan', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A server that refuses every try: when the tries go out over a minute.
  function triesOverAMinute(plan: RetryPlan, bringForwardEveryMs = 0): number[] {
    const at: number[] = [];
    const start = Date.now();
    const attempt = () => {
      at.push(Date.now() - start);
      plan.tried();
      plan.schedule(attempt);
    };
    attempt();
    for (let t = 0; t < 60000; t += 250) {
      if (bringForwardEveryMs && t % bringForwardEveryMs === 0) plan.soon();
      vi.advanceTimersByTime(250);
    }
    return at;
  }

  it('spaces the tries out and lets the wait grow', () => {
    const at = triesOverAMinute(new RetryPlan([3000, 5000, 10000], 3000));
    expect(at.slice(0, 4)).toEqual([0, 3000, 8000, 18000]);
    expect(at.length).toBe(8); // then every 10 s: 28, 38, 48, 58 s
  });

  it('never tries sooner than the gap, however often it is brought forward', () => {
    const at = triesOverAMinute(new RetryPlan([3000, 5000, 10000], 3000), 250);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(3000);
    expect(at.length).toBeLessThanOrEqual(21);
  });

  it('brings a waiting try forward to the end of the gap, and starts short again after a success', () => {
    const plan = new RetryPlan([3000, 5000, 10000], 3000);
    const run = vi.fn();
    plan.tried();
    plan.schedule(run);
    plan.schedule(run);
    expect(plan.schedule(run)).toBe(10000);
    vi.advanceTimersByTime(1000);
    plan.soon();
    vi.advanceTimersByTime(1999);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    expect(plan.pending).toBe(false);
    plan.succeeded();
    expect(plan.schedule(run)).toBe(3000);
    plan.cancel();
    vi.advanceTimersByTime(60000);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('runs a waiting try at once when told the cause is gone, and only that one', () => {
    const plan = new RetryPlan([3000, 5000], 3000);
    const run = vi.fn();
    plan.tried();
    plan.schedule(run);
    vi.advanceTimersByTime(600);
    plan.soon(0);
    vi.advanceTimersByTime(0);
    expect(run).toHaveBeenCalledTimes(1);
    // The next refusal waits its turn again.
    plan.tried();
    expect(plan.schedule(run)).toBe(5000);
    vi.advanceTimersByTime(4999);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it('does nothing when brought forward with no try waiting', () => {
    const plan = new RetryPlan();
    plan.soon();
    expect(plan.pending).toBe(false);
  });
});
