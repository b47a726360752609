import { reactive } from 'vue';
import { ApiError, post, request, type AuthCheck } from './api';

/** The server's rule for a new password, said on the page before anything is sent. */
export const MIN_PASSWORD = 4;
export const PASSWORD_RULE = `At least ${MIN_PASSWORD} characters`;
export const PASSWORD_TOO_SHORT = `Password must be at least ${MIN_PASSWORD} characters`;

/** The close code with which the server ends a socket whose session ended; the reason is the
 * same text a request of that session is refused with. */
export const SESSION_ENDED_CLOSE = 1008;

/**
 * What the login page says about a session that ended, from the server's refusal. The browser
 * drops the cookie when the session expires, so an expired one is mostly refused as "Not
 * authenticated". `serverLeft`: the server went away meanwhile; it keeps sessions in memory only,
 * so one it no longer knows ended with its restart.
 */
export function endedText(refusal: string, serverLeft = false): string {
  switch (refusal) {
    case 'Logged in elsewhere':
      return 'Logged in elsewhere';
    case 'Password changed':
      return 'The password was changed';
    case 'Session expired':
    case 'Not authenticated':
      return serverLeft ? 'The server restarted' : 'Your session expired';
    default:
      return refusal;
  }
}

/** Who is signed in, as the server last said. */
export const session = reactive({
  user: null as string | null,
  authenticated: false,
  /** Why the last session ended, in words, for the login page. */
  endedBecause: '' as string,
  /** The server went away since this session was last seen working (see `endedText`). */
  serverLeft: false,

  async check(): Promise<boolean> {
    try {
      const answer = await request<AuthCheck>('GET', '/api/auth/check', undefined, true);
      this.authenticated = answer.authenticated;
      this.user = answer.user;
      return answer.authenticated;
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        this.clear(e.message);
        return false;
      }
      throw e;
    }
  },

  async login(username: string, password: string): Promise<void> {
    await post('/api/auth/login', { username, password });
    this.endedBecause = '';
    this.serverLeft = false;
    await this.check();
  },

  async logout(): Promise<void> {
    try {
      await post('/api/auth/logout');
    } finally {
      this.clear('');
    }
  },

  /** `refusal`: the server's text for the ended session; empty for a sign-out of one's own. */
  clear(refusal: string): void {
    if (this.authenticated && refusal) this.endedBecause = endedText(refusal, this.serverLeft);
    this.authenticated = false;
    this.user = null;
  },
});
