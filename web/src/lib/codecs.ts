// Which of the server's stream modes this browser can play. A WebRTC mode is a video codec; the
// browser lists the codecs it can receive, so a mode it cannot decode is said before any try.

const MIME: Record<string, string> = {
  h264: 'video/h264',
  h265: 'video/h265',
  vp8: 'video/vp8',
  vp9: 'video/vp9',
  av1: 'video/av1',
};
const LABELS: Record<string, string> = { mjpeg: 'MJPEG', h264: 'H.264', h265: 'H.265', vp8: 'VP8', vp9: 'VP9', av1: 'AV1' };

/** The codec's name as people write it ("H.265"). */
export function modeLabel(mode: string): string {
  return LABELS[mode] ?? mode.toUpperCase();
}

/** The video types (lower case, "video/h264") this browser can receive; empty without WebRTC. */
export function receivableCodecs(): Set<string> {
  const receiver = (globalThis as { RTCRtpReceiver?: typeof RTCRtpReceiver }).RTCRtpReceiver;
  if (!('RTCPeerConnection' in globalThis) || !receiver?.getCapabilities) return new Set();
  const codecs = receiver.getCapabilities('video')?.codecs ?? [];
  return new Set(codecs.map((c) => c.mimeType.toLowerCase()));
}

/** Whether a stream mode plays here: MJPEG always, a codec mode only when the browser lists it. */
export function canPlay(mode: string, receivable: Set<string>): boolean {
  if (mode === 'mjpeg') return true;
  const mime = MIME[mode];
  // A mode named by no codec known here is left to the connection to decide.
  return mime === undefined || receivable.has(mime);
}

/** What the console shows instead of a picture when the mode cannot play in this browser. */
export function unplayableText(mode: string): string {
  return `This browser cannot play ${modeLabel(mode)}. Choose another stream mode in Settings, Video`;
}

const MODES = ['mjpeg', 'h264', 'h265', 'vp8', 'vp9'];

/** What RTSP on `codec` does to the stream modes, said on the RTSP page; `on`: already stored. */
export function rtspLockNote(codec: string, on: boolean): string {
  const locked = modeLabel(codec);
  const left = MODES.filter((m) => m !== codec).map(modeLabel);
  const list = `${left.slice(0, -1).join(', ')} and ${left[left.length - 1]}`;
  if (on) return `RTSP locks the stream to ${locked}: the mode list in Settings, Video leaves out ${list}`;
  return `Saving turns RTSP on and locks the stream to ${locked}: the mode list in Settings, Video then leaves out ${list}, and a stream in another mode switches to ${locked}`;
}
