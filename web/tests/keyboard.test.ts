import { describe, expect, it } from 'vitest';
import { CTRL_ALT_DEL, KeyboardState, textToMessages } from '../src/lib/keyboard';

const hex = (ms: Uint8Array[]) => ms.map((b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(''));

describe('keyboard state', () => {
  it('carries the modifier state after each event', () => {
    const k = new KeyboardState();
    expect(hex([k.down(0xe1)!, k.down(0x0b)!, k.up(0x0b)!, k.up(0xe1)!])).toEqual([
      '0100e102', '01000b02', '01010b02', '0101e100',
    ]);
  });

  it('sends nothing for auto-repeat and for a key-up of a key that is not down', () => {
    const k = new KeyboardState();
    expect(k.down(0x04)).not.toBeNull();
    expect(k.down(0x04)).toBeNull();
    expect(k.up(0x05)).toBeNull();
  });

  it('releases plain keys before modifiers and leaves nothing held', () => {
    const k = new KeyboardState();
    k.down(0xe0);
    k.down(0x04);
    k.down(0xe6);
    k.down(0x05);
    expect(hex(k.releaseAll())).toEqual(['01010441', '01010541', '0101e040', '0101e600']);
    expect(k.releaseAll()).toEqual([]);
    expect(k.modifierByte).toBe(0);
  });

  it('types Ctrl+Alt+Del and releases in reverse order', () => {
    expect(hex(new KeyboardState().chord(CTRL_ALT_DEL))).toEqual([
      '0100e001', '0100e205', '01004c05', '01014c05', '0101e201', '0101e000',
    ]);
  });

  it('leaves a held modifier held across a chord', () => {
    const k = new KeyboardState();
    k.down(0xe0);
    expect(hex(k.chord([0xe0, 0x06]))).toEqual(['01000601', '01010601']);
    expect(k.isHeld(0xe0)).toBe(true);
  });
});

describe('paste', () => {
  it('types "Hello" with shift around the capital only', () => {
    expect(hex(textToMessages('Hello').messages)).toEqual([
      '0100e102', '01000b02', '01010b02', '0101e100',
      '01000800', '01010800', '01000f00', '01010f00', '01000f00', '01010f00', '01001200', '01011200',
    ]);
  });

  it('turns CRLF into one Enter and reports what has no key', () => {
    const { messages, skipped } = textToMessages('a\r\nb\rcé');
    expect(hex(messages).filter((m) => m.startsWith('0100')).map((m) => m.slice(4, 6))).toEqual(['04', '28', '05', '28', '06']);
    expect(skipped).toEqual(['é']);
  });
});
