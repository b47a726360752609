import { describe, expect, it } from 'vitest';
import { KeyAction } from '../src/lib/hidProtocol';
import { textToStrokes, untypable } from '../src/lib/keyboard';
import { PasteTyper } from '../src/lib/paste';

// The keys a stream of keyboard messages leaves down on the remote side.
function heldAfter(messages: Uint8Array[]): Set<number> {
  const held = new Set<number>();
  for (const m of messages) {
    if (m[1] === KeyAction.down) held.add(m[2]);
    else held.delete(m[2]);
  }
  return held;
}

describe('paste typing', () => {
  it('stops between two characters with no key left down', async () => {
    const sent: Uint8Array[] = [];
    const typer = new PasteTyper((m) => (sent.push(m), true), (typed) => typed === 3 && typer.stop(), 0);
    const { strokes } = textToStrokes('AbCdEfGh');
    expect(await typer.type(strokes)).toBe('stopped');
    expect(sent).toEqual(strokes.slice(0, 3).flat());
    expect(heldAfter(sent).size).toBe(0);
    expect(typer.busy).toBe(false);
  });

  it('types everything and reports each character', async () => {
    const seen: string[] = [];
    const typer = new PasteTyper(() => true, (typed, total) => seen.push(`${typed}/${total}`), 0);
    expect(await typer.type(textToStrokes('Hi!').strokes)).toBe('done');
    expect(seen).toEqual(['0/3', '1/3', '2/3', '3/3']);
  });

  it('ends when the input channel closes', async () => {
    let left = 5;
    const typer = new PasteTyper(() => left-- > 0, () => undefined, 0);
    expect(await typer.type(textToStrokes('abcdef').strokes)).toBe('disconnected');
  });

  it('lists each character without a key once, before anything is typed', () => {
    expect(untypable('Grüße, café ü €')).toEqual(['ü', 'ß', 'é', '€']);
    expect(untypable('plain ASCII\ttext\n')).toEqual([]);
  });
});
