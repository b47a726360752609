import { describe, expect, it } from 'vitest';
import { endedText } from '../src/lib/session';

describe('why a session ended, in words', () => {
  it.each([
    // The browser drops an expired session's cookie: the server then sees none.
    ['Not authenticated', false, 'Your session expired'],
    ['Session expired', false, 'Your session expired'],
    ['Logged in elsewhere', false, 'Logged in elsewhere'],
    ['Password changed', false, 'The password was changed'],
    // A server that went away meanwhile knows no session of before.
    ['Session expired', true, 'The server restarted'],
    ['Not authenticated', true, 'The server restarted'],
    ['Logged in elsewhere', true, 'Logged in elsewhere'],
    ['Something new', false, 'Something new'],
  ])('%s (server left: %s)', (refusal, left, text) => expect(endedText(refusal, left)).toBe(text));
});
