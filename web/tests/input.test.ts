import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { InputController } from '../src/lib/input';

const hex = (ms: Uint8Array[]) => ms.map((b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(' '));
// A 1920x1080 picture in an element of the same aspect, 1000 pixels wide at (0, 0).
const element = { getBoundingClientRect: () => ({ left: 0, top: 0, width: 1000, height: 562.5 }) } as unknown as Element;
const mouse = (fields: Partial<MouseEvent>) => ({ button: 0, clientX: 0, clientY: 0, movementX: 0, movementY: 0, ...fields }) as MouseEvent;

describe('input controller', () => {
  let sent: Uint8Array[];
  let input: InputController;
  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    input = new InputController((m) => sent.push(m), () => ({ width: 1920, height: 1080 }));
  });
  afterEach(() => vi.useRealTimers());

  it('sends only the newest of a burst of absolute moves', () => {
    input.mouseMove(mouse({ clientX: 100, clientY: 100 }), element);
    input.mouseMove(mouse({ clientX: 999, clientY: 561.5 }), element);
    vi.runAllTimers();
    expect(hex(sent)).toEqual(['02 01 ff 7f ff 7f 00']);
  });

  it('moves the pointer to a click before the button goes down, and up only once', () => {
    input.mouseButton(mouse({ clientX: 0, clientY: 0 }), element, true);
    input.mouseButton(mouse({ clientX: 0, clientY: 0, button: 2 }), element, false);
    input.mouseButton(mouse({ clientX: 0, clientY: 0 }), element, false);
    input.mouseButton(mouse({ clientX: 0, clientY: 0 }), element, false);
    expect(hex(sent)).toEqual([
      '02 01 00 00 00 00 00', '02 02 00 00 00 00 00', '02 01 00 00 00 00 00', '02 03 00 00 00 00 00',
    ]);
  });

  it('sums relative motion and splits what one report cannot carry', () => {
    input.mode = 'relative';
    input.mouseMove(mouse({ movementX: 200, movementY: -10 }), element);
    input.mouseMove(mouse({ movementX: 100, movementY: -1 }), element);
    vi.runAllTimers();
    expect(hex(sent)).toEqual(['02 00 7f 00 f5 ff 00', '02 00 7f 00 00 00 00', '02 00 2e 00 00 00 00']);
  });

  it('lets go of keys and buttons on blur', () => {
    input.keyDown({ code: 'ShiftLeft' } as KeyboardEvent);
    input.keyDown({ code: 'KeyQ' } as KeyboardEvent);
    input.mouseButton(mouse({ button: 0 }), element, true);
    sent = [];
    input.releaseAll();
    expect(hex(sent)).toEqual(['01 01 14 02', '01 01 e1 00', '02 03 00 00 00 00 00']);
  });

  it('does not take keys it has no usage for', () => {
    expect(input.keyDown({ code: 'Fn' } as KeyboardEvent)).toBe(false);
    expect(input.keyDown({ code: 'KeyA' } as KeyboardEvent)).toBe(true);
    expect(input.keyDown({ code: 'KeyA' } as KeyboardEvent)).toBe(true);
    expect(hex(sent)).toEqual(['01 00 04 00']);
  });
});
