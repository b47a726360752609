// A restart asked for from a page: the page waits for the server to come back, then goes to the
// login page, since the restarted server knows no session (it keeps them in memory only).
import { ApiError, post, request, type AuthCheck } from './api';
import { session } from './session';

export interface RestartWait {
  /** How long the page waits for the server to come back. */
  limitMs: number;
  /** How often it asks meanwhile. */
  everyMs: number;
}

export const RESTART_WAIT: RestartWait = { limitMs: 90000, everyMs: 500 };

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Asks the server to restart and waits until it refuses this session: the sign that the new
 * process answers. The refusal goes through the page's 401 handler, which shows the login page
 * with the reason. False when the server has not come back within the limit; a refused restart
 * throws.
 */
export async function restartServer(wait: RestartWait = RESTART_WAIT): Promise<boolean> {
  await post('/api/system/restart');
  session.serverLeft = true;
  const deadline = Date.now() + wait.limitMs;
  while (Date.now() < deadline) {
    await pause(wait.everyMs);
    try {
      // Still answered: the old process has not stopped yet.
      await request<AuthCheck>('GET', '/api/auth/check');
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) return true;
      // No answer: the server is between its two processes.
    }
  }
  return false;
}
