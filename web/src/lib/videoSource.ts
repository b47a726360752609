// Where the remote screen comes from. The console mounts a source's element and asks it for the
// picture's size; MJPEG is an <img> on /api/stream. A WebRTC source (a <video>) implements the
// same interface; when it cannot connect, the console says why and tries again later (the server
// refuses MJPEG in WebRTC mode).

import { decodedRate, type DecodedCount } from './frameRate';
import { RetryPlan } from './retry';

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
  /** Settles once the server was told (WebRTC), so a sign-out can wait for it. */
  stop(): void | Promise<void>;
}

export function newClientId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The multipart JPEG stream in an <img>; a broken stream (server restart, device loss) is
 * opened again after a wait that grows while it keeps failing, and brought forward (never
 * sooner than a second after the last try) when the server says frames flow again. */
export class MjpegSource implements VideoSource {
  readonly kind = 'mjpeg' as const;
  readonly element: HTMLImageElement;
  readonly clientId = newClientId();
  private readonly retry = new RetryPlan([1500, 3000, 6000, 10000], 1000);
  private running = false;

  constructor(private readonly onState: (state: SourceState) => void) {
    this.element = document.createElement('img');
    this.element.alt = 'Remote screen';
    this.element.draggable = false;
    this.element.decoding = 'async';
    this.element.addEventListener('load', () => {
      this.retry.succeeded();
      this.onState('playing');
    });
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
    this.retry.cancel();
    // An empty src ends the request; the server drops the client.
    this.element.removeAttribute('src');
  }

  /** The server says frames flow again: the stream, which ended with them, opens again soon. */
  resume(): void {
    if (!this.running) return;
    if (!this.retry.pending) this.retry.schedule(() => this.open());
    this.retry.soon();
  }

  private open(): void {
    if (!this.running) return;
    this.retry.tried();
    this.onState('connecting');
    this.element.src = `/api/stream?client_id=${this.clientId}&t=${Date.now()}`;
  }

  private scheduleRetry(): void {
    if (!this.running) return;
    this.onState('failed');
    this.retry.schedule(() => this.open());
  }
}

interface IceServersAnswer {
  ice_servers: RTCIceServer[];
}
interface OfferAnswer {
  sdp: string;
  session_id: string;
  ice_candidates: RTCIceCandidateInit[];
}

/** `keepalive`: the request outlives the page that sends it (a close as the page goes). */
async function postJson<T>(path: string, body: unknown, keepalive = false): Promise<T> {
  const response = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    keepalive,
  });
  const text = await response.text();
  let parsed: { success?: boolean; message?: string } = {};
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    // a plain-text refusal: its text is the reason
  }
  if (!response.ok || parsed.success === false)
    throw new Error(typeof parsed.message === 'string' ? parsed.message : text || `${response.status} ${response.statusText}`);
  return parsed as T;
}

/** The server's WebRTC stream in a <video>. `onFailed` is told once, with the reason in words,
 * when the server refused the offer, no picture came within the connect time or the connection
 * broke. */
export class WebRtcSource implements VideoSource {
  readonly kind = 'webrtc' as const;
  readonly element: HTMLVideoElement;
  readonly clientId = newClientId();
  private pc: RTCPeerConnection | null = null;
  private sessionId: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private codecName: string | null = null;

  constructor(
    private readonly onState: (state: SourceState) => void,
    private readonly onFailed: (reason: string) => void,
    private readonly connectMs = 10000,
  ) {
    this.element = document.createElement('video');
    this.element.muted = true;
    this.element.autoplay = true;
    this.element.playsInline = true;
    this.element.addEventListener('playing', () => {
      if (this.timer) clearTimeout(this.timer);
      this.onState('playing');
    });
  }

  codec(): string | null {
    return this.codecName;
  }

  private decoded: DecodedCount | null = null;

  /** Frames per second this browser decodes now; null before the first frames. */
  async decodedFps(): Promise<number | null> {
    const stats = await this.pc?.getStats().catch(() => null);
    if (!stats) return null;
    const { fps, count } = decodedRate(stats.values(), this.decoded);
    this.decoded = count;
    return fps;
  }

  naturalSize(): { width: number; height: number } | null {
    const { videoWidth: width, videoHeight: height } = this.element;
    return width > 0 && height > 0 ? { width, height } : null;
  }

  start(): void {
    this.running = true;
    window.addEventListener('pagehide', this.onPageHide);
    this.onState('connecting');
    this.timer = setTimeout(() => this.fail(`no picture came within ${this.connectMs / 1000} s`), this.connectMs);
    this.connect().catch((e: unknown) => this.fail(e instanceof Error ? e.message : String(e)));
  }

  stop(keepalive = false): Promise<void> {
    this.running = false;
    window.removeEventListener('pagehide', this.onPageHide);
    if (this.timer) clearTimeout(this.timer);
    this.pc?.close();
    this.pc = null;
    this.element.srcObject = null;
    const id = this.sessionId;
    this.sessionId = null;
    if (!id) return Promise.resolve();
    return postJson('/api/webrtc/close', { session_id: id }, keepalive).then(
      () => undefined,
      () => undefined,
    );
  }

  /** A closed or reloaded tab unmounts nothing: the server is told as the page goes. A page kept
   * in the back/forward cache plays again when it comes back. */
  private readonly onPageHide = (event: PageTransitionEvent): void => {
    if (!this.running) return;
    void this.stop(true);
    if (event.persisted) window.addEventListener('pageshow', () => this.start(), { once: true });
  };

  /** A candidate the server found after its answer (the "webrtc.ice_candidate" event). */
  addRemoteCandidate(sessionId: unknown, candidate: unknown): void {
    if (!this.pc || sessionId !== this.sessionId || !candidate) return;
    this.pc.addIceCandidate(candidate as RTCIceCandidateInit).catch(() => undefined);
  }

  private fail(reason: string): void {
    if (!this.running) return;
    this.stop();
    this.onState('failed');
    this.onFailed(reason);
  }

  private async connect(): Promise<void> {
    const servers = await fetch('/api/webrtc/ice-servers', { credentials: 'same-origin' })
      .then((r) => r.json() as Promise<IceServersAnswer>)
      .catch(() => ({ ice_servers: [] }));
    const pc = new RTCPeerConnection({ iceServers: servers.ice_servers, bundlePolicy: 'max-bundle' });
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.ontrack = (e) => {
      this.element.srcObject = new MediaStream([e.track]);
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.fail('the connection broke');
    };
    // Trickle ICE: the offer goes out at once, our candidates follow as they are found.
    const pending: RTCIceCandidateInit[] = [];
    const send = (candidate: RTCIceCandidateInit) =>
      postJson('/api/webrtc/ice', { session_id: this.sessionId, candidate }).catch(() => undefined);
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      const candidate = e.candidate.toJSON();
      if (this.sessionId) send(candidate);
      else pending.push(candidate);
    };
    await pc.setLocalDescription(await pc.createOffer());
    if (!this.running || !pc.localDescription) return;
    const answer = await postJson<OfferAnswer>('/api/webrtc/offer', { sdp: pc.localDescription.sdp });
    this.sessionId = answer.session_id;
    if (!this.running) return this.stop();
    for (const candidate of pending.splice(0)) send(candidate);
    this.codecName = /a=rtpmap:\d+ ([A-Za-z0-9]+)\/90000/.exec(answer.sdp)?.[1] ?? null;
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    for (const c of answer.ice_candidates) await pc.addIceCandidate(c).catch(() => undefined);
  }
}
