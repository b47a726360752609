// JSON calls to the server. An answer of 401 means the session is gone: the listener set by the
// router sends the user back to the login page.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

let onUnauthorized: ((message: string) => void) | null = null;

export function setUnauthorizedHandler(handler: (message: string) => void): void {
  onUnauthorized = handler;
}

function errorText(status: number, statusText: string, text: string): string {
  try {
    const body = JSON.parse(text);
    if (body && typeof body.message === 'string') return body.message;
  } catch {
    // not JSON: the server's plain-text refusal
  }
  return text || `${status} ${statusText}`;
}

/**
 * `quiet`: a 401 is only thrown, not reported as a lost session. `record`: the answer's own
 * `success` member is data (the upgrade status), not a failure of the call.
 */
export async function request<T>(method: string, path: string, body?: unknown, quiet = false, record = false): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  const response = await fetch(path, init);
  return readAnswer<T>(response.status, response.statusText, await response.text(), quiet, record);
}

/**
 * The parsed answer of a call, or the ApiError it stands for: an HTTP failure, or (unless
 * `record`) an answer of 200 with {"success": false, "message": ...}. Shared by fetch and by the
 * uploads, which go through XMLHttpRequest for their progress.
 */
export function readAnswer<T>(status: number, statusText: string, text: string, quiet = false, record = false): T {
  if (status < 200 || status > 299) {
    const message = errorText(status, statusText, text);
    if (status === 401 && onUnauthorized && !quiet) onUnauthorized(message);
    throw new ApiError(status, message);
  }
  const parsed = text ? JSON.parse(text) : {};
  if (!record && parsed && parsed.success === false) throw new ApiError(status, parsed.message ?? 'Request failed');
  return parsed as T;
}

export const get = <T>(path: string) => request<T>('GET', path);
export const post = <T>(path: string, body?: unknown) => request<T>('POST', path, body ?? {});
export const patch = <T>(path: string, body: unknown) => request<T>('PATCH', path, body);
export const del = <T>(path: string) => request<T>('DELETE', path);

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface SetupStatus {
  initialized: boolean;
  needs_setup: boolean;
  hid?: string[];
  video_capture?: string[];
}

export interface AuthCheck {
  authenticated: boolean;
  user: string | null;
}

export interface LedState {
  num_lock: boolean;
  caps_lock: boolean;
  scroll_lock: boolean;
  compose: boolean;
  kana: boolean;
}

export interface HidStatus {
  available: boolean;
  backend: string;
  initialized: boolean;
  online: boolean;
  supports_absolute_mouse: boolean;
  keyboard_leds_enabled: boolean;
  led_state: LedState;
  device: string | null;
  error: string | null;
}

export function wsUrl(path: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${path}`;
}
