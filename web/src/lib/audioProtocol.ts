// One binary message of /api/ws/audio: a 15-byte little-endian header, then one Opus packet.

export const AUDIO_HEADER_SIZE = 15;
export const AUDIO_NOT_STREAMING = '{"error": "Audio not streaming"}';

export interface AudioPacket {
  /** Milliseconds since this socket subscribed. */
  timestamp: number;
  /** Of the packet, 20 for the server's stream. */
  duration: number;
  /** The stream's packet number; a gap means packets were lost for this listener. */
  sequence: number;
  payload: Uint8Array;
}

/** Null for anything that is not a whole audio message. */
export function parseAudioMessage(data: ArrayBuffer): AudioPacket | null {
  if (data.byteLength < AUDIO_HEADER_SIZE) return null;
  const view = new DataView(data);
  if (view.getUint8(0) !== 2) return null;
  const length = view.getUint32(11, true);
  if (length !== data.byteLength - AUDIO_HEADER_SIZE) return null;
  return {
    timestamp: view.getUint32(1, true),
    duration: view.getUint16(5, true),
    sequence: view.getUint32(7, true),
    payload: new Uint8Array(data, AUDIO_HEADER_SIZE, length),
  };
}
