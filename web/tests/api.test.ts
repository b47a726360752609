import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, request } from '../src/lib/api';

function answer(status: number, body: unknown) {
  vi.stubGlobal('fetch', async () => new Response(JSON.stringify(body), { status }));
}

describe('API answers', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('reads success false as a failure, except in a record such as the upgrade status', async () => {
    const failed = { success: false, phase: 'failed', progress: 0, current_version: '1.0.0', last_error: 'Internal error: x' };
    answer(200, failed);
    await expect(request('GET', '/api/update/status')).rejects.toEqual(new ApiError(200, 'Request failed'));
    answer(200, failed);
    expect(await request('GET', '/api/update/status', undefined, true, true)).toEqual(failed);
    answer(200, { success: false, message: 'Bad request: no' });
    await expect(request('POST', '/api/update/upgrade', {})).rejects.toThrow('Bad request: no');
  });
});
