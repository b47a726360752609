// The target's sound: Opus packets from /api/ws/audio, decoded by the browser (WebCodecs) and
// played a little behind real time. A stream that ends (audio restarted, device lost) is opened
// again by the reconnecting socket.
import { wsUrl } from './api';
import { AUDIO_NOT_STREAMING, parseAudioMessage } from './audioProtocol';
import { ReconnectingSocket } from './reconnecting';

export type AudioState = 'off' | 'connecting' | 'playing' | 'unavailable' | 'unsupported';

// How far ahead of the clock packets are played, and how far they may drift before a resync.
const LEAD_S = 0.06;
const MAX_LEAD_S = 0.3;

export function audioSupported(): boolean {
  return typeof window !== 'undefined' && 'AudioDecoder' in window && 'AudioContext' in window;
}

export class AudioPlayer {
  private socket: ReconnectingSocket | null = null;
  private context: AudioContext | null = null;
  private decoder: AudioDecoder | null = null;
  private next = 0;
  private gain: GainNode | null = null;

  constructor(private readonly onState: (state: AudioState) => void) {}

  get running(): boolean {
    return this.socket !== null;
  }

  start(volume = 1): void {
    if (this.socket) return;
    if (!audioSupported()) {
      this.onState('unsupported');
      return;
    }
    this.context = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
    this.gain = this.context.createGain();
    this.gain.gain.value = volume;
    this.gain.connect(this.context.destination);
    this.newDecoder();
    this.onState('connecting');
    this.socket = new ReconnectingSocket(
      wsUrl('/api/ws/audio'),
      {
        message: (ev) => this.onMessage(ev),
        close: () => {
          this.onState('connecting');
          this.newDecoder();
        },
      },
      true,
    );
  }

  setVolume(volume: number): void {
    if (this.gain) this.gain.gain.value = volume;
  }

  stop(): void {
    this.socket?.close();
    this.socket = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    void this.context?.close();
    this.context = null;
    this.gain = null;
    this.onState('off');
  }

  private newDecoder(): void {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = new AudioDecoder({
      output: (data) => this.play(data),
      error: () => this.onState('unsupported'),
    });
    this.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
    this.next = 0;
  }

  private onMessage(ev: MessageEvent): void {
    if (typeof ev.data === 'string') {
      if (ev.data === AUDIO_NOT_STREAMING) this.onState('unavailable');
      return;
    }
    const packet = parseAudioMessage(ev.data as ArrayBuffer);
    if (!packet || !this.decoder || this.decoder.state !== 'configured') return;
    this.decoder.decode(
      new EncodedAudioChunk({ type: 'key', timestamp: packet.sequence * packet.duration * 1000, data: packet.payload }),
    );
  }

  private play(data: AudioData): void {
    const ctx = this.context;
    if (!ctx || !this.gain) {
      data.close();
      return;
    }
    const buffer = ctx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
    for (let c = 0; c < data.numberOfChannels; c++) {
      const plane = new Float32Array(data.numberOfFrames);
      data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
      buffer.copyToChannel(plane, c);
    }
    data.close();
    const now = ctx.currentTime;
    // Too late or too far ahead (a stall, a tab in the background): start again just ahead.
    if (this.next < now || this.next > now + MAX_LEAD_S) this.next = now + LEAD_S;
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(this.gain);
    node.start(this.next);
    this.next += buffer.duration;
    this.onState('playing');
  }
}
