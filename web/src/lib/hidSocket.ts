import { wsUrl } from './api';
import { HidSocketStatus } from './hidProtocol';
import { ReconnectingSocket } from './reconnecting';

export type HidLink = 'connecting' | 'ready' | 'unavailable';

/** The input channel: binary HID messages to /api/ws/hid. */
export class HidSocket {
  private socket: ReconnectingSocket;

  constructor(onLink: (link: HidLink) => void) {
    onLink('connecting');
    this.socket = new ReconnectingSocket(
      wsUrl('/api/ws/hid'),
      {
        message: (ev) => {
          if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength !== 1) return;
          const status = new Uint8Array(ev.data)[0];
          if (status === HidSocketStatus.available) onLink('ready');
          else if (status === HidSocketStatus.unavailable) onLink('unavailable');
        },
        close: () => onLink('connecting'),
      },
      true,
    );
  }

  send(message: Uint8Array): boolean {
    return this.socket.send(message);
  }

  close(): void {
    this.socket.close();
  }
}
