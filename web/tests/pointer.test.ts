import { describe, expect, it } from 'vitest';
import { containedRect, toAbsolute, WheelAccumulator } from '../src/lib/pointer';

describe('pointer scaling to the absolute range', () => {
  const box = { left: 100, top: 50, width: 1000, height: 1000 };
  // 1920x1080 in a square box: letterboxed, drawn 1000x562.5 from y = 268.75.
  const picture = containedRect(box, { width: 1920, height: 1080 });

  it('finds the drawn picture inside a letterboxed element', () => {
    const near = (r: object, want: Record<string, number>) =>
      Object.entries(want).forEach(([k, v]) => expect((r as Record<string, number>)[k]).toBeCloseTo(v, 9));
    near(picture, { left: 100, top: 268.75, width: 1000, height: 562.5 });
    near(containedRect(box, { width: 500, height: 1000 }), { left: 350, top: 50, width: 500, height: 1000 });
  });

  it.each([
    ['top left corner', 100, 268.75, 0, 0],
    ['bottom right corner', 1099, 830.25, 32767, 32767],
    ['centre', 599.5, 549.5, 16384, 16384],
    ['above the picture, in the letterbox', 600, 60, 16400, 0],
    ['left of the element', 0, 500, 0, 13495],
    ['past the bottom right', 5000, 5000, 32767, 32767],
  ])('%s', (_name, x, y, ax, ay) => {
    expect(toAbsolute(x, y, picture)).toEqual({ x: ax, y: ay });
  });

  it('maps a picture shown 1:1 pixel for pixel', () => {
    const native = containedRect({ left: 0, top: 0, width: 1920, height: 1080 }, { width: 1920, height: 1080 });
    expect(toAbsolute(0, 0, native)).toEqual({ x: 0, y: 0 });
    expect(toAbsolute(1919, 1079, native)).toEqual({ x: 32767, y: 32767 });
    expect(toAbsolute(960, 540, native).x).toBe(Math.round((960 / 1919) * 32767));
  });

  it('keeps a picture of unknown size to the element', () => {
    expect(containedRect(box, { width: 0, height: 0 })).toEqual(box);
  });
});

describe('wheel notches', () => {
  it('turns one mouse wheel click into one notch, whatever its pixel size', () => {
    const w = new WheelAccumulator();
    expect([w.push(100, 0), w.push(-120, 0), w.push(53, 0), w.push(-3, 1)]).toEqual([-1, 1, -1, 1]);
  });

  it('adds small touchpad deltas up, and drops them when the direction turns', () => {
    const w = new WheelAccumulator();
    expect([w.push(20, 0), w.push(20, 0), w.push(20, 0)]).toEqual([0, 0, -1]);
    expect([w.push(40, 0), w.push(-40, 0), w.push(-40, 0)]).toEqual([0, 0, 1]);
  });
});
