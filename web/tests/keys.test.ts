import { describe, expect, it } from 'vitest';
import { keystrokeOf, modifierBit, usageOfCode } from '../src/lib/keys';

describe('KeyboardEvent.code to HID usage', () => {
  it.each([
    ['KeyA', 0x04], ['KeyZ', 0x1d], ['Digit1', 0x1e], ['Digit9', 0x26], ['Digit0', 0x27],
    ['Enter', 0x28], ['Escape', 0x29], ['Backspace', 0x2a], ['Tab', 0x2b], ['Space', 0x2c],
    ['Minus', 0x2d], ['Backslash', 0x31], ['Semicolon', 0x33], ['Slash', 0x38],
    ['CapsLock', 0x39], ['F1', 0x3a], ['F12', 0x45], ['PrintScreen', 0x46], ['Pause', 0x48],
    ['Delete', 0x4c], ['ArrowRight', 0x4f], ['ArrowUp', 0x52], ['NumLock', 0x53],
    ['NumpadDivide', 0x54], ['NumpadEnter', 0x58], ['Numpad1', 0x59], ['Numpad9', 0x61],
    ['Numpad0', 0x62], ['NumpadDecimal', 0x63], ['IntlBackslash', 0x64], ['ContextMenu', 0x65],
    ['F13', 0x68], ['F24', 0x73], ['ControlLeft', 0xe0], ['ShiftLeft', 0xe1], ['AltLeft', 0xe2],
    ['MetaLeft', 0xe3], ['OSLeft', 0xe3], ['ControlRight', 0xe4], ['AltRight', 0xe6], ['MetaRight', 0xe7],
  ])('%s is 0x%s', (code, usage) => {
    expect(usageOfCode(code)).toBe(usage);
  });

  it('has no usage for keys the device cannot send', () => {
    for (const code of ['', 'Fn', 'IntlHash', 'MediaPlayPause', 'keya', 'F25', 'Unidentified'])
      expect(usageOfCode(code)).toBeNull();
  });

  it('maps the modifiers to the bits of the modifier byte in HID order', () => {
    expect([0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7].map(modifierBit)).toEqual([1, 2, 4, 8, 16, 32, 64, 128]);
    expect(modifierBit(0x04)).toBe(0);
  });
});

describe('text to keystrokes on a US layout', () => {
  it.each([
    ['a', 0x04, false], ['A', 0x04, true], ['1', 0x1e, false], ['!', 0x1e, true], ['0', 0x27, false],
    [')', 0x27, true], ['\n', 0x28, false], ['\t', 0x2b, false], [' ', 0x2c, false], ['_', 0x2d, true],
    ['|', 0x31, true], [':', 0x33, true], ['"', 0x34, true], ['~', 0x35, true], ['?', 0x38, true],
  ])('%j', (ch, usage, shift) => {
    expect(keystrokeOf(ch)).toEqual({ usage, shift });
  });

  it('has no keystroke for characters outside the layout', () => {
    for (const ch of ['é', '€', '\u0000', '😀']) expect(keystrokeOf(ch)).toBeNull();
  });
});
