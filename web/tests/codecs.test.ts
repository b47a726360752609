import { describe, expect, it } from 'vitest';
import { canPlay, modeLabel, unplayableText } from '../src/lib/codecs';

describe('stream modes this browser can play', () => {
  // What Chromium on this machine lists: no H.265.
  const chromium = new Set(['video/vp8', 'video/vp9', 'video/h264', 'video/av1', 'video/rtx']);
  it.each([
    ['mjpeg', chromium, true],
    ['h264', chromium, true],
    ['vp9', chromium, true],
    ['h265', chromium, false],
    ['h264', new Set<string>(), false], // no WebRTC at all
    ['mjpeg', new Set<string>(), true],
    ['something_new', chromium, true], // left to the connection
  ])('%s', (mode, receivable, playable) => expect(canPlay(mode, receivable)).toBe(playable));

  it('says which codec and the way out', () => {
    expect(modeLabel('h265')).toBe('H.265');
    expect(unplayableText('h265')).toBe('This browser cannot play H.265. Choose another stream mode in Settings, Video');
  });
});
