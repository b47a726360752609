// Drives the built-in web UI in Debian's Chromium for the end-to-end tests (tests/e2e/test_web_ui.py).
//   node ui.mjs <scenario> <base url> <work dir>
// Prints one JSON object per line; {"wait": name} asks the test to act and answer with a line
// on standard input. Screenshots go to the work dir, which is the test's temporary directory.
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [scenario, base, work] = process.argv.slice(2);
const state = `${work}/storage.json`;
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();

function report(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}
async function waitFor(name) {
  report({ wait: name });
  const answer = await lines.next();
  if (answer.done) throw new Error(`no answer to ${name}`);
}
function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Pixels of the shown picture, drawn into a canvas: [distinct colours sampled, a sample string].
async function pictureSample(page) {
  return page.evaluate(() => {
    const img = document.querySelector('[data-test=screen] img');
    if (!img || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 90;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < data.length; i += 4) colours.add((data[i] >> 4) * 256 + (data[i + 1] >> 4) * 16 + (data[i + 2] >> 4));
    let hash = 0;
    for (let i = 0; i < data.length; i++) hash = (hash * 31 + data[i]) >>> 0;
    return { colours: colours.size, hash, width: img.naturalWidth, height: img.naturalHeight };
  });
}

async function waitForMovingPicture(page) {
  await page.waitForFunction(() => document.querySelector('[data-test=screen] img')?.naturalWidth > 0, null, { timeout: 30000 });
  const first = await pictureSample(page);
  check(first && first.colours > 4, `a picture that is not uniform (${JSON.stringify(first)})`);
  for (let i = 0; i < 100; i++) {
    await page.waitForTimeout(100);
    const next = await pictureSample(page);
    if (next && next.hash !== first.hash) return first;
  }
  throw new Error('the picture did not change in 10 s');
}

// The same for the WebRTC picture: frames of the <video> drawn into a canvas until one differs.
async function waitForMovingVideo(page, timeout = 30000) {
  await page.waitForFunction(() => document.querySelector('[data-test=screen] video')?.videoWidth > 0, null, { timeout });
  const sample = () => page.evaluate(() => {
    const video = document.querySelector('[data-test=screen] video');
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 90;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 0;
    for (let i = 0; i < data.length; i++) hash = (hash * 31 + data[i]) >>> 0;
    return { hash, width: video.videoWidth, height: video.videoHeight };
  });
  const first = await sample();
  for (let i = 0; i < timeout / 100; i++) {
    await page.waitForTimeout(100);
    if ((await sample()).hash !== first.hash) return first;
  }
  throw new Error(`the WebRTC picture did not change in ${timeout / 1000} s`);
}

