import { describe, expect, it } from 'vitest';
import { explainError, fieldOfError, savedDespiteError } from '../src/lib/formErrors';

describe('server refusals in words', () => {
  it.each([
    ['Bad request: HTTP port cannot be 0', 'HTTP port cannot be 0'],
    ['Failed to deserialize the JSON body into the target type: fps: invalid type: string "x", expected u32 at line 1 column 10',
      'fps: not an accepted value (invalid type: string "x", expected u32)'],
    ['Internal error: Image already exists', 'Image already exists'],
    ['Internal error: GPIO release failed: Input/output error', 'GPIO release failed: Input/output error'],
    ['Video device not found: /dev/video9', 'Video device not found: /dev/video9'],
    ['Video error: Failed to apply video config: Video error: Video device not found', 'Failed to apply video config: Video device not found'],
    ['Authentication failed: Invalid username or password', 'Invalid username or password'],
    ['Authentication failed: Current password is incorrect', 'Current password is incorrect'],
  ])('%s', (raw, shown) => expect(explainError(raw)).toBe(shown));
});

describe('the field a refusal is about', () => {
  const fields = { http_port: ['HTTP port', 'HTTP and HTTPS'], https_port: ['HTTPS port'], rendezvous_server: ['Rendezvous server', 'ID server'] };
  it.each([
    ['Bad request: HTTPS port cannot be 0', 'https_port'],
    ['Bad request: HTTP and HTTPS cannot share port 8080: choose another port for one of them', 'http_port'],
    ['Failed to deserialize the JSON body into the target type: https_port: invalid value at line 1 column 3', 'https_port'],
    ["Bad request: Rendezvous server port must be a number from 1 to 65535, not '99999'", 'rendezvous_server'],
    ['Bad request: RustDesk ID server is required', 'rendezvous_server'],
    ['Bad request: Invalid bind address', null],
  ])('%s', (message, field) => expect(fieldOfError(message, fields)).toBe(field));

  it.each([
    ['Bad request: Backend Vaapi does not support H.264', 'encoder'],
    ['Bad request: Encoder vaapi is not available on this board', 'encoder'],
    ['Bad request: STUN server must start with \'stun:\'', 'stun_server'],
  ])('on the video page: %s', (message, field) =>
    expect(fieldOfError(message, { stun_server: ['STUN'], encoder: ['encoder', 'backend'] })).toBe(field));

  it('prefers, among the fields a refusal names, the one the save changed', () => {
    const both = { http_port: ['HTTP and HTTPS'], https_port: ['HTTP and HTTPS'] };
    const shared = 'Bad request: HTTP and HTTPS cannot share port 8080';
    expect(fieldOfError(shared, both, ['https_port'])).toBe('https_port');
    expect(fieldOfError(shared, both, ['http_port'])).toBe('http_port');
  });
});

describe('saved but not applied', () => {
  it('holds only when every sent member is stored', () => {
    const stored = { device: '/dev/video9', fps: 30, otg_descriptor: { product: 'X', vendor_id: 1 } };
    expect(savedDespiteError({ device: '/dev/video9' }, stored)).toBe(true);
    expect(savedDespiteError({ device: '/dev/video9', fps: 25 }, stored)).toBe(false);
    expect(savedDespiteError({ otg_descriptor: { product: 'X' } }, stored)).toBe(true);
    expect(savedDespiteError({ otg_descriptor: { product: 'Y' } }, stored)).toBe(false);
    expect(savedDespiteError({}, stored)).toBe(false);
  });
});
