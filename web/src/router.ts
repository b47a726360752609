import { createRouter, createWebHistory } from 'vue-router';
import { get, setUnauthorizedHandler, type SetupStatus } from './lib/api';
import { events } from './lib/events';
import { SESSION_ENDED_CLOSE, session } from './lib/session';
import LoginView from './views/LoginView.vue';

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', redirect: '/console' },
    { path: '/login', component: LoginView, meta: { public: true } },
    { path: '/setup', component: () => import('./views/SetupView.vue'), meta: { public: true } },
    { path: '/console', component: () => import('./views/ConsoleView.vue') },
    { path: '/terminal', component: () => import('./views/TerminalView.vue') },
    { path: '/settings/:section?', component: () => import('./views/SettingsView.vue') },
    { path: '/:rest(.*)*', redirect: '/console' },
  ],
});

let setupDone = false;

router.beforeEach(async (to) => {
  if (!setupDone) {
    try {
      const status = await get<SetupStatus>('/api/setup');
      setupDone = status.initialized;
    } catch {
      // Server unreachable: let the page load and show its own errors.
      setupDone = true;
    }
    if (!setupDone) return to.path === '/setup' ? true : '/setup';
  }
  if (to.path === '/setup') return '/login';
  // Signed out, the event socket could only be refused again and again.
  if (to.meta.public) {
    events.stop();
    return true;
  }
  if (await session.check()) {
    // Every signed-in page holds the event socket: through it the page learns at once that its
    // session ended, whichever page it is.
    events.start();
    return true;
  }
  return { path: '/login', query: { next: to.fullPath } };
});

export function setupFinished(): void {
  setupDone = true;
}

function toLogin(): void {
  const current = router.currentRoute.value;
  if (!current.meta.public) router.replace({ path: '/login', query: { next: current.fullPath } });
}

// A call answered 401 anywhere: the session has ended; back to the login page.
setUnauthorizedHandler((message) => {
  session.clear(message);
  toLogin();
});

events.onOpened = () => {
  session.serverLeft = false;
};

// The event socket closed. The server closes it with the reason when it ends the session. A
// socket that broke may mean a server that restarted and no longer knows the session: one check
// per close (the socket's retries are spaced); a server that cannot be reached leaves the page
// as it is.
events.onClosed = (closed) => {
  if (closed.code === SESSION_ENDED_CLOSE && closed.reason) {
    session.clear(closed.reason);
    toLogin();
    return;
  }
  session.serverLeft = true;
  session.check().then(
    (signedIn) => {
      if (!signedIn) toLogin();
    },
    () => undefined,
  );
};
