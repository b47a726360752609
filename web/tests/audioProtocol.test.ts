import { describe, expect, it } from 'vitest';
import { parseAudioMessage } from '../src/lib/audioProtocol';

function message(bytes: number[]): ArrayBuffer {
  return new Uint8Array(bytes).buffer;
}

describe('audio socket messages', () => {
  it('reads the little-endian header and the packet', () => {
    const m = parseAudioMessage(
      message([2, 0x10, 0x27, 0, 0, 20, 0, 0x2a, 0x01, 0, 0, 3, 0, 0, 0, 0xfc, 0xff, 0xfe]),
    );
    expect(m).not.toBeNull();
    expect(m!.timestamp).toBe(10000);
    expect(m!.duration).toBe(20);
    expect(m!.sequence).toBe(0x12a);
    expect(Array.from(m!.payload)).toEqual([0xfc, 0xff, 0xfe]);
  });

  it.each([
    ['shorter than a header', [2, 0, 0]],
    ['another type', [1, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    ['a length that is not the rest', [2, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1]],
  ])('refuses %s', (_name, bytes) => {
    expect(parseAudioMessage(message(bytes))).toBeNull();
  });
});
