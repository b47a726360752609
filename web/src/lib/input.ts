import {
  buttonOfMouseEvent,
  mouseButtonMessage,
  mouseMoveAbsMessage,
  mouseMoveMessage,
  mouseScrollMessage,
} from './hidProtocol';
import { KeyboardState } from './keyboard';
import { usageOfCode } from './keys';
import { containedRect, toAbsolute, WheelAccumulator } from './pointer';

export type MouseMode = 'absolute' | 'relative';

/** Browser input events on the screen element → HID messages, through `send`. Moves are sent
 * at most once per `moveInterval` ms: the newest position, or the summed relative motion. */
export class InputController {
  readonly keyboard = new KeyboardState();
  mode: MouseMode = 'absolute';
  private wheel = new WheelAccumulator();
  private pendingAbs: { x: number; y: number } | null = null;
  private pendingRel = { dx: 0, dy: 0 };
  private moveTimer: ReturnType<typeof setTimeout> | null = null;
  private lastMove = 0;
  private buttons = new Set<number>();

  constructor(
    private readonly send: (message: Uint8Array) => void,
    private readonly pictureSize: () => { width: number; height: number } | null,
    private readonly moveInterval = 10,
  ) {}

  /** True when the event was taken (the page must not act on it). */
  keyDown(e: KeyboardEvent): boolean {
    const usage = usageOfCode(e.code);
    if (usage === null) return false;
    const message = this.keyboard.down(usage);
    if (message) this.send(message);
    return true;
  }

  keyUp(e: KeyboardEvent): boolean {
    const usage = usageOfCode(e.code);
    if (usage === null) return false;
    const message = this.keyboard.up(usage);
    if (message) this.send(message);
    return true;
  }

  /** Everything held goes up: the page lost focus and would never see the key-ups. */
  releaseAll(): void {
    for (const m of this.keyboard.releaseAll()) this.send(m);
    this.flushMove();
    for (const b of this.buttons) this.send(mouseButtonMessage(false, b));
    this.buttons.clear();
  }

  tap(usages: number[]): void {
    for (const m of this.keyboard.chord(usages)) this.send(m);
  }

  mouseMove(e: MouseEvent, element: Element): void {
    if (this.mode === 'relative') {
      this.pendingRel.dx += e.movementX;
      this.pendingRel.dy += e.movementY;
    } else {
      this.pendingAbs = this.absoluteOf(e, element);
    }
    this.scheduleMove();
  }

  mouseButton(e: MouseEvent, element: Element, down: boolean): void {
    const button = buttonOfMouseEvent(e.button);
    if (button === null || (!down && !this.buttons.has(button))) return;
    if (this.mode === 'absolute') this.pendingAbs = this.absoluteOf(e, element);
    // The pointer gets where the click is before the button goes down.
    this.flushMove();
    if (down) this.buttons.add(button);
    else this.buttons.delete(button);
    this.send(mouseButtonMessage(down, button));
  }

  wheelEvent(e: WheelEvent): void {
    const notch = this.wheel.push(e.deltaY, e.deltaMode);
    if (notch !== 0) this.send(mouseScrollMessage(notch));
  }

  private absoluteOf(e: MouseEvent, element: Element): { x: number; y: number } {
    const box = element.getBoundingClientRect();
    const natural = this.pictureSize() ?? { width: box.width, height: box.height };
    return toAbsolute(e.clientX, e.clientY, containedRect(box, natural));
  }

  private scheduleMove(): void {
    if (this.moveTimer) return;
    const wait = Math.max(0, this.lastMove + this.moveInterval - performance.now());
    this.moveTimer = setTimeout(() => this.flushMove(), wait);
  }

  private flushMove(): void {
    if (this.moveTimer) clearTimeout(this.moveTimer);
    this.moveTimer = null;
    this.lastMove = performance.now();
    if (this.pendingAbs) {
      this.send(mouseMoveAbsMessage(this.pendingAbs.x, this.pendingAbs.y));
      this.pendingAbs = null;
    }
    let { dx, dy } = this.pendingRel;
    this.pendingRel = { dx: 0, dy: 0 };
    // The relative report carries -127..127 a step: a long move goes as several.
    while (dx !== 0 || dy !== 0) {
      const sx = Math.max(-127, Math.min(127, dx));
      const sy = Math.max(-127, Math.min(127, dy));
      this.send(mouseMoveMessage(sx, sy));
      dx -= sx;
      dy -= sy;
    }
  }
}
