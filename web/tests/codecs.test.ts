import { describe, expect, it } from 'vitest';
import { canPlay, modeLabel, rtspLockNote, unplayableText } from '../src/lib/codecs';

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

describe('the RTSP codec lock, said before saving', () => {
  it('names the locked codec and every mode left out', () => {
    expect(rtspLockNote('h264', false)).toBe(
      'Saving turns RTSP on and locks the stream to H.264: the mode list in Settings, Video then leaves out MJPEG, H.265, VP8 and VP9, and a stream in another mode switches to H.264',
    );
    expect(rtspLockNote('h265', true)).toBe('RTSP locks the stream to H.265: the mode list in Settings, Video leaves out MJPEG, H.264, VP8 and VP9');
  });
});
