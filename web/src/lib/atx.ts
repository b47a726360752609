// ATX power buttons and Wake-on-LAN: the calls of the power panel and the rules it shows before
// anything is sent.
import { get, post } from './api';

export type PowerAction = 'short' | 'long' | 'reset';
export type PowerState = 'on' | 'off' | 'unknown';

export interface AtxStatus {
  available: boolean;
  backend: string;
  initialized: boolean;
  power_status: PowerState;
  led_supported: boolean;
}

export interface WolEntry {
  mac_address: string;
  updated_at: number;
}

/** The ATX section of the device-info event. */
export interface AtxInfo {
  available: boolean;
  backend: string;
  initialized: boolean;
  power_on: boolean;
  error: string | null;
}

export const POWER_ACTIONS: readonly { action: PowerAction; label: string; confirm: string | null }[] = [
  { action: 'short', label: 'Power', confirm: null },
  // Both can lose the target's unsaved work: asked once more.
  { action: 'long', label: 'Force off', confirm: 'Hold the power button for 5 s and force the machine off?' },
  { action: 'reset', label: 'Reset', confirm: 'Press the reset button of the machine?' },
];

/** The question asked before `action`: a short press of a running machine's power button can
 * shut it down, so it is asked too while the LED reads "on". */
export function confirmationFor(action: PowerAction, power: PowerState): string | null {
  if (action === 'short' && power === 'on')
    return 'The machine is on: a press of its power button may shut it down. Press it?';
  return POWER_ACTIONS.find((a) => a.action === action)?.confirm ?? null;
}

/** The form the server stores ("AA:BB:CC:DD:EE:FF"), or null when the text is no MAC address. */
export function normalizeMac(text: string): string | null {
  let mac = text.trim().toUpperCase().replaceAll('-', ':');
  if (/^[0-9A-F]{12}$/.test(mac)) mac = mac.match(/../g)!.join(':');
  return /^([0-9A-F]{2}:){5}[0-9A-F]{2}$/.test(mac) ? mac : null;
}

/**
 * What the panel shows of the power state: the LED when the server reads one, else unknown.
 * The event's `power_on` is false both for "off" and for "no LED", so it only counts once the
 * status said the LED is read.
 */
export function powerStateOf(status: AtxStatus | null, info: AtxInfo | null): PowerState {
  if (!status || !status.led_supported) return 'unknown';
  if (info) return info.power_on ? 'on' : 'off';
  return status.power_status;
}

export function atxStatus(): Promise<AtxStatus> {
  return get<AtxStatus>('/api/atx/status');
}

export async function press(action: PowerAction): Promise<string> {
  const answer = await post<{ message: string | null }>('/api/atx/power', { action });
  return answer.message ?? 'Done';
}

export async function wake(mac: string): Promise<string> {
  const answer = await post<{ message: string | null }>('/api/atx/wol', { mac_address: mac });
  return answer.message ?? 'Sent';
}

export async function wolHistory(limit = 10): Promise<WolEntry[]> {
  const answer = await get<{ history: WolEntry[] }>(`/api/atx/wol/history?limit=${limit}`);
  return answer.history;
}

export type AtxDriver = 'none' | 'gpio' | 'usbrelay' | 'serial';

export interface AtxKeyConfig {
  driver: AtxDriver;
  device: string;
  pin: number;
  active_level: 'high' | 'low';
  baud_rate: number;
}

export interface AtxConfig {
  enabled: boolean;
  power: AtxKeyConfig;
  reset: AtxKeyConfig;
  led: { enabled: boolean; gpio_chip: string; gpio_pin: number; inverted: boolean };
  wol_interface: string;
}

export interface AtxDevices {
  gpio_chips: string[];
  usb_relays: string[];
  serial_ports: string[];
}

/**
 * The members of `now` that differ from `old`, nested objects reduced the same way; empty when
 * nothing changed. The PATCH sends only these, so an untouched button is not checked again.
 */
export function changedMembers<T extends object>(old: T, now: T): Partial<T> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(now)) {
    const before = (old as Record<string, unknown>)[key];
    if (value && typeof value === 'object' && before && typeof before === 'object') {
      const inner = changedMembers(before as object, value as object);
      if (Object.keys(inner).length) out[key] = inner;
    } else if (value !== before) {
      out[key] = value;
    }
  }
  return out as Partial<T>;
}

/** The devices a button of this driver can use, as the device listing names them. */
export function devicesFor(driver: AtxDriver, devices: AtxDevices | null): string[] {
  if (!devices) return [];
  if (driver === 'gpio') return devices.gpio_chips;
  if (driver === 'usbrelay') return devices.usb_relays;
  if (driver === 'serial') return devices.serial_ports;
  return [];
}
