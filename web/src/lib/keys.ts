// KeyboardEvent.code → HID keyboard usage (page 0x07). The codes are the physical key positions,
// so the host's own layout decides what a key means, as with a real keyboard.

const usages = new Map<string, number>();

const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
for (let i = 0; i < letters.length; i++) usages.set(`Key${letters[i]}`, 0x04 + i);
for (let i = 1; i <= 9; i++) usages.set(`Digit${i}`, 0x1d + i);
usages.set('Digit0', 0x27);

const named: Array<[string, number]> = [
  ['Enter', 0x28], ['Escape', 0x29], ['Backspace', 0x2a], ['Tab', 0x2b], ['Space', 0x2c],
  ['Minus', 0x2d], ['Equal', 0x2e], ['BracketLeft', 0x2f], ['BracketRight', 0x30],
  ['Backslash', 0x31], ['Semicolon', 0x33], ['Quote', 0x34], ['Backquote', 0x35],
  ['Comma', 0x36], ['Period', 0x37], ['Slash', 0x38], ['CapsLock', 0x39],
  ['PrintScreen', 0x46], ['ScrollLock', 0x47], ['Pause', 0x48], ['Insert', 0x49],
  ['Home', 0x4a], ['PageUp', 0x4b], ['Delete', 0x4c], ['End', 0x4d], ['PageDown', 0x4e],
  ['ArrowRight', 0x4f], ['ArrowLeft', 0x50], ['ArrowDown', 0x51], ['ArrowUp', 0x52],
  ['NumLock', 0x53], ['NumpadDivide', 0x54], ['NumpadMultiply', 0x55],
  ['NumpadSubtract', 0x56], ['NumpadAdd', 0x57], ['NumpadEnter', 0x58],
  ['Numpad0', 0x62], ['NumpadDecimal', 0x63], ['IntlBackslash', 0x64], ['ContextMenu', 0x65],
  ['ControlLeft', 0xe0], ['ShiftLeft', 0xe1], ['AltLeft', 0xe2], ['MetaLeft', 0xe3],
  ['ControlRight', 0xe4], ['ShiftRight', 0xe5], ['AltRight', 0xe6], ['MetaRight', 0xe7],
  // Older browsers name the Windows/Command keys after the OS.
  ['OSLeft', 0xe3], ['OSRight', 0xe7],
];
for (const [code, usage] of named) usages.set(code, usage);
for (let i = 1; i <= 9; i++) usages.set(`Numpad${i}`, 0x58 + i);
for (let i = 1; i <= 12; i++) usages.set(`F${i}`, 0x39 + i);
for (let i = 13; i <= 24; i++) usages.set(`F${i}`, 0x68 + i - 13);

/** The HID usage of a KeyboardEvent.code, or null for a key the device cannot send. */
export function usageOfCode(code: string): number | null {
  return usages.get(code) ?? null;
}

export function isModifierUsage(usage: number): boolean {
  return usage >= 0xe0 && usage <= 0xe7;
}

/** The modifier byte's bit of a modifier usage (bit 0 left Control .. bit 7 right Meta). */
export function modifierBit(usage: number): number {
  return isModifierUsage(usage) ? 1 << (usage - 0xe0) : 0;
}

export const Usage = {
  ControlLeft: 0xe0,
  ShiftLeft: 0xe1,
  AltLeft: 0xe2,
  MetaLeft: 0xe3,
  Delete: 0x4c,
  Enter: 0x28,
} as const;

// Text → keystrokes on a US layout: the layout the paste feature assumes on the host.
const unshifted = "abcdefghijklmnopqrstuvwxyz1234567890\n\t -=[]\\;'`,./";
const shifted = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\n\t _+{}|:"~<>?';
const textCodes = [
  ...letters.split('').map((l) => `Key${l}`),
  'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0',
  'Enter', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash',
  'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash',
];

export interface Keystroke {
  usage: number;
  shift: boolean;
}

/** The keystroke that types `ch` on a US layout, or null when none does. */
export function keystrokeOf(ch: string): Keystroke | null {
  if (ch === '\r') ch = '\n';
  let i = unshifted.indexOf(ch);
  if (i >= 0) return { usage: usages.get(textCodes[i])!, shift: false };
  i = shifted.indexOf(ch);
  if (i >= 0) return { usage: usages.get(textCodes[i])!, shift: true };
  return null;
}
