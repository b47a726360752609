// What the console says over the picture and in its input field, from the server's events.
import type { HidLink } from './hidSocket';

const SIGNAL_REASONS: Record<string, string> = {
  no_signal: 'No signal',
  no_cable: 'No signal: no cable',
  no_sync: 'No signal: no sync',
  out_of_range: 'No signal: out of range',
  uvc_usb_error: 'No signal: USB error of the capture device',
  uvc_capture_stall: 'No signal: capture stalled',
};

/**
 * The notice over the picture for a "stream.state_changed" state and reason; null while the
 * picture is live or the state says nothing about it (ready, uninitialized).
 */
export function pictureNotice(state: string | null, reason: string | null | undefined, device?: string | null): string | null {
  const name = device ? ` (${device})` : '';
  switch (state) {
    case 'no_signal':
      return SIGNAL_REASONS[reason ?? ''] ?? 'No signal';
    // The server looks for the lost device again and again: "recovering" is the state it reports then.
    case 'device_lost':
    case 'recovering':
      return `Capture device lost${name}: waiting for it to return…`;
    case 'device_busy':
      // The capture restarts for new settings (a size or format the source changed to).
      if (reason === 'config_changing') return 'Applying video settings…';
      return `Capture device busy${name}: another program holds it`;
    case 'error':
      return 'Capture error: retrying…';
    default:
      return null;
  }
}

/** The notice for the state of GET /api/stream/status, which names each signal state on its own. */
export function statusNotice(state: string, device?: string | null): string | null {
  return SIGNAL_REASONS[state] ?? pictureNotice(state, null, device);
}

export interface HidInfo {
  backend: string;
  available?: boolean;
  initialized?: boolean;
  error: string | null;
}

/** The console's input field: the link, and when input cannot work, why. */
export function inputText(link: HidLink, hid: HidInfo | null | undefined): string {
  if (link !== 'unavailable') return `Input: ${link}`;
  if (hid && (hid.backend === 'none' || hid.backend === '' || hid.backend === 'None'))
    return 'Input: unavailable (no keyboard and mouse back-end is set: Settings, Keyboard and mouse)';
  if (hid?.error) return `Input: unavailable (${hid.error})`;
  return 'Input: unavailable (the back-end is not ready: see Settings, Keyboard and mouse)';
}

export interface VideoInfo {
  available: boolean;
  online: boolean;
  error: string | null;
}

/** The signal line of the video settings, from the device-info snapshot (null: none came yet). */
export function signalText(video: VideoInfo | null | undefined): string {
  if (!video) return 'Signal: unknown';
  if (video.online) return 'Signal: present';
  if (video.error) return `Signal: ${video.error}`;
  // The capture is paused without viewers: nothing reads the signal then.
  if (video.available) return 'Signal: unknown while nothing captures';
  return 'Signal: unknown (no capture device open)';
}
