// The web UI's figures in Debian's Chromium (bench/web_ui_bench.py starts the server):
//   node bench.mjs <base url> <runs>
// - the initial page: bytes of every file the login page loads, as sent and gzip-compressed;
// - navigation to the first decoded MJPEG frame on the console, against a bare page with one
//   <img> on the same stream (the peer), median of <runs>.
import { execFileSync } from 'node:child_process';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const [base, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 7);
const executablePath = process.env.CHROMIUM ?? execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});

async function pageSize(path) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const bodies = [];
  page.on('response', (r) => {
    if (!new URL(r.url()).pathname.startsWith('/api/')) bodies.push(r.body().catch(() => Buffer.alloc(0)));
  });
  await page.goto(`${base}${path}`, { waitUntil: 'networkidle' });
  const all = await Promise.all(bodies);
  await context.close();
  return {
    files: all.length,
    bytes: all.reduce((n, b) => n + b.length, 0),
    gzip_bytes: all.reduce((n, b) => n + gzipSync(b, { level: 9 }).length, 0),
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Milliseconds from navigation start to the first frame of the screen's <img> being decoded.
async function firstFrame(context, path, selector) {
  const page = await context.newPage();
  await page.goto(`${base}${path}`);
  const ms = await page.waitForFunction((s) => {
    const img = document.querySelector(s);
    return img && img.naturalWidth > 0 ? performance.now() : 0;
  }, selector, { polling: 'raf', timeout: 30000 });
  const value = await ms.jsonValue();
  await page.close();
  return value;
}

const login = await pageSize('/login');
const context = await browser.newContext();
await context.request.post(`${base}/api/auth/login`, { data: { username: 'admin', password: 'secret' } });
await context.route(`${base}/bare.html`, (route) =>
  route.fulfill({ contentType: 'text/html', body: `<img src="/api/stream?t=${Date.now()}">` }));
const ui = [];
const bare = [];
for (let i = 0; i < runs; i++) {
  bare.push(await firstFrame(context, '/bare.html', 'img'));
  ui.push(await firstFrame(context, '/console', '[data-test=screen] img'));
}
await browser.close();
console.log(JSON.stringify({
  initial_page: login,
  mjpeg_first_frame_ms: { ui: median(ui), bare_img: median(bare), ratio: median(ui) / median(bare) },
}));
