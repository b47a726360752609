import { describe, expect, it } from 'vitest';
import { inputText, pictureNotice, signalText, statusNotice } from '../src/lib/consoleStatus';

describe('picture notice', () => {
  it.each([
    ['streaming', null, null, null],
    ['ready', null, null, null],
    ['uninitialized', null, null, null],
    ['no_signal', 'no_signal', null, 'No signal'],
    ['no_signal', 'no_cable', null, 'No signal: no cable'],
    ['no_signal', 'something_new', null, 'No signal'],
    ['device_lost', 'recovering', '/dev/video0', 'Capture device lost (/dev/video0): waiting for it to return…'],
    ['recovering', null, '/dev/video0', 'Capture device lost (/dev/video0): waiting for it to return…'],
    ['device_busy', null, null, 'Capture device busy: another program holds it'],
    ['device_busy', 'config_changing', '/dev/video0', 'Applying video settings…'],
  ])('%s/%s on %s reads %s', (state, reason, device, text) => {
    expect(pictureNotice(state, reason, device)).toBe(text);
  });
  // The stream status names each signal state on its own.
  it.each([
    ['no_cable', null, 'No signal: no cable'],
    ['uvc_capture_stall', null, 'No signal: capture stalled'],
    ['device_lost', '/dev/video0', 'Capture device lost (/dev/video0): waiting for it to return…'],
    ['ready', null, null],
  ])('status %s on %s reads %s', (state, device, text) => {
    expect(statusNotice(state, device)).toBe(text);
  });
});

describe('signal line', () => {
  it.each([
    [null, 'Signal: unknown'],
    [{ available: true, online: true, error: null }, 'Signal: present'],
    [{ available: true, online: false, error: 'No video signal' }, 'Signal: No video signal'],
    [{ available: true, online: false, error: null }, 'Signal: unknown while nothing captures'],
    [{ available: false, online: false, error: null }, 'Signal: unknown (no capture device open)'],
  ])('%o reads %s', (video, text) => expect(signalText(video)).toBe(text));
});

describe('input field', () => {
  it.each([
    ['ready', null, 'Input: ready'],
    ['connecting', { backend: 'otg', error: 'x' }, 'Input: connecting'],
    ['unavailable', { backend: 'none', error: null }, 'Input: unavailable (no keyboard and mouse back-end is set: Settings, Keyboard and mouse)'],
    ['unavailable', { backend: 'otg', error: 'Failed to initialize HID backend: no such device' }, 'Input: unavailable (Failed to initialize HID backend: no such device)'],
    ['unavailable', null, 'Input: unavailable (the back-end is not ready: see Settings, Keyboard and mouse)'],
  ] as const)('%s with %o', (link, hid, text) => expect(inputText(link, hid)).toBe(text));
});
