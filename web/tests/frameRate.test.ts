import { describe, expect, it } from 'vitest';
import { decodedRate } from '../src/lib/frameRate';

const video = (more: Record<string, unknown>) => ({ type: 'inbound-rtp', kind: 'video', ...more });

describe('the decoded frame rate', () => {
  it("takes the browser's figure when it gives one", () => {
    expect(decodedRate([{ type: 'inbound-rtp', kind: 'audio' }, video({ framesPerSecond: 29.7, framesDecoded: 10, timestamp: 1000 })], null))
      .toEqual({ fps: 30, count: { frames: 10, at: 1000 } });
  });

  it('counts the frames decoded since the report before otherwise', () => {
    const first = decodedRate([video({ framesDecoded: 100, timestamp: 1000 })], null);
    expect(first.fps).toBeNull();
    expect(decodedRate([video({ framesDecoded: 150, timestamp: 3000 })], first.count).fps).toBe(25);
    // A new connection starts its count again: no rate from the old one.
    expect(decodedRate([video({ framesDecoded: 5, timestamp: 4000 })], { frames: 150, at: 3000 }).fps).toBeNull();
  });

  it('says nothing without a video report', () => {
    expect(decodedRate([{ type: 'transport' }], null)).toEqual({ fps: null, count: null });
  });
});
