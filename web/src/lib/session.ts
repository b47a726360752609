import { reactive } from 'vue';
import { ApiError, post, request, type AuthCheck } from './api';

/** The server's rule for a new password, said on the page before anything is sent. */
export const MIN_PASSWORD = 4;
export const PASSWORD_RULE = `At least ${MIN_PASSWORD} characters`;
export const PASSWORD_TOO_SHORT = `Password must be at least ${MIN_PASSWORD} characters`;

/** Who is signed in, as the server last said. */
export const session = reactive({
  user: null as string | null,
  authenticated: false,
  /** Why the last session ended ("Session expired", "Logged in elsewhere"), for the login page. */
  endedBecause: '' as string,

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
    await this.check();
  },

  async logout(): Promise<void> {
    try {
      await post('/api/auth/logout');
    } finally {
      this.clear('');
    }
  },

  clear(reason: string): void {
    if (this.authenticated && reason) this.endedBecause = reason;
    this.authenticated = false;
    this.user = null;
  },
});
