// The frame rate a WebRTC viewer decodes, from its RTCPeerConnection statistics.

export interface DecodedCount {
  frames: number;
  /** Milliseconds, the statistics report's own clock. */
  at: number;
}

interface InboundVideo {
  type?: string;
  kind?: string;
  framesPerSecond?: number;
  framesDecoded?: number;
  timestamp?: number;
}

/**
 * Frames per second decoded, from one statistics report: the browser's own figure when it gives
 * one, else the frames decoded since `before` (the count this returns beside the rate, kept by
 * the caller for the next report). null while there is nothing to say.
 */
export function decodedRate(reports: Iterable<InboundVideo>, before: DecodedCount | null): { fps: number | null; count: DecodedCount | null } {
  for (const r of reports) {
    if (r.type !== 'inbound-rtp' || r.kind !== 'video') continue;
    const count = typeof r.framesDecoded === 'number' && typeof r.timestamp === 'number' ? { frames: r.framesDecoded, at: r.timestamp } : null;
    if (typeof r.framesPerSecond === 'number') return { fps: Math.round(r.framesPerSecond), count };
    if (!count || !before || count.at <= before.at || count.frames < before.frames) return { fps: null, count };
    return { fps: Math.round(((count.frames - before.frames) * 1000) / (count.at - before.at)), count };
  }
  return { fps: null, count: null };
}
