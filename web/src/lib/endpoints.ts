// The USB gadget's endpoint count, as the server counts it, so a form can say before saving
// that a selection will not fit the controller.

export interface GadgetChoice {
  profile: string;
  /** The flags of a "custom" profile. */
  functions?: { keyboard: boolean; mouse_relative: boolean; mouse_absolute: boolean; consumer: boolean };
  keyboardLeds: boolean;
  msd: boolean;
  budget: string;
  udc?: string | null;
}

const PROFILES: Record<string, { keyboard: boolean; count: number }> = {
  full: { keyboard: true, count: 4 },
  full_no_consumer: { keyboard: true, count: 3 },
  legacy_keyboard: { keyboard: true, count: 1 },
  legacy_mouse_relative: { keyboard: false, count: 1 },
};

export function requiredEndpoints(c: GadgetChoice): number {
  let keyboard: boolean;
  let count: number;
  if (c.profile === 'custom') {
    const f = c.functions ?? { keyboard: false, mouse_relative: false, mouse_absolute: false, consumer: false };
    keyboard = f.keyboard;
    count = [f.keyboard, f.mouse_relative, f.mouse_absolute, f.consumer].filter(Boolean).length;
  } else {
    ({ keyboard, count } = PROFILES[c.profile] ?? PROFILES.full);
  }
  return count + (keyboard && c.keyboardLeds ? 1 : 0) + (c.msd ? 2 : 0);
}

/** null: no limit. "auto" is 5 on a MUSB controller, 6 on any other or when none is named. */
export function endpointLimit(budget: string, udc?: string | null): number | null {
  if (budget === 'five') return 5;
  if (budget === 'six') return 6;
  if (budget === 'unlimited') return null;
  return udc && udc.toLowerCase().includes('musb') ? 5 : 6;
}

/** What is wrong with the choice and how to fix it, or '' when it fits. */
export function endpointProblem(c: GadgetChoice): string {
  const required = requiredEndpoints(c);
  const limit = endpointLimit(c.budget, c.udc);
  if (limit === null || required <= limit) return '';
  const fixes: string[] = [];
  if (c.msd) fixes.push('turn off virtual media (2)');
  if (c.keyboardLeds && required - 1 <= limit) fixes.push('turn off the keyboard LEDs (1)');
  if (c.profile === 'full') fixes.push('choose "Keyboard and mice" (1 fewer)');
  return `These choices need ${required} USB endpoints; the controller has ${limit}.` + (fixes.length ? ` To fit: ${fixes.join(', or ')}.` : '');
}
