import { ABSOLUTE_MAX } from './hidProtocol';

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where a picture of `natural` size is drawn inside `box` with object-fit: contain. */
export function containedRect(box: Rect, natural: { width: number; height: number }): Rect {
  if (natural.width <= 0 || natural.height <= 0 || box.width <= 0 || box.height <= 0) return box;
  const scale = Math.min(box.width / natural.width, box.height / natural.height);
  const width = natural.width * scale;
  const height = natural.height * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

/** A client point on the drawn picture → the absolute pointer range 0..32767, clamped to the
 * picture's edges so a pointer in the letterbox still reaches the screen's border. */
export function toAbsolute(clientX: number, clientY: number, picture: Rect): { x: number; y: number } {
  const fx = picture.width > 1 ? (clientX - picture.left) / (picture.width - 1) : 0;
  const fy = picture.height > 1 ? (clientY - picture.top) / (picture.height - 1) : 0;
  const scale = (f: number) => Math.round(Math.min(1, Math.max(0, f)) * ABSOLUTE_MAX);
  return { x: scale(fx), y: scale(fy) };
}

/** Wheel events → notches, at most one per event: a mouse wheel's click (50 to 120 pixels,
 * by browser) is one notch, a touchpad's small deltas add up to one. */
export class WheelAccumulator {
  private rest = 0;

  /** The notch of one WheelEvent: 1 up, -1 down, 0 none yet. */
  push(deltaY: number, deltaMode: number): number {
    const pixels = deltaMode === 0 ? deltaY : deltaY * 50;
    if (Math.sign(pixels) !== Math.sign(this.rest)) this.rest = 0;
    this.rest += pixels;
    if (Math.abs(this.rest) < 50) return 0;
    const notch = this.rest > 0 ? -1 : 1;
    this.rest = 0;
    return notch;
  }
}
