import { describe, expect, it } from 'vitest';
import {
  buttonOfMouseEvent,
  consumerMessage,
  keyboardMessage,
  mouseButtonMessage,
  mouseMoveAbsMessage,
  mouseMoveMessage,
  mouseScrollMessage,
} from '../src/lib/hidProtocol';

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(' ');

describe('binary HID messages', () => {
  it.each([
    ['A down with left shift', keyboardMessage(0, 0x04, 0x02), '01 00 04 02'],
    ['A up', keyboardMessage(1, 0x04, 0), '01 01 04 00'],
    ['right Meta down', keyboardMessage(0, 0xe7, 0x80), '01 00 e7 80'],
    ['relative move (5, -3)', mouseMoveMessage(5, -3), '02 00 05 00 fd ff 00'],
    ['relative move clamped to 16 bits', mouseMoveMessage(40000, -40000), '02 00 ff 7f 00 80 00'],
    ['absolute (0x1234, 0x0102)', mouseMoveAbsMessage(0x1234, 0x0102), '02 01 34 12 02 01 00'],
    ['absolute clamped to 0..32767', mouseMoveAbsMessage(-5, 99999), '02 01 00 00 ff 7f 00'],
    ['absolute rounded', mouseMoveAbsMessage(10.6, 10.4), '02 01 0b 00 0a 00 00'],
    ['left button down', mouseButtonMessage(true, 0), '02 02 00 00 00 00 00'],
    ['right button up', mouseButtonMessage(false, 1), '02 03 00 00 00 00 01'],
    ['scroll up one', mouseScrollMessage(1), '02 04 00 00 00 00 01'],
    ['scroll down one', mouseScrollMessage(-1), '02 04 00 00 00 00 ff'],
    ['scroll clamped to 8 bits', mouseScrollMessage(-500), '02 04 00 00 00 00 80'],
    ['consumer volume up', consumerMessage(0x00e9), '03 e9 00'],
    ['consumer AC home', consumerMessage(0x0223), '03 23 02'],
  ])('%s', (_name, message, bytes) => {
    expect(hex(message)).toBe(bytes);
  });

  it('numbers the buttons as the wire does, not as MouseEvent does', () => {
    expect([0, 1, 2, 3, 4, 5].map(buttonOfMouseEvent)).toEqual([0, 2, 1, 3, 4, null]);
  });
});
