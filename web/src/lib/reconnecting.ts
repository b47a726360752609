// A WebSocket that opens again after it closes, waiting longer after each failed try.

export interface ReconnectingHandlers {
  open?: (ws: WebSocket) => void;
  message?: (ev: MessageEvent) => void;
  /** Called on every close; a session check can stop the retries from here. */
  close?: (closed: CloseEvent) => void;
}

export class ReconnectingSocket {
  private ws: WebSocket | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private delay = 500;
  private stopped = false;

  constructor(
    private readonly url: string,
    private readonly handlers: ReconnectingHandlers,
    private readonly binary = false,
  ) {
    this.connect();
  }

  get connected(): boolean {
    return this.ws?.readyState === WebSocket.OPEN;
  }

  send(data: string | Uint8Array): boolean {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(data as string);
    return true;
  }

  close(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.ws?.close();
    this.ws = null;
  }

  private connect(): void {
    if (this.stopped) return;
    const ws = new WebSocket(this.url);
    if (this.binary) ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.delay = 500;
      this.handlers.open?.(ws);
    };
    ws.onmessage = (ev) => this.handlers.message?.(ev);
    ws.onclose = (closed) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.handlers.close?.(closed);
      if (this.stopped) return;
      this.timer = setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    };
  }
}
