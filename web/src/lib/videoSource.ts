// Where the remote screen comes from. The console mounts a source's element and asks it for the
// picture's size; MJPEG is an <img> on /api/stream. A WebRTC source (a <video>) implements the
// same interface and falls back to MJPEG when it cannot connect.

export type SourceKind = 'mjpeg' | 'webrtc';
export type SourceState = 'connecting' | 'playing' | 'failed';

export interface VideoSource {
  readonly kind: SourceKind;
  readonly element: HTMLImageElement | HTMLVideoElement;
  /** The client id the server's statistics know this viewer by. */
  readonly clientId: string;
  codec(): string | null;
  naturalSize(): { width: number; height: number } | null;
  start(): void;
  stop(): void;
}

export function newClientId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The multipart JPEG stream in an <img>; a broken stream (server restart, device loss) is
 * opened again after a short wait. */
export class MjpegSource implements VideoSource {
  readonly kind = 'mjpeg' as const;
  readonly element: HTMLImageElement;
  readonly clientId = newClientId();
  private retry: ReturnType<typeof setTimeout> | null = null;
  private running = false;

  constructor(private readonly onState: (state: SourceState) => void) {
    this.element = document.createElement('img');
    this.element.alt = 'Remote screen';
    this.element.draggable = false;
    this.element.decoding = 'async';
    this.element.addEventListener('load', () => this.onState('playing'));
    this.element.addEventListener('error', () => this.scheduleRetry());
  }

  codec(): string {
    return 'MJPEG';
  }

  naturalSize(): { width: number; height: number } | null {
    const { naturalWidth: width, naturalHeight: height } = this.element;
    return width > 0 && height > 0 ? { width, height } : null;
  }

  start(): void {
    this.running = true;
    this.open();
  }

  stop(): void {
    this.running = false;
    if (this.retry) clearTimeout(this.retry);
    // An empty src ends the request; the server drops the client.
    this.element.removeAttribute('src');
  }

  private open(): void {
    if (!this.running) return;
    this.onState('connecting');
    this.element.src = `/api/stream?client_id=${this.clientId}&t=${Date.now()}`;
  }

  private scheduleRetry(): void {
    if (!this.running) return;
    this.onState('failed');
    if (this.retry) clearTimeout(this.retry);
    this.retry = setTimeout(() => this.open(), 1500);
  }
}
