import { describe, expect, it } from 'vitest';
import { listeningText, type WebListen } from '../src/lib/listening';

const stored: WebListen = { http_port: 8080, https_port: 8443, bind_addresses: ['0.0.0.0'], bind_address: '0.0.0.0', https_enabled: false };

describe('where the server listens, beside the stored settings', () => {
  it.each([
    [{ listening: ['0.0.0.0:8080'] }, 'Listening now on 0.0.0.0:8080.'],
    [{ bind_addresses: [], bind_address: '::', listening: ['[::]:8080'] }, 'Listening now on [::]:8080.'],
    [{ bind_addresses: ['::1', '127.0.0.1'], listening: ['127.0.0.1:8080', '[::1]:8080'] }, 'Listening now on 127.0.0.1:8080, [::1]:8080.'],
    [{ https_enabled: true, listening: ['0.0.0.0:8443'] }, 'Listening now on 0.0.0.0:8443.'],
    [{ listening: [] }, ''],
    [{}, ''],
  ] as [Partial<WebListen>, string][])('%j', (change, text) => expect(listeningText({ ...stored, ...change })).toBe(text));

  it('names the stored setting when the command line overrides it', () => {
    const text = listeningText({ ...stored, listening: ['127.0.0.1:18080'] });
    expect(text).toMatch(/^Listening now on 127\.0\.0\.1:18080, not on the stored 0\.0\.0\.0:8080: the command line/);
  });
});
