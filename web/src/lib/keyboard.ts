import { KeyAction, keyboardMessage } from './hidProtocol';
import { isModifierUsage, keystrokeOf, modifierBit, Usage } from './keys';

/** The keys held on the remote side, and the messages that change them. The modifier byte of
 * each message is the state after the event, as the device reports it. */
export class KeyboardState {
  private held = new Set<number>();
  private modifiers = 0;

  get modifierByte(): number {
    return this.modifiers;
  }

  isHeld(usage: number): boolean {
    return this.held.has(usage);
  }

  /** Null when the key is already down (auto-repeat: the host repeats by itself). */
  down(usage: number): Uint8Array | null {
    if (this.held.has(usage)) return null;
    this.held.add(usage);
    this.modifiers |= modifierBit(usage);
    return keyboardMessage(KeyAction.down, usage, this.modifiers);
  }

  /** Null for a key that is not down. */
  up(usage: number): Uint8Array | null {
    if (!this.held.delete(usage)) return null;
    this.modifiers &= ~modifierBit(usage) & 0xff;
    return keyboardMessage(KeyAction.up, usage, this.modifiers);
  }

  /** Releases every held key: plain keys first, then the modifiers. */
  releaseAll(): Uint8Array[] {
    const keys = [...this.held];
    const order = [...keys.filter((u) => !isModifierUsage(u)), ...keys.filter(isModifierUsage)];
    return order.map((u) => this.up(u)!);
  }

  /** Presses `usages` in order and releases them in reverse, leaving held keys as they were. */
  chord(usages: number[]): Uint8Array[] {
    const pressed = usages.filter((u) => !this.held.has(u));
    const out = pressed.map((u) => this.down(u)!);
    for (const u of [...pressed].reverse()) out.push(this.up(u)!);
    return out;
  }
}

export const CTRL_ALT_DEL = [Usage.ControlLeft, Usage.AltLeft, Usage.Delete];

/** Per character of `text` the messages that type it on a US layout (each group leaves no key
 * down), and the characters that have no key there. */
export function textToStrokes(text: string): { strokes: Uint8Array[][]; skipped: string[] } {
  const state = new KeyboardState();
  const strokes: Uint8Array[][] = [];
  const skipped: string[] = [];
  for (const ch of text.replace(/\r\n?/g, '\n')) {
    const stroke = keystrokeOf(ch);
    if (!stroke) {
      skipped.push(ch);
      continue;
    }
    strokes.push(state.chord(stroke.shift ? [Usage.ShiftLeft, stroke.usage] : [stroke.usage]));
  }
  return { strokes, skipped };
}

/** The messages that type `text` on a US layout, and the characters that have no key there. */
export function textToMessages(text: string): { messages: Uint8Array[]; skipped: string[] } {
  const { strokes, skipped } = textToStrokes(text);
  return { messages: strokes.flat(), skipped };
}

/** The characters of `text` that cannot be typed, each once, in order of appearance. */
export function untypable(text: string): string[] {
  return [...new Set(textToStrokes(text).skipped)];
}
