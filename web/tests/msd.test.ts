import { describe, expect, it } from 'vitest';
import { ApiError, readAnswer } from '../src/lib/api';
import { applyDownloadEvent, drivePath, percentOf, type DownloadProgress, type DownloadView } from '../src/lib/msd';

const event = (status: string, bytes: number, total: number | null, filename = 'ubuntu.iso'): DownloadProgress => ({
  download_id: 'd1', url: 'http://10.0.0.2/ubuntu.iso', filename, bytes_downloaded: bytes, total_bytes: total,
  progress_pct: total ? (bytes / total) * 100 : null, status,
});

describe('URL download progress', () => {
  it('follows one download from start to the end the server reports', () => {
    const downloads = new Map<string, DownloadView>();
    const steps: [DownloadProgress, Partial<DownloadView>][] = [
      [event('started', 0, null), { state: 'running', loaded: 0, total: null }],
      [event('in_progress', 0, 3000), { state: 'running', loaded: 0, total: 3000 }],
      [event('in_progress', 1500, 3000), { state: 'running', loaded: 1500, total: 3000 }],
      // The name the server settled on (Content-Disposition) replaces the one from the URL.
      [event('completed', 3000, 3000, 'résumé.iso'), { state: 'completed', loaded: 3000, name: 'résumé.iso', error: null }],
    ];
    for (const [e, expected] of steps) expect(applyDownloadEvent(downloads, e)).toMatchObject(expected);
    expect(downloads.size).toBe(1);
  });

  it('keeps the bar where a failed download stopped and shows the reason', () => {
    const downloads = new Map<string, DownloadView>();
    applyDownloadEvent(downloads, event('in_progress', 700, 1000));
    const cases: [string, string][] = [
      ['failed: Internal error: Download incomplete: got 500 bytes, expected 1000', 'Internal error: Download incomplete: got 500 bytes, expected 1000'],
      ['failed: Download cancelled', 'Download cancelled'],
      ['failed', 'Download failed'],
    ];
    for (const [status, error] of cases)
      expect(applyDownloadEvent(downloads, event(status, 0, null))).toMatchObject({ state: 'failed', loaded: 700, total: 1000, error });
  });
});

describe('a download that fails at once', () => {
  it('stays failed when its start is answered after the failure event', () => {
    const downloads = new Map<string, DownloadView>();
    applyDownloadEvent(downloads, event('failed: Bad request: Connection refused', 0, null));
    expect(applyDownloadEvent(downloads, event('started', 0, null))).toMatchObject({ state: 'failed', error: 'Bad request: Connection refused' });
    expect(downloads.get('d1')!.state).toBe('failed');
  });
});

describe('transfer figures', () => {
  it('gives a percentage only for a known size, bounded to 0-100', () => {
    const cases: [number, number | null, number | null][] = [
      [0, 100, 0], [50, 200, 25], [300, 200, 100], [5, null, null], [5, 0, null],
    ];
    for (const [loaded, total, pct] of cases) expect(percentOf(loaded, total), `${loaded}/${total}`).toBe(pct);
  });
});

describe('drive paths in URLs', () => {
  it('escapes each component and drops empty ones', () => {
    expect(drivePath('isos/rescue disk.iso')).toBe('isos/rescue%20disk.iso');
    expect(drivePath('/a//b#1/')).toBe('a/b%231');
    expect(drivePath('?.iso')).toBe('%3F.iso');
  });
});

describe('answers of uploads', () => {
  it('reads the image, a refusal in a 200 answer, and an HTTP failure alike', () => {
    expect(readAnswer(200, 'OK', '{"id":"1f","name":"a.iso","size":3,"created_at":"x"}')).toMatchObject({ name: 'a.iso' });
    const refusals: [number, string, string][] = [
      [200, '{"success":false,"message":"Internal error: Image already exists: a.iso"}', 'Internal error: Image already exists: a.iso'],
      [413, 'Payload Too Large', 'Payload Too Large'],
      [502, '', '502 Bad Gateway'],
    ];
    for (const [status, text, message] of refusals) {
      const call = () => readAnswer(status, status === 502 ? 'Bad Gateway' : '', text);
      expect(call).toThrow(ApiError);
      expect(call).toThrow(message);
    }
  });
});
