import { reactive } from 'vue';
import { wsUrl, type LedState } from './api';
import { ReconnectingSocket } from './reconnecting';

export interface DeviceInfo {
  video: {
    available: boolean;
    device: string | null;
    format: string | null;
    resolution: [number, number] | null;
    fps: number;
    online: boolean;
    stream_mode: string;
    config_changing: boolean;
    error: string | null;
  };
  hid: {
    available: boolean;
    backend: string;
    online: boolean;
    supports_absolute_mouse: boolean;
    keyboard_leds_enabled: boolean;
    led_state: LedState;
    error: string | null;
  };
  msd: unknown;
  atx: unknown;
  audio: {
    available: boolean;
    streaming: boolean;
    device: string | null;
    quality: string;
    error: string | null;
  } | null;
}

export interface LiveState {
  connected: boolean;
  /** Counts the socket's openings: a change after the first means the server came back. */
  openings: number;
  deviceInfo: DeviceInfo | null;
  streamState: string | null;
  clientFps: Record<string, number>;
  lastError: string | null;
}

export type EventListener = (event: string, data: Record<string, unknown>) => void;

/** Live state from the event socket /api/ws, kept across reconnections. */
export class EventChannel {
  readonly state = reactive<LiveState>({
    connected: false,
    openings: 0,
    deviceInfo: null,
    streamState: null,
    clientFps: {},
    lastError: null,
  });
  private socket: ReconnectingSocket | null = null;
  private listeners = new Set<EventListener>();
  /** Told of each opening, and of each close of the socket that `stop` did not ask for. */
  onOpened: (() => void) | null = null;
  onClosed: ((closed: CloseEvent) => void) | null = null;

  start(): void {
    if (this.socket) return;
    this.socket = new ReconnectingSocket(wsUrl('/api/ws'), {
      open: (ws) => {
        this.state.connected = true;
        this.state.openings++;
        ws.send(JSON.stringify({ type: 'subscribe', payload: { topics: ['*'] } }));
        this.onOpened?.();
      },
      message: (ev) => this.dispatch(ev.data),
      close: (closed) => {
        this.state.connected = false;
        this.onClosed?.(closed);
      },
    });
  }

  stop(): void {
    this.socket?.close();
    this.socket = null;
    this.state.connected = false;
  }

  listen(listener: EventListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private dispatch(text: unknown): void {
    if (typeof text !== 'string') return;
    let message: { event?: string; data?: Record<string, unknown> };
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    const { event, data } = message;
    if (!event || !data) return;
    switch (event) {
      case 'system.device_info':
        this.state.deviceInfo = data as unknown as DeviceInfo;
        break;
      case 'stream.state_changed':
        this.state.streamState = String(data.state ?? '');
        break;
      case 'stream.stats_update': {
        const stats = (data.clients_stat ?? {}) as Record<string, { fps?: number }>;
        const fps: Record<string, number> = {};
        for (const [id, s] of Object.entries(stats)) fps[id] = s.fps ?? 0;
        this.state.clientFps = fps;
        break;
      }
      case 'error':
        this.state.lastError = String(data.message ?? '');
        break;
    }
    for (const l of this.listeners) l(event, data);
  }
}

export const events = new EventChannel();
