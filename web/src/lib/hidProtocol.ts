// The binary HID messages of /api/ws/hid (and the WebRTC HID data channel). Little-endian.

export const KeyAction = { down: 0, up: 1 } as const;
export const MouseAction = { move: 0, moveAbs: 1, down: 2, up: 3, scroll: 4 } as const;
/** Button numbers on the wire. */
export const MouseButton = { left: 0, right: 1, middle: 2, back: 3, forward: 4 } as const;

export const ABSOLUTE_MAX = 32767;

/** The socket's one-byte answers. */
export const HidSocketStatus = { available: 0x00, unavailable: 0x01, textRejected: 0x02 } as const;

export function keyboardMessage(action: number, usage: number, modifiers: number): Uint8Array {
  return Uint8Array.of(0x01, action, usage & 0xff, modifiers & 0xff);
}

function mouseMessage(action: number, x: number, y: number, b: number): Uint8Array {
  const out = new Uint8Array(7);
  const view = new DataView(out.buffer);
  out[0] = 0x02;
  out[1] = action;
  view.setInt16(2, x, true);
  view.setInt16(4, y, true);
  view.setInt8(6, b);
  return out;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(v)));

export function mouseMoveMessage(dx: number, dy: number): Uint8Array {
  return mouseMessage(MouseAction.move, clamp(dx, -32768, 32767), clamp(dy, -32768, 32767), 0);
}

export function mouseMoveAbsMessage(x: number, y: number): Uint8Array {
  return mouseMessage(MouseAction.moveAbs, clamp(x, 0, ABSOLUTE_MAX), clamp(y, 0, ABSOLUTE_MAX), 0);
}

export function mouseButtonMessage(down: boolean, button: number): Uint8Array {
  return mouseMessage(down ? MouseAction.down : MouseAction.up, 0, 0, button);
}

/** `wheel` > 0 scrolls up, as a wheel turned away from the user. */
export function mouseScrollMessage(wheel: number): Uint8Array {
  return mouseMessage(MouseAction.scroll, 0, 0, clamp(wheel, -128, 127));
}

export function consumerMessage(usage: number): Uint8Array {
  return Uint8Array.of(0x03, usage & 0xff, (usage >> 8) & 0xff);
}

/** MouseEvent.button (0 main, 1 auxiliary, 2 secondary, 3 back, 4 forward) → wire button. */
export function buttonOfMouseEvent(button: number): number | null {
  switch (button) {
    case 0: return MouseButton.left;
    case 1: return MouseButton.middle;
    case 2: return MouseButton.right;
    case 3: return MouseButton.back;
    case 4: return MouseButton.forward;
    default: return null;
  }
}
