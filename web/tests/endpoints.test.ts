import { describe, expect, it } from 'vitest';
import { endpointLimit, endpointProblem, requiredEndpoints, type GadgetChoice } from '../src/lib/endpoints';

const choice = (c: Partial<GadgetChoice>): GadgetChoice => ({ profile: 'full', keyboardLeds: true, msd: true, budget: 'auto', ...c });

describe('gadget endpoints', () => {
  it.each([
    [choice({}), 7],
    [choice({ profile: 'full_no_consumer' }), 6],
    [choice({ profile: 'legacy_mouse_relative' }), 3], // no keyboard: the LED switch adds nothing
    [choice({ msd: false, keyboardLeds: false }), 4],
    [choice({ profile: 'custom', functions: { keyboard: false, mouse_relative: true, mouse_absolute: true, consumer: false } }), 4],
  ])('counts %o as %i', (c, n) => expect(requiredEndpoints(c)).toBe(n));

  it('takes the controller into account for the automatic budget', () => {
    expect(endpointLimit('auto', 'musb-hdrc.0')).toBe(5);
    expect(endpointLimit('auto', 'fe980000.usb')).toBe(6);
    expect(endpointLimit('auto', null)).toBe(6);
    expect(endpointLimit('unlimited')).toBeNull();
  });

  it('names the count, the limit and only the changes that help', () => {
    expect(endpointProblem(choice({ profile: 'full_no_consumer' }))).toBe('');
    expect(endpointProblem(choice({ budget: 'unlimited' }))).toBe('');
    const over = endpointProblem(choice({}));
    expect(over).toContain('need 7 USB endpoints; the controller has 6');
    expect(over).toContain('virtual media');
    expect(over).toContain('keyboard LEDs');
    // Five endpoints: the LEDs alone would not make it fit, so they are not offered.
    const musb = endpointProblem(choice({ udc: 'musb-hdrc.0' }));
    expect(musb).toContain('the controller has 5');
    expect(musb).not.toContain('keyboard LEDs');
  });
});
