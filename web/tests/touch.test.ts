import { describe, expect, it } from 'vitest';
import { TouchMapper, type TouchAction } from '../src/lib/touch';

// Timers run by hand: `fire` runs the pending long-press.
function mapper() {
  const actions: TouchAction[] = [];
  let pending: (() => void) | null = null;
  const touch = new TouchMapper((a) => actions.push(a), 600, 10, {
    set: (run) => ((pending = run), 1),
    clear: () => (pending = null),
  });
  return { touch, actions, fire: () => pending?.() };
}
const down = (button: number, x: number, y: number) => ({ kind: 'button', button, down: true, at: { x, y } });
const up = (button: number, x: number, y: number) => ({ kind: 'button', button, down: false, at: { x, y } });
const move = (x: number, y: number) => ({ kind: 'move', at: { x, y } });

describe('touch as a mouse', () => {
  it('clicks where a finger taps, even when it wobbles a little', () => {
    const { touch, actions, fire } = mapper();
    touch.start([{ x: 100, y: 50 }]);
    touch.move([{ x: 104, y: 53 }]);
    touch.end([]);
    fire(); // too late: the finger is up
    expect(actions).toEqual([move(100, 50), down(0, 100, 50), up(0, 100, 50)]);
  });

  it('right-clicks on a long press and sends nothing more when the finger lifts', () => {
    const { touch, actions, fire } = mapper();
    touch.start([{ x: 10, y: 20 }]);
    fire();
    touch.end([]);
    expect(actions).toEqual([move(10, 20), down(2, 10, 20), up(2, 10, 20)]);
  });

  it('drags with the left button from where the finger went down', () => {
    const { touch, actions, fire } = mapper();
    touch.start([{ x: 0, y: 0 }]);
    touch.move([{ x: 30, y: 0 }]);
    fire(); // a hold after the move is no right-click
    touch.move([{ x: 60, y: 40 }]);
    touch.end([]);
    expect(actions).toEqual([move(0, 0), down(0, 0, 0), move(30, 0), move(60, 40), up(0, 60, 40)]);
  });

  it('scrolls with two fingers and lets go of a drag that became a scroll', () => {
    const { touch, actions } = mapper();
    touch.start([{ x: 0, y: 200 }]);
    touch.move([{ x: 0, y: 230 }]);
    touch.start([{ x: 0, y: 230 }, { x: 40, y: 230 }]);
    touch.move([{ x: 0, y: 150 }, { x: 40, y: 150 }]);
    touch.end([{ x: 0, y: 150 }]);
    touch.move([{ x: 0, y: 100 }]); // the last finger still scrolls
    touch.end([]);
    expect(actions).toEqual([move(0, 200), down(0, 0, 200), move(0, 230), up(0, 0, 230), { kind: 'scroll', deltaY: 80 }, { kind: 'scroll', deltaY: 50 }]);
    // A new touch after all fingers left starts afresh.
    touch.start([{ x: 5, y: 5 }]);
    expect(actions.at(-1)).toEqual(move(5, 5));
  });
});