// Every text an element of `data-test=name` shows from now on, collected in the page.
async function recordTexts(page, name) {
  await page.evaluate((name) => {
    const seen = (window.__seen ??= {})[name] = [];
    const take = () => {
      const text = document.querySelector(`[data-test=${name}]`)?.textContent;
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, name);
}
const seenTexts = (page, name) => page.evaluate((name) => window.__seen[name], name);

const scenarios = {
  async setup(page) {
    await page.goto(base);
    await page.waitForURL('**/setup');
    await page.screenshot({ path: `${work}/setup.png`, fullPage: true });
    // On a phone the card fits the screen's width.
    await page.setViewportSize({ width: 390, height: 844 });
    const card = await page.locator('form.setup').boundingBox();
    report({ phoneSetup: { fits: await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), left: card.x, right: card.x + card.width } });
    await page.screenshot({ path: `${work}/phone-setup.png`, fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
    // The defaults fit six endpoints; the media keys on top of them do not, and the page says so
    // before the server refuses it.
    report({ defaultProblem: await page.locator('[data-test=gadget-problem]').count() });
    await page.selectOption('select[name=hid_otg_profile]', 'full');
    report({ fullProblem: await page.locator('[data-test=gadget-problem]').textContent({ timeout: 5000 }) });
    // Passwords that differ are said beside them, and no longer once they match.
    await page.fill('input[name=password]', 'secret');
    await page.fill('input[name=confirm]', 'secreT');
    await page.click('button[type=submit]');
    const mismatch = await page.locator('[data-test=mismatch]').textContent({ timeout: 5000 });
    await page.fill('input[name=confirm]', 'secret');
    await page.locator('[data-test=mismatch]').waitFor({ state: 'detached', timeout: 5000 });
    report({ mismatch: { text: mismatch, after: await page.getByText('do not match').count() } });
    await page.fill('input[name=hid_otg_udc]', process.env.UDC ?? '');
    await page.click('button[type=submit]');
    report({ overBudget: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    await page.screenshot({ path: `${work}/setup-over-budget.png`, fullPage: true });
    await page.selectOption('select[name=hid_otg_profile]', 'full_no_consumer');
    await page.fill('input[name=username]', 'admin');
    // The password rule is shown before submitting, and a short one is refused by the page.
    await page.fill('input[name=password]', 'abc');
    await page.fill('input[name=confirm]', 'abc');
    report({ rule: await page.locator('[data-test=password-rule].error').textContent({ timeout: 5000 }) });
    await page.click('button[type=submit]');
    const refused = await page.locator('[role=alert]').textContent({ timeout: 10000 });
    report({ refused });
    await page.fill('input[name=password]', 'secret');
    await page.fill('input[name=confirm]', 'secret');
    await page.fill('input[name=video_device]', '/dev/video0');
    await page.selectOption('select[name=video_format]', 'MJPEG');
    await page.selectOption('select[name=hid_backend]', 'otg');
    await page.fill('input[name=hid_otg_udc]', process.env.UDC ?? '');
    await page.uncheck('input[name=msd_enabled]');
    await page.click('button[type=submit]');
    await page.waitForURL('**/login', { timeout: 20000 });
    report({ done: 'setup' });
  },

  async login(page, context) {
    await page.goto(`${base}/console`);
    await page.waitForURL('**/login**');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'wrong');
    await page.click('button[type=submit]');
    report({ refused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    await page.screenshot({ path: `${work}/login.png` });
    // Past the free wrong passwords the server slows the next login down: the page says so
    // while the right password waits.
    for (let i = 0; i < 5; i++) {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'), { timeout: 20000 });
      await page.click('button[type=submit]');
      await answered;
    }
    await page.fill('input[name=password]', 'secret');
    await page.click('button[type=submit]');
    report({ slowed: await page.locator('[data-test=slowed]').textContent({ timeout: 1500 }) });
    await page.screenshot({ path: `${work}/login-slowed.png` });
    // The path, not the whole URL: the login page's own URL ends in ?next=/console.
    await page.waitForURL((url) => url.pathname === '/console', { timeout: 10000 });
    await context.storageState({ path: state });
    report({ done: 'login' });
  },

  async console(page) {
    await page.goto(`${base}/console`);
    const picture = await waitForMovingPicture(page);
    report({ picture });
    await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
    await page.locator('[data-test=resolution]', { hasText: `${picture.width}×${picture.height}` }).waitFor({ timeout: 5000 });
    await page.screenshot({ path: `${work}/console.png` });

    // Keyboard: a typist's keystrokes for "Hello".
    await page.focus('[data-test=screen]');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyH');
    await page.keyboard.up('Shift');
    for (const key of ['KeyE', 'KeyL', 'KeyL', 'KeyO']) await page.keyboard.press(key);
    await waitFor('typed');

    // Mouse: a click on the picture's centre, then a move to its top left corner.
    const box = await page.locator('[data-test=screen] img').boundingBox();
    const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(100);
    await page.mouse.move(box.x + 1, box.y + 1);
    await waitFor('clicked');

    // A key held while the page loses focus goes up on the remote side.
    await page.focus('[data-test=screen]');
    await page.keyboard.down('KeyA');
    await page.evaluate(() => document.querySelector('[data-test=screen]').blur());
    await page.keyboard.up('KeyA');
    await waitFor('blurred');

    await page.click('[data-test=ctrl-alt-del]');
    await waitFor('ctrl-alt-del');

    await page.click('[data-test=paste]');
    await page.fill('[data-test=paste-text]', 'Hi!');
    await page.click('[data-test=paste-send]');
    await page.locator('[data-test=paste-text]').waitFor({ state: 'detached', timeout: 10000 });
    await waitFor('pasted');

    await waitFor('caps-on');
    await page.locator('[data-test=caps-led].on').waitFor({ timeout: 10000 });
    report({ done: 'console' });
  },

  async settings(page) {
    await page.goto(`${base}/settings/hid`);
    const product = page.locator('input[name=product]');
    await product.waitFor({ timeout: 10000 });
    await product.fill('Bench KVM');
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.screenshot({ path: `${work}/settings-hid.png` });
    await page.reload();
    await product.waitFor({ timeout: 10000 });
    report({ product: await product.inputValue() });
    // The capture section saves and applies: the stream restarts at the new rate.
    await page.goto(`${base}/settings/stream`);
    const fps = page.locator('input[name=fps]');
    await fps.waitFor({ timeout: 10000 });
    await fps.fill('25');
    await page.click('[data-test=video-settings] button[type=submit]');
    await page.locator('[data-test=video-settings] [data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.reload();
    await fps.waitFor({ timeout: 10000 });
    report({ fps: await fps.inputValue() });
    for (const section of ['stream', 'account', 'system']) {
      await page.goto(`${base}/settings/${section}`);
      await page.waitForLoadState('networkidle');
      await page.screenshot({ path: `${work}/settings-${section}.png` });
    }
    report({ version: await page.locator('[data-test=version]').textContent() });
    report({ done: 'settings' });
  },

  // The power panel against the GPIO shim; the test checks the lines and flips the LED.
  async power(page) {
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await page.goto(`${base}/console`);
    await page.click('[data-test=power]');
    const state = page.locator('[data-test=power-state]');
    const note = page.locator('[data-test=power-note]');
    await state.filter({ hasText: 'off' }).waitFor({ timeout: 10000 });
    await page.click('[data-test=power-short]');
    report({ short: await note.filter({ hasText: 'executed' }).textContent({ timeout: 10000 }) });
    await waitFor('pressed');
    await state.filter({ hasText: 'on' }).waitFor({ timeout: 15000 });
    await page.click('[data-test=power-reset]');
    report({ reset: await note.filter({ hasText: 'Reset' }).textContent({ timeout: 10000 }) });
    await waitFor('release-fails');
    await page.click('[data-test=power-short]');
    report({ failed: await page.locator('[data-test=power-note].error').textContent({ timeout: 10000 }) });
    await page.fill('[data-test=wol-mac]', 'aabbccddee');
    report({ invalidDisabled: await page.locator('[data-test=wol-send]').isDisabled() });
    await page.fill('[data-test=wol-mac]', '02-00-5e-10-20-30');
    await page.click('[data-test=wol-send]');
    report({ wol: await note.filter({ hasText: 'WOL' }).textContent({ timeout: 10000 }) });
    report({ history: await page.locator('[data-test=wol-history] li a').first().textContent({ timeout: 10000 }) });
    await page.screenshot({ path: `${work}/power.png` });
    report({ dialogs });
    report({ done: 'power' });
  },

  // Extensions, the terminal, the update and the system information.
  async extras(page) {
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${base}/settings/extensions`);
    const gostc = page.locator('[data-test=extension-gostc]');
    await gostc.waitFor({ timeout: 10000 });
    report({ gostcState: await gostc.locator('[data-test=state]').textContent() });
    await gostc.locator('input[name=addr]').fill('relay.lan:443');
    await gostc.locator('input[name=key]').fill('ui-s3cret');
    await gostc.locator('input[name=enabled]').check();
    await gostc.locator('button[type=submit]').click();
    await gostc.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 10000 });
    await gostc.locator('[data-test=state]', { hasText: 'running' }).waitFor({ timeout: 15000 });
    await gostc.locator('[data-test=logs]').click();
    await gostc.locator('[data-test=log-lines]', { hasText: 'started with' }).waitFor({ timeout: 10000 });
    report({ gostcLogs: await gostc.locator('[data-test=log-lines]').textContent() });
    await page.screenshot({ path: `${work}/settings-extensions.png`, fullPage: true });
    await gostc.locator('[data-test=stop]').click();
    await gostc.locator('[data-test=state]', { hasText: 'stopped' }).waitFor({ timeout: 10000 });
    report({ gostcStopped: true });

    await page.goto(`${base}/console`);
    await page.click('[data-test=terminal-link]');
    await page.waitForURL('**/terminal');
    await page.click('[data-test=terminal-start]', { timeout: 10000 });
    const frame = page.frameLocator('[data-test=terminal-frame]');
    report({ terminalPage: await frame.locator('body').textContent({ timeout: 15000 }) });
    await page.screenshot({ path: `${work}/terminal.png` });

    await page.goto(`${base}/settings/update`);
    await page.locator('[data-test=latest-version]').waitFor({ timeout: 10000 });
    report({
      currentVersion: await page.locator('[data-test=current-version]').textContent(),
      latestVersion: await page.locator('[data-test=latest-version]').textContent(),
      notes: await page.locator('[data-test=release-note]').count(),
    });
    await page.click('[data-test=upgrade]');
    await page.locator('[data-test=phase]', { hasText: 'Failed' }).waitFor({ timeout: 30000 });
    report({ upgradeError: await page.locator('[data-test=status-line]').textContent() });
    await page.screenshot({ path: `${work}/settings-update.png`, fullPage: true });

    await page.goto(`${base}/settings/system`);
    await page.locator('[data-test=hostname]').waitFor({ timeout: 10000 });
    report({ hostname: await page.locator('[data-test=hostname]').textContent() });
    await page.screenshot({ path: `${work}/settings-system-info.png`, fullPage: true });
    report({ done: 'extras' });
  },

  // Audio: the settings section turns capture on with a listed device, then the console plays it.
  async audio(page) {
    await page.goto(`${base}/settings/audio`);
    const device = page.locator('select[name=device]');
    await device.waitFor({ timeout: 10000 });
    report({ devices: await device.locator('option').allTextContents() });
    await device.selectOption('hw:1,0');
    await page.check('input[name=enabled]');
    await page.selectOption('select[name=quality]', 'high');
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.locator('[data-test=audio-status]', { hasText: 'yes, on hw:1,0' }).waitFor({ timeout: 10000 });
    await page.screenshot({ path: `${work}/settings-audio.png` });
    await page.goto(`${base}/console`);
    const sound = page.locator('[data-test=sound]:not([disabled])');
    await sound.waitFor({ timeout: 15000 });
    await sound.click();
    await page.locator('[data-test=sound-state]', { hasText: 'Sound: on' }).waitFor({ timeout: 15000 });
    report({ sound: await page.locator('[data-test=sound-state]').textContent() });
    await page.click('[data-test=sound]');
    await page.locator('[data-test=sound-state]').waitFor({ state: 'detached', timeout: 5000 });
    report({ done: 'audio' });
  },

  // Virtual media against a temporary gadget tree (tests/e2e/test_virtual_media.py): an upload,
  // a connection the test reads in the LUN, a URL download, the Ventoy drive, the settings.
  async media(page) {
    page.on('dialog', (dialog) => dialog.accept());
    const { MEDIA_IMAGE: image, MEDIA_URL: url, MEDIA_DRIVE_FILE: driveFile, MEDIA_DIR: mediaDir } = process.env;
    const imageName = image.split('/').pop();
    // Uploads over loopback end in a blink: at 8 MB/s the bar has time to move.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 << 20 });
    await page.goto(`${base}/console`);
    await page.click('[data-test=media]');
    const panel = page.locator('[data-test=media-panel]');
    await panel.locator('[data-test=msd-state]', { hasText: 'not connected' }).waitFor({ timeout: 10000 });

    await recordTexts(page, 'image-progress-text');
    await panel.locator('[data-test=image-file]').setInputFiles(image);
    const row = panel.locator(`[data-test="image-${imageName}"]`);
    await row.waitFor({ timeout: 60000 });
    report({ uploadProgress: await seenTexts(page, 'image-progress-text') });
    report({ uploadNote: await panel.locator('[data-test=msd-note]').textContent() });
    // The same name again: the server's refusal is shown as it stands.
    await panel.locator('[data-test=image-file]').setInputFiles(image);
    report({ duplicateNote: await panel.locator('[data-test=msd-note].error').textContent({ timeout: 60000 }) });
    // The next upload starts without the refusal of the one before.
    const second = process.env.MEDIA_SECOND_IMAGE;
    await panel.locator('[data-test=image-file]').setInputFiles(second);
    await panel.locator('[data-test=image-progress-text]').waitFor({ timeout: 10000 });
    report({ notesDuringNextUpload: await panel.locator('[data-test=msd-note]').count() });
    const secondRow = panel.locator(`[data-test="image-${second.split('/').pop()}"]`);
    await secondRow.waitFor({ timeout: 60000 });
    await secondRow.locator('[data-test=delete]').click();
    await secondRow.waitFor({ state: 'detached', timeout: 10000 });

    await panel.locator('[data-test=connect-as]').selectOption('cdrom');
    await row.locator('[data-test=connect]').click();
    await row.locator('[data-test=connected-mark]').waitFor({ timeout: 10000 });
    report({ connectedState: await panel.locator('[data-test=msd-state]').textContent() });
    await waitFor('connected');
    await page.click('[data-test=msd-disconnect]');
    await panel.locator('[data-test=msd-state]', { hasText: 'not connected' }).waitFor({ timeout: 10000 });
    await waitFor('disconnected');

    // A URL nothing answers: the download ends as failed with its reason, not as a 0 B bar.
    // Its entry is named by the file, without the URL's query.
    await panel.locator('[data-test=download-url]').fill('http://127.0.0.1:1/nothing.iso?token=abc#part');
    await panel.locator('[data-test=download-start]').click();
    report({ failedDownload: await panel.locator('[data-test=download-failed] [data-test=download-error]').textContent({ timeout: 30000 }) });
    report({ failedName: await panel.locator('[data-test=download-failed] span').first().textContent() });
    report({ failedCancel: await panel.locator('[data-test=download-failed] [data-test=download-cancel]').count() });
    report({ failedBarBusy: await panel.locator('[data-test=download-failed] [data-test=download-progress]').evaluate((e) => e.matches(':indeterminate')) });

    await recordTexts(page, 'download-progress-text');
    await panel.locator('[data-test=download-url]').fill(url);
    await panel.locator('[data-test=download-start]').click();
    await panel.locator('[data-test=download-completed]').waitFor({ timeout: 60000 });
    const downloaded = url.split('/').pop();
    await panel.locator(`[data-test="image-${downloaded}"]`).waitFor({ timeout: 10000 });
    report({ downloadProgress: await seenTexts(page, 'download-progress-text') });

    await panel.locator('[data-test=drive-size]').fill('1');
    await panel.locator('[data-test=drive-init]').click();
    report({ driveInfo: await panel.locator('[data-test=drive-info]').textContent({ timeout: 60000 }) });
    await panel.locator('[data-test=drive-mkdir-name]').fill('isos');
    await panel.locator('[data-test=drive-mkdir]').click();
    await panel.locator('[data-test=drive-entry-isos]').waitFor({ timeout: 20000 });
    await panel.locator('[data-test=drive-file]').setInputFiles(driveFile);
    const driveName = driveFile.split('/').pop();
    const entry = panel.locator(`[data-test="drive-entry-${driveName}"]`);
    await entry.waitFor({ timeout: 30000 });
    report({ driveEntries: await panel.locator('[data-test=drive-files] td.name').allTextContents() });
    await page.screenshot({ path: `${work}/media.png`, fullPage: true });
    await entry.locator('[data-test=drive-entry-delete]').click();
    await entry.waitFor({ state: 'detached', timeout: 20000 });
    await row.locator('[data-test=delete]').click();
    await row.waitFor({ state: 'detached', timeout: 10000 });
    report({ imagesLeft: await panel.locator('[data-test=images] td.name').allTextContents() });

    // Both settings sections save and show the stored values after a reload.
    await page.goto(`${base}/settings/msd`);
    const dir = page.locator('input[name=msd_dir]');
    await dir.waitFor({ timeout: 10000 });
    await dir.fill(mediaDir);
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.reload();
    await dir.waitFor({ timeout: 10000 });
    report({ msdDir: await dir.inputValue() });
    await page.screenshot({ path: `${work}/settings-msd.png` });
    await page.goto(`${base}/settings/atx`);
    const wol = page.locator('input[name=wol_interface]');
    await wol.waitFor({ timeout: 10000 });
    await wol.fill('lo');
    await page.selectOption('select[name="power.driver"]', 'gpio');
    await page.screenshot({ path: `${work}/settings-atx-gpio.png`, fullPage: true });
    await page.selectOption('select[name="power.driver"]', 'none');
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.reload();
    await wol.waitFor({ timeout: 10000 });
    report({ wolInterface: await wol.inputValue() });
    await page.screenshot({ path: `${work}/settings-atx.png`, fullPage: true });
    await page.goto(`${base}/settings/web`);
    const httpsPort = page.locator('input[name=https_port]');
    await httpsPort.waitFor({ timeout: 10000 });
    await httpsPort.fill('9443');
    await page.fill('input[name=bind_addresses]', '127.0.0.1, ::1');
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    await page.reload();
    await httpsPort.waitFor({ timeout: 10000 });
    report({ httpsPort: await httpsPort.inputValue(), bindAddresses: await page.inputValue('input[name=bind_addresses]') });
    await page.screenshot({ path: `${work}/settings-web.png`, fullPage: true });
    report({ done: 'media' });
  },

  // RustDesk: the settings section shows the identity, reveals and regenerates the password,
  // and stops and starts the service.
  async rustdesk(page) {
    await page.goto(`${base}/settings/rustdesk`);
    await page.locator('[data-test=service-status]', { hasText: 'running' }).waitFor({ timeout: 15000 });
    report({ id: await page.locator('[data-test=device-id]').textContent() });
    report({ masked: await page.locator('[data-test=device-password]').textContent() });
    await page.click('[data-test=reveal]');
    await page.locator('[data-test=device-password]', { hasNotText: '•' }).waitFor({ timeout: 5000 });
    report({ password: await page.locator('[data-test=device-password]').textContent() });
    await page.click('[data-test=regenerate-password]');
    await page.locator('[data-test=saved]', { hasText: 'New password' }).waitFor({ timeout: 30000 });
    await page.click('[data-test=reveal]');
    await page.locator('[data-test=device-password]', { hasNotText: '•' }).waitFor({ timeout: 5000 });
    report({ regenerated: await page.locator('[data-test=device-password]').textContent() });
    await page.fill('input[name=rendezvous_server]', 'no-port');
    await page.click('button[type=submit]');
    report({ refused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    await page.click('[data-test=stop]');
    await page.locator('[data-test=service-status]', { hasText: 'stopped' }).waitFor({ timeout: 30000 });
    await page.click('[data-test=start]');
    await page.locator('[data-test=service-status]', { hasText: 'running' }).waitFor({ timeout: 30000 });
    await page.screenshot({ path: `${work}/settings-rustdesk.png`, fullPage: true });
    report({ done: 'rustdesk' });
  },

  // RustDesk without an ID server: Start says why the service does not run, at the field it needs,
  // and nothing calls it started.
  async rustdeskIncomplete(page) {
    await page.goto(`${base}/settings/rustdesk`);
    const status = page.locator('[data-test=service-status]');
    await status.waitFor({ timeout: 15000 });
    report({ before: await status.textContent() });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/config/rustdesk/start'), { timeout: 30000 });
    const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/config/rustdesk/status'), { timeout: 30000 });
    await page.click('[data-test=start]');
    report({ answer: await (await answered).json() });
    report({ refused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    await refreshed;
    report({ field: await page.evaluate(() => document.querySelector('[name=rendezvous_server]')?.closest('label')?.getAttribute('data-error') ?? null) });
    report({ started: await page.locator('[data-test=saved]').count(), after: await status.textContent() });
    await page.screenshot({ path: `${work}/settings-rustdesk-incomplete.png`, fullPage: true });
    report({ done: 'rustdeskIncomplete' });
  },

  // Input that cannot work says why.
  async inputReason(page) {
    await page.goto(`${base}/console`);
    report({ input: await page.locator('[data-test=hid-link]', { hasText: 'unavailable (' }).textContent({ timeout: 15000 }) });
    report({ done: 'inputReason' });
  },

  // Paste: a long text stopped half-way, a closed panel that stops it, characters with no key.
  async paste(page) {
    await page.goto(`${base}/console`);
    await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
    await page.click('[data-test=paste]');
    await page.fill('[data-test=paste-text]', 'abcdefghij'.repeat(20));
    await page.click('[data-test=paste-send]');
    await page.locator('[data-test=paste-progress]').waitFor({ timeout: 5000 });
    await page.waitForFunction(() => Number(document.querySelector('[data-test=paste-count]')?.textContent.split('/')[0]) >= 5, null, { timeout: 10000 });
    await page.screenshot({ path: `${work}/paste-progress.png` });
    await page.click('[data-test=paste-stop]');
    const stopped = await page.locator('[data-test=paste-note]', { hasText: 'Stopped after' }).textContent({ timeout: 5000 });
    report({ stopped });
    await waitFor('stopped');
    await page.click('[data-test=paste-send]');
    await page.waitForFunction(() => Number(document.querySelector('[data-test=paste-count]')?.textContent.split('/')[0]) >= 5, null, { timeout: 10000 });
    await page.click('[data-test=paste-close]');
    await page.locator('[data-test=paste-panel]').waitFor({ state: 'detached', timeout: 5000 });
    await waitFor('closed');
    await page.click('[data-test=paste]');
    await page.fill('[data-test=paste-text]', 'naïve café');
    await page.click('[data-test=paste-send]');
    report({ missing: await page.locator('[data-test=paste-missing]').textContent({ timeout: 5000 }) });
    await page.screenshot({ path: `${work}/paste-missing.png` });
    await waitFor('refused');
    await page.click('[data-test=paste-send-rest]');
    await page.locator('[data-test=paste-panel]').waitFor({ state: 'detached', timeout: 10000 });
    await waitFor('rest');
    report({ done: 'paste' });
  },

  // The capture device goes and comes back: a notice over the picture, then a live picture.
  async signalLoss(page) {
    await page.goto(`${base}/console`);
    const before = await waitForMovingPicture(page);
    await waitFor('unplug');
    const notice = page.locator('[data-test=picture-notice]');
    report({ notice: await notice.textContent({ timeout: 20000 }) });
    await page.screenshot({ path: `${work}/console-device-lost.png` });
    await waitFor('plug');
    await notice.waitFor({ state: 'detached', timeout: 30000 });
    const after = await waitForMovingPicture(page);
    report({ recovered: after.width === before.width });
    report({ done: 'signalLoss' });
  },

  // The same in WebRTC mode: the notice over the frozen picture, then the same session plays on.
  async webrtcDeviceLoss(page) {
    let offers = 0;
    page.on('request', (r) => new URL(r.url()).pathname === '/api/webrtc/offer' && offers++);
    await page.goto(`${base}/console`);
    const before = await waitForMovingVideo(page);
    // A reload would lose this.
    await page.evaluate(() => (window.__loaded = true));
    await waitFor('unplug');
    const notice = page.locator('[data-test=picture-notice]');
    report({ notice: await notice.textContent({ timeout: 20000 }) });
    await page.screenshot({ path: `${work}/console-webrtc-device-lost.png` });
    // On a phone the notice covers the picture too.
    await page.setViewportSize({ width: 390, height: 844 });
    const box = await notice.boundingBox();
    report({ phoneNotice: box.width <= 390 && box.height > 0 && (await notice.isVisible()) });
    await page.screenshot({ path: `${work}/phone-console-webrtc-device-lost.png` });
    await page.setViewportSize({ width: 1280, height: 800 });
    await waitFor('plug');
    await notice.waitFor({ state: 'detached', timeout: 30000 });
    const after = await waitForMovingVideo(page, 15000);
    report({ recovered: after.width === before.width, reloaded: !(await page.evaluate(() => window.__loaded)), offers });
    report({ done: 'webrtcDeviceLoss' });
  },

  // The target loses its signal (asleep, cable out) in WebRTC mode: the notice with its reason
  // within a few seconds, then the picture by itself once the signal is back, with no reload. At
  // the size SIZE names (laptop or phone).
  async webrtcSignalLoss(page) {
    if (process.env.SIZE === 'phone') await page.setViewportSize({ width: 390, height: 844 });
    let offers = 0;
    page.on('request', (r) => new URL(r.url()).pathname === '/api/webrtc/offer' && offers++);
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    await page.evaluate(() => (window.__loaded = true));
    await waitFor('nosignal');
    const lostAt = Date.now();
    const notice = page.locator('[data-test=picture-notice]');
    await notice.waitFor({ timeout: 30000 });
    const box = await notice.boundingBox();
    report({ lost: { text: await notice.textContent(), ms: Date.now() - lostAt, fits: box.width <= (process.env.SIZE === 'phone' ? 390 : 1280) && box.height > 0 } });
    await page.screenshot({ path: `${work}/console-webrtc-no-signal-${process.env.SIZE}.png` });
    // A console opened during the loss says so too, from the stream's state.
    await page.reload();
    report({ reopened: await notice.textContent({ timeout: 10000 }) });
    await page.evaluate(() => (window.__loaded = true));
    await waitFor('signal');
    const backAt = Date.now();
    await notice.waitFor({ state: 'detached', timeout: 60000 });
    const gone = Date.now() - backAt;
    await waitForMovingVideo(page, 30000);
    report({ back: { noticeMs: gone, movingMs: Date.now() - backAt, reloaded: !(await page.evaluate(() => window.__loaded)), offers } });
    report({ done: 'webrtcSignalLoss' });
  },

  // A WebRTC console reloaded while the device is away has its offers refused for the device:
  // once the device is back, that refusal is not shown while the next offer starts.
  async webrtcRecoveryWithoutStaleRefusal(page) {
    const notice = page.locator('[data-test=picture-notice]');
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    await waitFor('unplug');
    await notice.waitFor({ timeout: 20000 });
    await page.reload();
    await notice.waitFor({ timeout: 10000 });
    await page.waitForTimeout(5000);
    await recordTexts(page, 'picture-problem');
    await waitFor('plug');
    await waitForMovingVideo(page, 30000);
    report({ problems: await seenTexts(page, 'picture-problem') });
    report({ done: 'webrtcRecoveryWithoutStaleRefusal' });
  },

  // Capture settings saved under an open console (MODE: mjpeg or webrtc): one the device lacks,
  // then one it has. Whatever was said meanwhile, no notice stays over the picture once it moves
  // (and none says another program holds the device).
  async settingsUnderConsole(page) {
    const webrtc = process.env.MODE === 'webrtc';
    const moving = (timeout) => (webrtc ? waitForMovingVideo(page, timeout) : waitForMovingPicture(page));
    await page.goto(`${base}/console`);
    await moving(30000);
    await recordTexts(page, 'picture-notice');
    await waitFor('saved');
    const notice = page.locator('[data-test=picture-notice]');
    // The new size on screen, then a few seconds for anything still to be said.
    await page.waitForFunction(() => {
      const e = document.querySelector('[data-test=screen] video, [data-test=screen] img');
      return (e?.videoWidth ?? e?.naturalWidth) === 640;
    }, null, { timeout: 60000 });
    const after = await moving(30000);
    await page.waitForTimeout(4000);
    await page.screenshot({ path: `${work}/console-after-settings-${process.env.MODE}.png` });
    report({ after: { width: after.width, notice: (await notice.count()) ? await notice.textContent() : null, said: await seenTexts(page, 'picture-notice') } });
    report({ done: 'settingsUnderConsole' });
  },

  // Refusals of the settings forms: shown at the field, the typed value kept.
  async settingsErrors(page) {
    const fieldError = (name) =>
      page.evaluate((name) => document.querySelector(`[name="${name}"]`)?.closest('label')?.getAttribute('data-error') ?? null, name);
    // With virtual media on, all four functions and the LEDs cannot fit: said before and on saving.
    await page.goto(`${base}/settings/hid`);
    await page.locator('select[name=otg_profile]').waitFor({ timeout: 10000 });
    await page.selectOption('select[name=otg_profile]', 'full');
    await page.check('input[name=otg_keyboard_leds]');
    report({ hidProblem: await page.locator('[data-test=gadget-problem]').textContent({ timeout: 5000 }) });
    await page.click('button[type=submit]');
    report({ hidRefused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ hidKept: await page.inputValue('select[name=otg_profile]'), hidField: await fieldError('otg_profile') });
    await page.screenshot({ path: `${work}/settings-hid-refused.png`, fullPage: true });

    await page.goto(`${base}/settings/web`);
    const https = page.locator('input[name=https_port]');
    await https.waitFor({ timeout: 10000 });
    const httpPort = await page.inputValue('input[name=http_port]');
    await https.fill(httpPort);
    await page.click('button[type=submit]');
    report({ webRefused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ webKept: await https.inputValue(), webField: await fieldError('https_port') });
    await page.screenshot({ path: `${work}/settings-web-refused.png`, fullPage: true });

    await page.goto(`${base}/settings/rustdesk`);
    const server = page.locator('input[name=rendezvous_server]');
    await server.waitFor({ timeout: 10000 });
    await server.fill('bad host name:99999');
    await page.click('button[type=submit]');
    report({ rustdeskRefused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ rustdeskKept: await server.inputValue(), rustdeskField: await fieldError('rendezvous_server') });
    await page.screenshot({ path: `${work}/settings-rustdesk-refused.png`, fullPage: true });

    await page.goto(`${base}/settings/extensions`);
    const ttyd = page.locator('[data-test=extension-ttyd]');
    await ttyd.waitFor({ timeout: 10000 });
    await ttyd.locator('input[name=shell]').fill('/no/such/shell');
    await ttyd.locator('button[type=submit]').click();
    report({ shellRefused: await ttyd.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ shellKept: await ttyd.locator('input[name=shell]').inputValue() });

    await page.goto(`${base}/settings/account`);
    await page.locator('[data-test=username-form]').waitFor({ timeout: 10000 });
    await page.fill('[data-test=username-form] input[name=username]', 'admin ');
    await page.fill('[data-test=username-form] input[name=current_password]', 'secret');
    await page.click('[data-test=username-form] button[type=submit]');
    report({ nameRefused: await page.locator('[data-test=username-form] .error').textContent({ timeout: 10000 }) });

    // A device that is not there is stored but cannot start: saved, not applied.
    await page.goto(`${base}/settings/stream`);
    const device = page.locator('input[name=device]');
    await device.waitFor({ timeout: 10000 });
    const stored = await device.inputValue();
    await device.fill('/dev/video9');
    await page.click('[data-test=video-settings] button[type=submit]');
    report({ notApplied: await page.locator('[role=alert]').textContent({ timeout: 20000 }) });
    report({ deviceKept: await device.inputValue() });
    await page.screenshot({ path: `${work}/settings-stream-not-applied.png`, fullPage: true });
    await device.fill(stored);
    await page.click('[data-test=video-settings] button[type=submit]');
    await page.locator('[data-test=video-settings] [data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 20000 });
    report({ done: 'settingsErrors' });
  },

  // A stream mode this browser cannot decode: said plainly with the way out, nothing retried.
  async unplayableCodec(page) {
    const calls = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (['/api/stream', '/api/webrtc/offer'].includes(path)) calls.push(path);
    });
    report({ receivable: await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType)) });
    await page.goto(`${base}/console`);
    const notice = page.locator('[data-test=unplayable]');
    report({ notice: await notice.textContent({ timeout: 15000 }) });
    await page.waitForTimeout(5000);
    report({ calls });
    await page.screenshot({ path: `${work}/console-unplayable.png` });
    await page.setViewportSize({ width: 390, height: 844 });
    const box = await notice.locator('p').boundingBox();
    report({ phoneNotice: { left: box.x, right: box.x + box.width, fits: await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth) } });
    await page.screenshot({ path: `${work}/phone-console-unplayable.png` });
    await page.setViewportSize({ width: 1280, height: 800 });
    await notice.locator('a').click();
    await page.waitForURL('**/settings/stream');
    const mode = page.locator('select[name=mode]');
    await mode.waitFor({ timeout: 10000 });
    report({ modes: await mode.locator('option').allTextContents() });
    report({ modeNote: await page.locator('[data-test=mode-unplayable]').textContent({ timeout: 5000 }) });
    await page.screenshot({ path: `${work}/settings-stream-unplayable.png`, fullPage: true });
    report({ done: 'unplayableCodec' });
  },

  // Settings that cannot work: refused before they are stored, or said to be saved but not applied.
  async settingsApplied(page) {
    const fieldError = (name) =>
      page.evaluate((name) => document.querySelector(`[name="${name}"]`)?.closest('label')?.getAttribute('data-error') ?? null, name);
    const chip = process.env.GPIO_CHIP;
    await page.goto(`${base}/settings/atx`);
    await page.locator('[data-test=atx-settings]').waitFor({ timeout: 10000 });
    await page.check('input[name=enabled]');
    for (const [key, pin] of [['power', '3'], ['reset', '3']]) {
      await page.selectOption(`select[name="${key}.driver"]`, 'gpio');
      await page.fill(`input[name="${key}.device"]`, chip);
      await page.fill(`input[name="${key}.pin"]`, pin);
    }
    const alert = page.locator('[role=alert]');
    await page.click('button[type=submit]');
    report({ sameLine: await alert.textContent({ timeout: 10000 }), sameLineField: await fieldError('reset.pin') });
    await page.fill('input[name="reset.pin"]', '99');
    await page.click('button[type=submit]');
    await alert.filter({ hasText: 'line 99' }).waitFor({ timeout: 10000 });
    report({ noLine: await alert.textContent(), noLineField: await fieldError('reset.pin') });
    // The LED on the power button's output line: stored, but the sensor cannot start.
    await page.fill('input[name="reset.pin"]', '4');
    await page.check('input[name="led.enabled"]');
    await page.fill('input[name="led.gpio_chip"]', chip);
    await page.fill('input[name="led.gpio_pin"]', '3');
    await page.click('button[type=submit]');
    await alert.filter({ hasText: 'Saved, but not applied' }).waitFor({ timeout: 10000 });
    report({ atxNotApplied: await alert.textContent() });
    await page.screenshot({ path: `${work}/settings-atx-not-applied.png`, fullPage: true });
    await page.fill('input[name="led.gpio_pin"]', '7');
    await page.click('button[type=submit]');
    report({ atxSaved: await page.locator('[data-test=saved]').textContent({ timeout: 10000 }) });

    await page.goto(`${base}/settings/msd`);
    const dir = page.locator('input[name=msd_dir]');
    await dir.waitFor({ timeout: 10000 });
    const storedDir = await dir.inputValue();
    await dir.fill('/proc/nope');
    await page.click('button[type=submit]');
    report({ msdRefused: await alert.textContent({ timeout: 10000 }), msdKept: await dir.inputValue(), storedDir });

    await page.goto(`${base}/settings/stream`);
    const width = page.locator('input[name=width]');
    await width.waitFor({ timeout: 10000 });
    // The default is read from what browsers are handed, after the page's other reads.
    await page.locator('input[name=stun_server][placeholder^="stun:"]').waitFor({ timeout: 10000 }).catch(() => undefined);
    report({ stunPlaceholder: await page.getAttribute('input[name=stun_server]', 'placeholder') });
    await width.fill('1000');
    await page.fill('input[name=height]', '700');
    await page.click('[data-test=video-settings] button[type=submit]');
    report({ sizeNotApplied: await page.locator('[data-test=not-applied]').textContent({ timeout: 20000 }) });
    report({ sizeFields: { width: await fieldError('width'), height: await fieldError('height'), device: await fieldError('device') } });
    await page.screenshot({ path: `${work}/settings-stream-size-not-applied.png`, fullPage: true });
    await width.fill('');
    await page.click('[data-test=video-settings] button[type=submit]');
    report({ emptyWidth: await alert.textContent({ timeout: 10000 }), emptyWidthField: await fieldError('width') });
    await width.fill('1280');
    await page.fill('input[name=height]', '720');
    await page.click('[data-test=video-settings] button[type=submit]');
    report({ sizeSaved: await page.locator('[data-test=video-settings] [data-test=saved]').textContent({ timeout: 20000 }) });

    // The note of a press goes when the next action starts, also one then called off.
    await page.goto(`${base}/console`);
    await page.click('[data-test=power]');
    const powerNote = page.locator('[data-test=power-note]');
    let dismiss = false;
    const onDialog = (dialog) => (dismiss ? dialog.dismiss() : dialog.accept());
    page.on('dialog', onDialog);
    await page.locator('[data-test=power-state]').waitFor({ timeout: 10000 });
    await page.click('[data-test=power-short]');
    report({ pressed: await powerNote.filter({ hasText: 'executed' }).textContent({ timeout: 15000 }) });
    dismiss = true;
    await page.click('[data-test=power-reset]');
    await page.waitForTimeout(500);
    report({ notesAfterDismissed: await powerNote.count() });
    page.off('dialog', onDialog);
    // Wake-on-LAN where no broadcast can leave: the reason in words.
    await page.fill('[data-test=wol-mac]', '02:00:5e:10:20:30');
    await page.click('[data-test=wol-send]');
    report({ wol: await page.locator('[data-test=power-note]').textContent({ timeout: 10000 }) });
    report({ done: 'settingsApplied' });
  },

  // A bad USB ID stays as typed and marked until a good one replaces it; then Save works.
  async hidIds(page) {
    const fieldError = (name) =>
      page.evaluate((name) => document.querySelector(`[name="${name}"]`)?.closest('label')?.getAttribute('data-error') ?? null, name);
    await page.goto(`${base}/settings/hid`);
    const vendor = page.locator('input[name=vendor_id]');
    await vendor.waitFor({ timeout: 10000 });
    await vendor.fill('12345');
    await vendor.press('Tab');
    report({ badKept: await vendor.inputValue(), badField: await fieldError('vendor_id') });
    await page.click('button[type=submit]');
    report({ refused: await page.locator('[role=alert]').textContent({ timeout: 5000 }) });
    await vendor.fill('0x1d6c');
    await vendor.press('Tab');
    report({ goodField: await fieldError('vendor_id') });
    await page.click('button[type=submit]');
    report({ saved: await page.locator('[data-test=saved]').textContent({ timeout: 20000 }) });
    report({ alerts: await page.locator('[role=alert]').count() });
    report({ done: 'hidIds' });
  },

  // A phone: the login page, the console with touch as the mouse, the settings.
  async phone(page, context) {
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    await page.goto(`${base}/console`);
    await page.waitForURL('**/login**');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'secret');
    report({ loginFits: await fits() });
    await page.screenshot({ path: `${work}/phone-login.png` });
    await page.click('button[type=submit]');
    await page.waitForURL((url) => url.pathname === '/console', { timeout: 10000 });
    await context.storageState({ path: state });
    await waitForMovingPicture(page);
    await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
    const toolbar = await page.locator('.toolbar').boundingBox();
    report({ toolbarHeight: toolbar.height, consoleFits: await fits() });
    await page.screenshot({ path: `${work}/phone-console.png` });
    await waitFor('touch-ready');

    const box = await page.locator('[data-test=screen] img').boundingBox();
    const picture = await pictureSample(page);
    // Where the picture is drawn inside the element (object-fit: contain).
    const scale = Math.min(box.width / picture.width, box.height / picture.height);
    const drawn = { x: box.x + (box.width - picture.width * scale) / 2, y: box.y + (box.height - picture.height * scale) / 2,
                    width: picture.width * scale, height: picture.height * scale };
    const at = (fx, fy) => ({ x: drawn.x + drawn.width * fx, y: drawn.y + drawn.height * fy });
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ x: p.x, y: p.y, id })) });
    const centre = at(0.5, 0.5);
    await touch('touchStart', [centre]);
    await touch('touchEnd', []);
    await waitFor('tapped');
    const corner = at(0.25, 0.25);
    await touch('touchStart', [corner]);
    await page.waitForTimeout(900);
    await touch('touchEnd', []);
    await waitFor('long-pressed');
    const from = at(0.5, 0.5);
    await touch('touchStart', [from]);
    for (let i = 1; i <= 5; i++) await touch('touchMove', [at(0.5 + i * 0.05, 0.5)]);
    await touch('touchEnd', []);
    await waitFor('dragged');
    const left = at(0.4, 0.7), right = at(0.6, 0.7);
    await touch('touchStart', [left, right]);
    for (let i = 1; i <= 4; i++) await touch('touchMove', [{ x: left.x, y: left.y - i * 40 }, { x: right.x, y: right.y - i * 40 }]);
    await touch('touchEnd', []);
    await waitFor('scrolled');

    for (const section of ['hid', 'stream', 'web']) {
      await page.goto(`${base}/settings/${section}`);
      await page.locator('button[type=submit]').first().waitFor({ timeout: 10000 });
      const nav = await page.locator('nav.side').boundingBox();
      const submit = await page.locator('button[type=submit]').first().boundingBox();
      report({ [`settings-${section}`]: { fits: await fits(), navHeight: nav.height, submitRight: submit.x + submit.width } });
      await page.screenshot({ path: `${work}/phone-settings-${section}.png`, fullPage: true });
    }
    report({ done: 'phone' });
  },

  // Sign-out ends the WebRTC session on the server before the session itself.
  async signOut(page) {
    const calls = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (['/api/stream', '/api/webrtc/offer', '/api/webrtc/close', '/api/auth/logout'].includes(path)) calls.push(path);
    });
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/webrtc/close') calls.push(`close ${r.status()}`);
    });
    await page.goto(`${base}/console`);
    await page.locator('[data-test=screen] video').waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('[data-test=screen] video')?.videoWidth > 0, null, { timeout: 30000 });
    await page.click('text=Sign out');
    await page.waitForURL('**/login**', { timeout: 10000 });
    report({ calls });
    // On the login page the event socket is not tried again.
    let sockets = 0;
    page.on('websocket', () => sockets++);
    await page.waitForTimeout(6000);
    report({ socketsOnLogin: sockets });
    report({ done: 'signOut' });
  },

  async lostSession(page) {
    await page.goto(`${base}/console`);
    await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
    await waitFor('session-ended');
    // The page notices the ended session by itself (its sockets close), with no click, and says why.
    await page.waitForURL('**/login**', { timeout: 20000 });
    report({ notice: await page.locator('[data-test=notice]').textContent({ timeout: 5000 }) });
    // The login page tries no socket that its ended session would only have refused.
    let sockets = 0;
    page.on('websocket', () => sockets++);
    await page.waitForTimeout(6000);
    report({ socketsOnLogin: sockets });
    report({ done: 'lostSession' });
  },

  // A console opened during a device loss in WebRTC mode: the notice from the stream's state,
  // offers spaced out, no MJPEG, and the picture once the device is back, with no reload.
  async webrtcOpenedDuringLoss(page) {
    const started = Date.now();
    const calls = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (['/api/stream', '/api/webrtc/offer'].includes(path)) calls.push({ path, at: Date.now() - started });
    });
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    await waitFor('unplug');
    const notice = page.locator('[data-test=picture-notice]');
    await notice.waitFor({ timeout: 20000 });
    calls.push({ path: 'reload', at: Date.now() - started });
    await page.reload();
    report({ notice: await notice.textContent({ timeout: 10000 }) });
    await page.waitForTimeout(12000);
    await page.screenshot({ path: `${work}/console-webrtc-opened-during-loss.png` });
    // The same on a phone.
    await page.setViewportSize({ width: 390, height: 844 });
    calls.push({ path: 'reload', at: Date.now() - started });
    await page.reload();
    await notice.waitFor({ timeout: 10000 });
    const box = await notice.boundingBox();
    report({ phoneNotice: { text: await notice.textContent(), fits: box.width <= 390 && box.height > 0, wide: await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth) } });
    await page.waitForTimeout(6000);
    await page.screenshot({ path: `${work}/phone-console-webrtc-opened-during-loss.png` });
    report({ lossCalls: calls.slice() });
    await page.evaluate(() => (window.__loaded = true));
    await waitFor('plug');
    await notice.waitFor({ state: 'detached', timeout: 30000 });
    await waitForMovingVideo(page, 30000);
    report({ recovered: true, reloaded: !(await page.evaluate(() => window.__loaded)), calls });
    report({ done: 'webrtcOpenedDuringLoss' });
  },

  // A console plays WebRTC; nothing asks for MJPEG on the way.
  async webrtcPlays(page) {
    const calls = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (['/api/stream', '/api/webrtc/offer'].includes(path)) calls.push(path);
    });
    // `FAIL_MODE`: the request for the stream mode fails; the mode then comes with the device info.
    if (process.env.FAIL_MODE)
      await page.route('**/api/stream/mode', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'Service unavailable' }));
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    report({ notices: await page.locator('[data-test=picture-notice]').count() });
    report({ calls });
    report({ done: 'webrtcPlays' });
  },

  // A settings page open while the server restarts: the session it had is gone, so the page goes
  // to the login page with the reason, and its event socket is not tried again there.
  async settingsAcrossRestart(page) {
    await page.goto(`${base}/settings/stream`);
    await page.locator('[data-test=video-settings]').waitFor({ timeout: 10000 });
    // Once the event socket has brought the device info, the page holds it open.
    await page.locator('[data-test=signal]', { hasNotText: /^Signal: unknown$/ }).waitFor({ timeout: 15000 });
    await waitFor('restart');
    await page.waitForURL('**/login**', { timeout: 30000 });
    report({ notice: await page.locator('[data-test=notice]').textContent({ timeout: 5000 }) });
    report({ next: new URL(page.url()).searchParams.get('next') });
    let sockets = 0;
    page.on('websocket', () => sockets++);
    await page.waitForTimeout(6000);
    report({ socketsOnLogin: sockets });
    report({ done: 'settingsAcrossRestart' });
  },

  // Ordinary use that must leave no ERROR in the server's log: reloads of the console (its
  // sockets close as the page goes) and forms the server refuses.
  async reloadsAndRefusals(page) {
    await page.goto(`${base}/console`);
    for (let i = 0; i < 5; i++) {
      await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
      await page.waitForTimeout(300);
      await page.reload();
    }
    await page.locator('[data-test=hid-link]', { hasText: 'ready' }).waitFor({ timeout: 15000 });
    await page.goto(`${base}/settings/web`);
    const https = page.locator('input[name=https_port]');
    await https.waitFor({ timeout: 10000 });
    await https.fill(await page.inputValue('input[name=http_port]'));
    await page.click('button[type=submit]');
    report({ webRefused: await page.locator('[role=alert]').textContent({ timeout: 10000 }) });
    await page.goto(`${base}/settings/extensions`);
    const easytier = page.locator('[data-test=extension-easytier]');
    await easytier.waitFor({ timeout: 10000 });
    await easytier.locator('[data-test=start]:not([disabled])').click({ timeout: 10000 });
    report({ easytierRefused: await easytier.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ done: 'reloadsAndRefusals' });
  },

  // MJPEG consoles on a laptop and a phone, two of them reloaded while the device is away: each
  // asks for its stream a few times, the notice stays up, and all play again after the plug.
  async mjpegReloadedDuringLoss(page, context) {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, storageState: state });
    const pages = [page, await context.newPage(), await phone.newPage()];
    const asked = pages.map(() => []);
    let counting = false;
    pages.forEach((p, i) => {
      p.on('pageerror', (e) => report({ pageerror: String(e) }));
      p.on('request', (r) => counting && new URL(r.url()).pathname === '/api/stream' && asked[i].push(Date.now()));
    });
    const notice = (p) => p.locator('[data-test=picture-notice]');
    // Counts the times the notice goes away, which a console that reopens in a loop shows.
    const watchNotice = (p) => p.evaluate(() => {
      const seen = (window.__notice = { gone: 0 });
      let shown = !!document.querySelector('[data-test=picture-notice]');
      new MutationObserver(() => {
        const now = !!document.querySelector('[data-test=picture-notice]');
        if (shown && !now) seen.gone++;
        shown = now;
      }).observe(document.body, { subtree: true, childList: true });
    });
    for (const p of pages) {
      await p.goto(`${base}/console`);
      await waitForMovingPicture(p);
    }
    await waitFor('unplug');
    for (const p of pages) await notice(p).waitFor({ timeout: 20000 });
    const lossFrom = Date.now();
    counting = true;
    await watchNotice(page);
    for (const p of pages.slice(1)) {
      await p.reload();
      await notice(p).waitFor({ timeout: 10000 });
      await watchNotice(p);
    }
    await page.waitForTimeout(8000);
    const box = await notice(pages[2]).boundingBox();
    report({ phoneNotice: { text: await notice(pages[2]).textContent(), fits: box.width <= 390 && box.height > 0 } });
    await pages[2].screenshot({ path: `${work}/phone-console-mjpeg-reloaded-during-loss.png` });
    const flicker = await Promise.all(pages.map((p) => p.evaluate(() => window.__notice.gone)));
    report({ loss: { seconds: (Date.now() - lossFrom) / 1000, asked: asked.map((a) => a.length), flicker } });
    await waitFor('plug');
    const plugged = Date.now();
    const playing = await Promise.all(pages.map(async (p) => {
      await notice(p).waitFor({ state: 'detached', timeout: 30000 });
      await waitForMovingPicture(p);
      return Date.now() - plugged;
    }));
    report({ playingAfterMs: playing });
    await phone.close();
    report({ done: 'mjpegReloadedDuringLoss' });
  },

  // A frame rate saved in another tab, then by the API, under a console: a short notice while
  // it applies, then the picture moves again (in WebRTC mode in the same session).
  async settingSaved(page, context) {
    const mjpeg = process.env.STREAM_MODE === 'mjpeg';
    const moving = () => (mjpeg ? waitForMovingPicture(page) : waitForMovingVideo(page, 8000));
    let offers = 0;
    page.on('request', (r) => new URL(r.url()).pathname === '/api/webrtc/offer' && offers++);
    await page.goto(`${base}/console`);
    await moving();
    // Each time the notice comes up, with its text.
    await page.evaluate(() => {
      const shown = (window.__notices = []);
      let present = false;
      new MutationObserver(() => {
        const notice = document.querySelector('[data-test=picture-notice]');
        if (notice && !present) shown.push(notice.textContent);
        present = !!notice;
      }).observe(document.body, { subtree: true, childList: true });
    });
    const notices = async (from) => (await page.evaluate(() => window.__notices)).slice(from);
    const playsAgain = async () => {
      const from = Date.now();
      await moving();
      await page.locator('[data-test=picture-notice]').waitFor({ state: 'detached', timeout: 10000 });
      return Date.now() - from;
    };
    const settings = await context.newPage();
    settings.on('pageerror', (e) => report({ pageerror: String(e) }));
    await settings.goto(`${base}/settings/stream`);
    const fps = settings.locator('[data-test=video-settings] input[name=fps]');
    await fps.waitFor({ timeout: 10000 });
    await fps.fill('20');
    await settings.click('[data-test=video-settings] button[type=submit]');
    const saved = await settings.locator('[data-test=video-settings] [data-test=saved]').textContent({ timeout: 20000 });
    const tabMs = await playsAgain();
    const tabNotices = await notices(0);
    report({ tab: { saved, notices: tabNotices, playingAfterMs: tabMs, offers } });
    await waitFor('api');
    const apiMs = await playsAgain();
    report({ api: { notices: await notices(tabNotices.length), playingAfterMs: apiMs, offers } });
    report({ done: 'settingSaved' });
  },

  // The video pages: the encoders this board has, the signal beside a live WebRTC capture, the
  // RTSP page's codec lock said before saving.
  async videoPages(page, context) {
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    const settings = await context.newPage();
    settings.on('pageerror', (e) => report({ pageerror: String(e) }));
    await settings.goto(`${base}/settings/stream`);
    const encoder = settings.locator('select[name=encoder]');
    await encoder.waitFor({ timeout: 10000 });
    // Read once the page knows the board's back-ends: each one names its codecs then.
    await settings.locator('select[name=encoder] option', { hasText: 'Software (' }).waitFor({ state: 'attached', timeout: 10000 });
    report({ encoders: await encoder.locator('option').evaluateAll((os) => os.map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled }))) });
    report({ noHardware: await settings.locator('[data-test=no-hardware]').textContent({ timeout: 5000 }).catch(() => null) });
    report({ signal: await settings.locator('[data-test=signal]', { hasText: 'present' }).textContent({ timeout: 15000 }).catch(async () => settings.locator('[data-test=signal]').textContent()) });
    await settings.screenshot({ path: `${work}/settings-stream-encoders.png`, fullPage: true });
    await waitFor('listed');
    const storedEncoder = await settings.evaluate(() => fetch('/api/config/stream').then((r) => r.json()).then((c) => c.encoder));
    if (storedEncoder !== process.env.STORED_ABSENT) report({ absent: null });
    else {
      // The stored choice the board lacks: shown marked, and another one saves.
      await settings.reload();
      await encoder.waitFor({ timeout: 10000 });
      const absent = settings.locator(`select[name=encoder] option[value=${process.env.STORED_ABSENT}]`);
      await absent.waitFor({ state: 'attached', timeout: 10000 });
      await settings.locator('[data-test=no-hardware]').waitFor({ timeout: 10000 });
      report({ absent: { text: await absent.textContent(), disabled: await absent.isDisabled(), selected: await encoder.inputValue() } });
      await encoder.selectOption('software');
      await settings.click('[data-test=stream-settings] button[type=submit]');
      report({ encoderSaved: await settings.locator('[data-test=stream-settings] [data-test=saved]').textContent({ timeout: 20000 }) });
    }
    await settings.goto(`${base}/settings/rtsp`);
    await settings.locator('[data-test=rtsp-settings]').waitFor({ timeout: 10000 });
    report({ lockBefore: await settings.locator('[data-test=codec-lock]').count() });
    await settings.check('input[name=enabled]');
    report({ lock: await settings.locator('[data-test=codec-lock]').textContent({ timeout: 5000 }) });
    await settings.selectOption('select[name=codec]', 'h265');
    report({ lockH265: await settings.locator('[data-test=codec-lock]').textContent() });
    await settings.screenshot({ path: `${work}/settings-rtsp-lock.png`, fullPage: true });
    report({ done: 'videoPages' });
  },

  // Refusals in the words the other pages use: login, account, an extension's start.
  async plainReasons(page) {
    const alert = page.locator('[role=alert]');
    await page.goto(`${base}/settings/account`);
    const form = page.locator('[data-test=password-form]');
    await form.waitFor({ timeout: 10000 });
    report({ ruleBefore: await form.locator('[data-test=password-rule]').textContent() });
    await form.locator('input[name=current_password]').fill('secret');
    await form.locator('input[name=new_password]').fill('abc');
    await form.locator('input[name=confirm]').fill('abc');
    report({ ruleShort: await form.locator('[data-test=password-rule].error').textContent({ timeout: 5000 }) });
    await form.locator('button[type=submit]').click();
    report({ shortRefused: await form.locator('[role=alert]').textContent({ timeout: 5000 }) });
    await form.locator('input[name=current_password]').fill('not-it');
    await form.locator('input[name=new_password]').fill('long enough');
    await form.locator('input[name=confirm]').fill('long enough');
    await form.locator('button[type=submit]').click();
    report({ wrongCurrent: await form.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ wrongCurrentField: await form.evaluate((f) => f.querySelector('[name=current_password]').closest('label').getAttribute('data-error')) });
    await page.screenshot({ path: `${work}/settings-account-refused.png`, fullPage: true });

    await page.goto(`${base}/settings/extensions`);
    const easytier = page.locator('[data-test=extension-easytier]');
    await easytier.waitFor({ timeout: 10000 });
    await easytier.locator('[data-test=start]:not([disabled])').click({ timeout: 10000 });
    report({ easytierRefused: await easytier.locator('[role=alert]').textContent({ timeout: 10000 }) });
    report({ easytierField: await easytier.evaluate((e) => e.querySelector('[name=network_name]').closest('label').getAttribute('data-error')) });
    report({ done: 'plainReasons' });
  },

  // The Redfish and sessions section: switched on and saved, as stored after a reload.
  // A restart button (SECTION: web or system): the page waits for the server to come back and
  // goes to the login page, saying why.
  async restartButton(page) {
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${base}/settings/${process.env.SECTION}`);
    const button = page.locator('[data-test=restart]');
    await button.waitFor({ timeout: 15000 });
    await button.click();
    report({ waiting: await page.locator('[data-test=restarting]').textContent({ timeout: 10000 }) });
    await page.waitForURL('**/login**', { timeout: 120000 });
    report({ login: { at: Date.now(), next: new URL(page.url()).searchParams.get('next') } });
    report({ notice: await page.locator('[data-test=notice]').textContent({ timeout: 5000 }) });
    report({ done: 'restartButton' });
  },

  // A settings page (SECTION) whose session the test ends while it shows (once it holds its
  // event socket): the page goes to the login page by itself and says why. SIGN_IN: the page
  // signs in first (a server with a short session lifetime).
  async sessionEnded(page) {
    const section = process.env.SECTION;
    const socket = new Promise((resolve) =>
      page.on('websocket', (ws) => new URL(ws.url()).pathname === '/api/ws' && ws.once('framereceived', resolve)));
    await page.goto(`${base}/settings/${section}`);
    if (process.env.SIGN_IN) {
      await page.waitForURL('**/login**');
      await page.fill('input[name=username]', 'admin');
      await page.fill('input[name=password]', 'secret');
      await page.click('button[type=submit]');
      await page.waitForURL((url) => url.pathname === `/settings/${section}`, { timeout: 20000 });
    }
    await page.locator('main.content h1').waitFor({ timeout: 15000 });
    await Promise.race([socket, page.waitForTimeout(20000).then(() => { throw new Error('no event socket'); })]);
    await waitFor('end');
    await page.waitForURL('**/login**', { timeout: 120000 });
    report({ notice: await page.locator('[data-test=notice]').textContent({ timeout: 5000 }) });
    report({ next: new URL(page.url()).searchParams.get('next') });
    report({ done: 'sessionEnded' });
  },

  // What a first user sees of a WebRTC console at laptop and phone size, and of Settings, Web.
  async firstLook(page) {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    const rows = () => page.evaluate(() =>
      new Set([...document.querySelectorAll('.toolbar button, .toolbar .button')].map((e) => Math.round(e.getBoundingClientRect().top))).size);
    report({ laptopRows: await rows() });
    await page.screenshot({ path: `${work}/console-1440.png` });
    // The rate this browser decodes, not a dash.
    report({ fps: await page.locator('[data-test=fps]', { hasText: /FPS: [1-9]/ }).textContent({ timeout: 20000 }) });
    await page.setViewportSize({ width: 390, height: 844 });
    const inView = async (name) => {
      const element = page.locator(`[data-test=${name}]`);
      const box = await element.boundingBox();
      const hit = await element.evaluate((e) => {
        const r = e.getBoundingClientRect();
        return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
      return hit && box.x >= 0 && box.x + box.width <= 390;
    };
    report({ phone: { settings: await inView('settings-link'), signOut: await inView('sign-out'),
                      rows: await rows(), wide: await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth) } });
    await page.screenshot({ path: `${work}/phone-console-toolbar.png` });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/settings/web`);
    report({ listening: await page.locator('[data-test=listening]').textContent({ timeout: 10000 }) });
    report({ done: 'firstLook' });
  },

  // A WebRTC console reloaded during a device loss, its offer refused: the capture's return
  // starts its next try at once. Both are timed in the page, in the order it sees them: a try
  // begins with the ICE servers' request; the capture's states come over the event socket (the
  // reloaded page hears none before the device is back).
  async webrtcTryAfterRecovery(page) {
    const notice = page.locator('[data-test=picture-notice]');
    await page.goto(`${base}/console`);
    await waitForMovingVideo(page);
    await waitFor('unplug');
    await notice.waitFor({ timeout: 20000 });
    await page.addInitScript(() => {
      const times = (window.__times = { tries: [], capture: [] });
      const fetch = window.fetch;
      window.fetch = function (input, ...rest) {
        if (String(input instanceof Request ? input.url : input).includes('/api/webrtc/ice-servers')) times.tries.push(Date.now());
        return fetch.call(this, input, ...rest);
      };
      window.WebSocket = class extends window.WebSocket {
        constructor(...args) {
          super(...args);
          // Before the page's own handler, which may start the try.
          this.addEventListener('message', (ev) => {
            try {
              const { event, data } = JSON.parse(ev.data);
              if (event === 'stream.state_changed' || event === 'stream.recovered') times.capture.push([Date.now(), data.state ?? event]);
            } catch {
              // not an event
            }
          });
        }
      };
    });
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/webrtc/offer', { timeout: 30000 });
    await page.reload();
    const answer = await (await refused).json().catch(() => ({}));
    check(answer.success === false, `the offer during the loss is refused (${JSON.stringify(answer)})`);
    await waitFor('plug');
    await waitForMovingVideo(page, 30000);
    report({ after: await page.evaluate(() => window.__times) });
    report({ done: 'webrtcTryAfterRecovery' });
  },

  async redfish(page) {
    // Sessions live in memory: after the restart the page signs in again.
    const signIn = async () => {
      await page.goto(`${base}/settings/redfish`);
      await page.waitForURL('**/login**');
      await page.fill('input[name=username]', 'admin');
      await page.fill('input[name=password]', 'secret');
      await page.click('button[type=submit]');
      await page.waitForURL((url) => url.pathname === '/settings/redfish', { timeout: 10000 });
    };
    await signIn();
    const state = page.locator('[data-test=redfish-state]');
    report({ before: (await state.filter({ hasText: 'running now' }).textContent({ timeout: 10000 })).trim() });
    await page.check('input[name=redfish_enabled]');
    await page.check('input[name=multiple_sessions]');
    await page.click('button[type=submit]');
    await page.locator('[data-test=saved]', { hasText: 'Saved' }).waitFor({ timeout: 10000 });
    await page.screenshot({ path: `${work}/settings-redfish.png` });
    await page.reload();
    await page.locator('[data-test=redfish-settings]').waitFor({ timeout: 10000 });
    report({ stored: { redfish: await page.isChecked('input[name=redfish_enabled]'),
                       multiple: await page.isChecked('input[name=multiple_sessions]') } });
    await waitFor('restarted');
    await signIn();
    report({ after: (await state.filter({ hasText: 'running now' }).textContent({ timeout: 10000 })).trim() });
    report({ done: 'redfish' });
  },
};

const browser = await chromium.launch({
  executablePath: browserPath(),
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
let failed = false;
let page = null;
try {
  const fresh = ['setup', 'login', 'redfish', 'phone'].includes(scenario);
  const device = scenario === 'phone' ? { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true } : { viewport: { width: 1280, height: 800 } };
  const context = await browser.newContext({ ...device, ...(fresh ? {} : { storageState: state }) });
  page = await context.newPage();
  page.on('pageerror', (e) => report({ pageerror: String(e) }));
  await scenarios[scenario](page, context);
} catch (e) {
  failed = true;
  await page?.screenshot({ path: `${work}/failed-${scenario}.png` }).catch(() => undefined);
  report({ error: String(e.stack ?? e) });
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
