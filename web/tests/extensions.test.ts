import { describe, expect, it } from 'vitest';
import { parsePeerUrls, settingsChanges, statusText } from '../src/lib/extensions';
import { formatBytes } from '../src/lib/systemInfo';

describe('extension settings', () => {
  it('sends only what changed, and a secret only when one was typed', () => {
    const loaded = { enabled: false, addr: 'relay:443', tls: true };
    expect(settingsChanges(loaded, { enabled: true, addr: 'relay:443', tls: true, key: '' }, 'key')).toEqual({ enabled: true });
    expect(settingsChanges(loaded, { ...loaded, key: 's3cret' }, 'key')).toEqual({ key: 's3cret' });
    const peers = { peer_urls: ['tcp://a:1'] };
    expect(settingsChanges(peers, { peer_urls: ['tcp://a:1'] })).toEqual({});
    expect(settingsChanges(peers, { peer_urls: ['tcp://a:1', 'udp://b:2'] })).toEqual({ peer_urls: ['tcp://a:1', 'udp://b:2'] });
  });

  it('reads one peer per line', () => {
    expect(parsePeerUrls('  tcp://a:1 \n\n udp://b:2\n')).toEqual(['tcp://a:1', 'udp://b:2']);
    expect(parsePeerUrls('')).toEqual([]);
  });

  it('names the state', () => {
    expect(statusText({ available: false, status: { state: 'stopped' } })).toBe('not installed');
    expect(statusText({ available: true, status: { state: 'running', data: { pid: 42 } } })).toBe('running (pid 42)');
    expect(statusText({ available: true, status: { state: 'stopped' } })).toBe('stopped');
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [8 * 1024 ** 3, '8.0 GiB'],
  ])('%d bytes is %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
