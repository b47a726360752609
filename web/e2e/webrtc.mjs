// A WebRTC viewer in Debian's Chromium for the end-to-end tests (tests/e2e/test_webrtc.py).
//   node webrtc.mjs <base url> <session cookie> <codec> <hid bytes as hex, comma-separated>
// Negotiates through /api/webrtc/offer with no ICE server (loopback only), watches getStats for
// a few seconds, sends the HID messages on the data channel and prints one JSON object.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [base, sid, codec, hid] = process.argv.slice(2);

function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

const browser = await chromium.launch({
  executablePath: browserPath(),
  headless: true,
  args: [
    '--no-sandbox',
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
  ],
});
try {
  const context = await browser.newContext();
  const url = new URL(base);
  await context.addCookies([{ name: 'tessery_session', value: sid, domain: url.hostname, path: '/' }]);
  const page = await context.newPage();
  if (codec === 'console' || codec === 'console-fallback') {
    // The built-in console: WebRTC in a <video>, or MJPEG when the offer is refused.
    let refused = 0;
    if (codec === 'console-fallback')
      await page.route('**/api/webrtc/offer', (route) => (refused += 1) &&
        route.fulfill({ status: 200, contentType: 'application/json', body: '{"success":false,"message":"refused by the test"}' }));
    await page.goto(`${base}/console`);
    // MJPEG shows first, until the server's mode is known; the fallback comes after the refusal.
    for (let i = 0; codec === 'console-fallback' && !refused && i < 300; i++) await page.waitForTimeout(100);
    const wanted = codec === 'console' ? 'VIDEO' : 'IMG';
    await page.waitForFunction((wanted) => {
      const el = document.querySelector('[data-test=screen] video, [data-test=screen] img');
      return el && el.tagName === wanted && (el.tagName === 'IMG' ? el.getAttribute('src') : el.videoWidth > 0);
    }, wanted, { timeout: 30000 });
    if (codec === 'console') await page.locator('text=/Codec: H264/').waitFor({ timeout: 5000 });
    const shown = await page.evaluate(async () => {
      const el = document.querySelector('[data-test=screen] video, [data-test=screen] img');
      if (el.tagName === 'IMG') return { kind: 'mjpeg', src: el.getAttribute('src') };
      const before = el.getVideoPlaybackQuality().totalVideoFrames;
      await new Promise((r) => setTimeout(r, 1500));
      return { kind: 'webrtc', width: el.videoWidth, height: el.videoHeight,
               framesGained: el.getVideoPlaybackQuality().totalVideoFrames - before };
    });
    const codecText = await page.locator('text=/Codec:/').first().textContent();
    process.stdout.write(JSON.stringify({ ...shown, codecText }) + '\n');
    await browser.close();
    process.exit(0);
  }
  await page.goto(`${base}/api/health`);
  if (codec.startsWith('viewers:')) {
    // Several peer connections at once; each must decode while the others play. A third field
    // holds them that many seconds after {"ready": true} (bench/).
    const [, count, hold] = codec.split(':').map(Number);
    if (hold) await page.exposeFunction('ready', () => process.stdout.write(JSON.stringify({ ready: true }) + '\n'));
    const views = await page.evaluate(async ({ count, hold }) => {
      async function open() {
        const pc = new RTCPeerConnection({ iceServers: [] });
        pc.addTransceiver('video', { direction: 'recvonly' });
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') return resolve();
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
          setTimeout(resolve, 1000);
        });
        const reply = await fetch('/api/webrtc/offer', {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ sdp: pc.localDescription.sdp }),
        }).then((r) => r.json());
        await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
        for (const c of reply.ice_candidates) await pc.addIceCandidate(c).catch(() => undefined);
        return pc;
      }
      async function decoded(pc) {
        let n = 0;
        (await pc.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded ?? 0;
        });
        return n;
      }
      const pcs = await Promise.all(Array.from({ length: count }, open));
      await new Promise((r) => setTimeout(r, 3000));
      const before = await Promise.all(pcs.map(decoded));
      if (hold) await window.ready();
      await new Promise((r) => setTimeout(r, hold ? hold * 1000 : 2000));
      const after = await Promise.all(pcs.map(decoded));
      pcs.forEach((pc) => pc.close());
      return before.map((b, i) => ({ before: b, after: after[i] }));
    }, { count, hold });
    process.stdout.write(JSON.stringify({ views }) + '\n');
    await browser.close();
    process.exit(0);
  }
  if (codec.startsWith('bench:')) {
    // Offer to first decoded frame, one session after another in one warm browser (bench/).
    const rounds = Number(codec.split(':')[1]);
    const times = await page.evaluate(async (rounds) => {
      const out = [];
      for (let i = 0; i < rounds; i++) {
        const pc = new RTCPeerConnection({ iceServers: [] });
        pc.addTransceiver('video', { direction: 'recvonly' });
        const started = performance.now();
        await pc.setLocalDescription(await pc.createOffer());
        // Trickle-free on the browser side: host candidates only, gathered at once on loopback.
        await new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') return resolve();
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
          setTimeout(resolve, 1000);
        });
        const reply = await fetch('/api/webrtc/offer', {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ sdp: pc.localDescription.sdp }),
        }).then((r) => r.json());
        const answered = performance.now();
        await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
        for (const c of reply.ice_candidates) await pc.addIceCandidate(c).catch(() => undefined);
        let first = null;
        while (first === null && performance.now() - started < 10000) {
          const stats = await pc.getStats();
          stats.forEach((s) => {
            if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 0) first = performance.now();
          });
          if (first === null) await new Promise((r) => setTimeout(r, 5));
        }
        out.push({ answer: answered - started, first: first === null ? null : first - started });
        pc.close();
        await fetch('/api/webrtc/close', { method: 'POST', headers: { 'content-type': 'application/json' },
                                           body: JSON.stringify({ session_id: reply.session_id }) });
      }
      return out;
    }, rounds);
    process.stdout.write(JSON.stringify({ times }) + '\n');
    await browser.close();
    process.exit(0);
  }
  const result = await page.evaluate(async ({ codec, hid }) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    const wanted = `video/${codec}`.toLowerCase();
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter(
      (c) => c.mimeType.toLowerCase() === wanted);
    if (codecs.length) transceiver.setCodecPreferences(codecs);
    const channel = pc.createDataChannel('hid', { ordered: true });
    const opened = new Promise((resolve) => { channel.onopen = () => resolve(true); });
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    document.body.appendChild(video);
    pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); };

    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 3000);
    });
    const started = performance.now();
    const reply = await fetch('/api/webrtc/offer', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ sdp: pc.localDescription.sdp }),
    }).then((r) => r.json());
    if (!reply.sdp) return { error: reply };
    await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
    for (const c of reply.ice_candidates) {
      try { await pc.addIceCandidate(c); } catch (e) { /* the SDP may hold it already */ }
    }

    async function inbound() {
      const stats = await pc.getStats();
      let video = null;
      const codecs = {};
      stats.forEach((s) => {
        if (s.type === 'codec') codecs[s.id] = s.mimeType;
        if (s.type === 'inbound-rtp' && s.kind === 'video') video = s;
      });
      if (!video) return null;
      return {
        framesDecoded: video.framesDecoded ?? 0,
        keyFramesDecoded: video.keyFramesDecoded ?? 0,
        width: video.frameWidth ?? 0,
        height: video.frameHeight ?? 0,
        nackCount: video.nackCount ?? 0,
        pliCount: video.pliCount ?? 0,
        mimeType: codecs[video.codecId] ?? null,
      };
    }
    let first = null;
    let firstFrameMs = null;
    for (let i = 0; i < 150 && !first; i++) {
      const s = await inbound();
      if (s && s.framesDecoded > 0) {
        first = s;
        firstFrameMs = performance.now() - started;
      } else {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await new Promise((r) => setTimeout(r, 2000));
    const later = await inbound();

    const channelOpen = await Promise.race([opened, new Promise((r) => setTimeout(() => r(false), 5000))]);
    if (channelOpen && hid) {
      for (const message of hid.split(',')) {
        const bytes = new Uint8Array(message.match(/../g).map((h) => parseInt(h, 16)));
        channel.send(bytes);
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 500));
    }
    const answerCodecs = [...reply.sdp.matchAll(/a=rtpmap:\d+ ([A-Za-z0-9]+)\/90000/g)].map((m) => m[1]);
    const state = pc.connectionState;
    pc.close();
    return { sessionId: reply.session_id, first, later, firstFrameMs, channelOpen, state, answerCodecs };
  }, { codec, hid });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
