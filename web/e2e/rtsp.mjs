// The RTSP settings page in Debian's Chromium for the end-to-end tests (tests/e2e/test_rtsp.py).
//   node rtsp.mjs <base url> <session cookie> <rtsp port>
// Turns the server on with a new path, user and codec, stops and starts it from the page, and
// prints one JSON object per step.
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [base, sid, port] = process.argv.slice(2);
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();

function report(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}
async function waitFor(name) {
  report({ wait: name });
  if ((await lines.next()).done) throw new Error(`no answer to ${name}`);
}
function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

const browser = await chromium.launch({ executablePath: browserPath(), headless: true, args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'] });
let failed = false;
try {
  const context = await browser.newContext();
  await context.addCookies([{ name: 'tessery_session', value: sid, domain: new URL(base).hostname, path: '/' }]);
  const page = await context.newPage();
  page.on('pageerror', (e) => report({ pageerror: String(e) }));
  await page.goto(`${base}/settings/rtsp`);
  await page.locator('[data-test=rtsp-settings]').waitFor({ timeout: 15000 });
  await page.locator('[data-test=service-status]', { hasText: 'stopped' }).waitFor({ timeout: 10000 });
  await page.check('input[name=enabled]');
  await page.fill('input[name=bind]', '127.0.0.1');
  await page.fill('input[name=port]', port);
  await page.fill('input[name=path]', '/desk/');
  await page.selectOption('select[name=codec]', 'h265');
  await page.fill('input[name=username]', 'viewer');
  await page.fill('input[name=password]', 'pw-from-page');
  await page.click('button[type=submit]');
  await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 30000 });
  await page.locator('[data-test=service-status]', { hasText: 'running' }).waitFor({ timeout: 10000 });
  report({
    address: await page.locator('[data-test=rtsp-address]').textContent(),
    password: await page.inputValue('input[name=password]'),
    path: await page.inputValue('input[name=path]'),
  });
  await waitFor('played');
  await page.click('[data-test=rtsp-stop]');
  await page.locator('[data-test=service-status]', { hasText: 'stopped' }).waitFor({ timeout: 10000 });
  report({ stopped: true });
  await waitFor('refused');
  await page.click('[data-test=rtsp-start]');
  await page.locator('[data-test=service-status]', { hasText: 'running' }).waitFor({ timeout: 10000 });
  report({ started: true, enabled: await page.isChecked('input[name=enabled]') });
  report({ done: true });
} catch (e) {
  failed = true;
  report({ error: String(e.stack ?? e) });
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
