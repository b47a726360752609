import { afterEach, describe, expect, it, vi } from 'vitest';
import { changedMembers, confirmationFor, normalizeMac, powerStateOf, press, wolHistory, type AtxInfo, type AtxStatus } from '../src/lib/atx';

describe('MAC addresses', () => {
  it('takes the forms the server takes and writes the stored one', () => {
    const cases: [string, string | null][] = [
      ['aa:bb:cc:dd:ee:ff', 'AA:BB:CC:DD:EE:FF'],
      [' 02-1a-2b-3c-4d-5e ', '02:1A:2B:3C:4D:5E'],
      ['021A2B3C4D5E', '02:1A:2B:3C:4D:5E'],
      ['aabbccddee', null],
      ['AA:BB:CC:DD:EE:GG', null],
      ['AA:BB:CC:DD:EE:FF:00', null],
      ['AABB:CCDD:EEFF', null],
      ['', null],
    ];
    for (const [text, mac] of cases) expect(normalizeMac(text), text).toBe(mac);
  });
});

describe('power state', () => {
  const status = (led: boolean, power: AtxStatus['power_status'] = 'off'): AtxStatus => ({
    available: true, backend: 'power: yes, reset: yes', initialized: true, power_status: power, led_supported: led,
  });
  const info = (on: boolean): AtxInfo => ({ available: true, backend: '', initialized: true, power_on: on, error: null });

  it('follows the LED events once the status said an LED is read', () => {
    expect(powerStateOf(status(true, 'off'), info(true))).toBe('on');
    expect(powerStateOf(status(true, 'on'), info(false))).toBe('off');
    expect(powerStateOf(status(true, 'on'), null)).toBe('on');
  });

  it('is unknown without an LED, whatever the event says', () => {
    expect(powerStateOf(status(false), info(false))).toBe('unknown');
    expect(powerStateOf(null, info(true))).toBe('unknown');
  });
});

describe('calls', () => {
  afterEach(() => vi.unstubAllGlobals());

  function answer(body: unknown, status = 200) {
    const fetch = vi.fn(async (_path: string, _init?: RequestInit) => new Response(JSON.stringify(body), { status }));
    vi.stubGlobal('fetch', fetch);
    return fetch;
  }

  it('sends the action and gives the server message', async () => {
    const fetch = answer({ success: true, message: 'Power long press (force off) executed' });
    await expect(press('long')).resolves.toBe('Power long press (force off) executed');
    const [path, init] = fetch.mock.calls[0];
    expect(path).toBe('/api/atx/power');
    expect(init?.method).toBe('POST');
    expect(JSON.parse(init?.body as string)).toEqual({ action: 'long' });
  });

  it('turns a failed release into an error, not a success', async () => {
    answer({ success: false, message: 'Internal error: GPIO release failed: Input/output error' });
    await expect(press('short')).rejects.toThrow('GPIO release failed');
  });

  it('reads the history list', async () => {
    const fetch = answer({ history: [{ mac_address: 'AA:BB:CC:DD:EE:FF', updated_at: 1700000000 }] });
    await expect(wolHistory(3)).resolves.toEqual([{ mac_address: 'AA:BB:CC:DD:EE:FF', updated_at: 1700000000 }]);
    expect(fetch.mock.calls[0][0]).toBe('/api/atx/wol/history?limit=3');
  });
});

describe('the settings PATCH body', () => {
  it('holds only the changed members, nested ones reduced alike', () => {
    const key = { driver: 'gpio', device: '/dev/gpiochip0', pin: 3, active_level: 'high', baud_rate: 9600 };
    const old = { enabled: false, power: key, reset: { ...key, pin: 4 }, led: { enabled: false, gpio_pin: 0 }, wol_interface: '' };
    const cases: [object, object][] = [
      [old, {}],
      [{ ...old, enabled: true }, { enabled: true }],
      [{ ...old, power: { ...key, pin: 5 } }, { power: { pin: 5 } }],
      [{ ...old, led: { enabled: true, gpio_pin: 7 }, wol_interface: 'eth0' }, { led: { enabled: true, gpio_pin: 7 }, wol_interface: 'eth0' }],
    ];
    for (const [now, body] of cases) expect(changedMembers(old, now)).toEqual(body);
  });
});

describe('power confirmation', () => {
  it.each([
    ['short', 'on', 'may shut it down'],
    ['short', 'off', null],
    ['short', 'unknown', null],
    ['long', 'off', 'force the machine off'],
    ['reset', 'on', 'reset button'],
  ] as const)('%s while %s', (action, power, asked) => {
    const question = confirmationFor(action, power);
    if (asked === null) expect(question).toBeNull();
    else expect(question).toContain(asked);
  });
});
