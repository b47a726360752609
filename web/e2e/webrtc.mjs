// A WebRTC viewer in Debian's Chromium for the end-to-end tests (tests/e2e/test_webrtc.py).
//   node webrtc.mjs <base url> <session cookie> <codec> <hid bytes as hex, comma-separated>
// Negotiates through /api/webrtc/offer with no ICE server (loopback only), watches getStats for
// a few seconds, sends the HID messages on the data channel and prints one JSON object.
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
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
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  const context = await browser.newContext();
  const url = new URL(base);
  await context.addCookies([{ name: 'tessery_session', value: sid, domain: url.hostname, path: '/' }]);
  const page = await context.newPage();
  if (codec === 'console-refused') {
    // The built-in console while the server refuses its offers: the reason on screen, offers
    // spaced out, never MJPEG (the server refuses it in WebRTC mode), and a picture by itself
    // once offers are taken again.
    const started = Date.now();
    const offers = [];
    let mjpeg = 0;
    let refusing = true;
    page.on('request', (r) => new URL(r.url()).pathname === '/api/stream' && mjpeg++);
    await page.route('**/api/webrtc/offer', (route) => {
      offers.push(Date.now() - started);
      return refusing
        ? route.fulfill({ status: 200, contentType: 'application/json', body: '{"success":false,"message":"Service unavailable: refused by the test"}' })
        : route.continue();
    });
    await page.goto(`${base}/console`);
    const problem = await page.locator('[data-test=picture-problem]').textContent({ timeout: 15000 });
    await page.waitForTimeout(9000);
    const whileRefused = offers.slice();
    refusing = false;
    await page.waitForFunction(() => document.querySelector('[data-test=screen] video')?.videoWidth > 0, null, { timeout: 30000 });
    process.stdout.write(JSON.stringify({ problem: problem.trim(), offers: whileRefused, mjpeg, played: true }) + '\n');
    await browser.close();
    process.exit(0);
  }
  if (codec === 'console') {
    // The built-in console: WebRTC in a <video>.
    await page.goto(`${base}/console`);
    await page.waitForFunction(() => document.querySelector('[data-test=screen] video')?.videoWidth > 0, null, { timeout: 30000 });
    await page.locator('text=/Codec: H264/').waitFor({ timeout: 5000 });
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
  if (codec === 'console-close' || codec === 'console-vanish') {
    // The console playing WebRTC; 'console-close' reloads it and then closes its tab while the
    // browser stays, 'console-vanish' closes a tab whose close requests never leave (a crashed
    // browser, a cut network). How long the server keeps each earlier session in its
    // /api/webrtc/status, in ms.
    if (codec === 'console-vanish')
      await context.addInitScript(() => {
        const send = window.fetch;
        window.fetch = (url, options) => String(url).includes('/api/webrtc/close')
          ? Promise.reject(new Error('dropped by the test')) : send(url, options);
      });
    const status = async () => (await context.request.get(`${base}/api/webrtc/status`)).json();
    const ids = async () => (await status()).sessions.map((s) => s.session_id);
    const playing = () => page.waitForFunction(() => {
      const el = document.querySelector('[data-test=screen] video');
      return el && el.videoWidth > 0 && el.getVideoPlaybackQuality().totalVideoFrames > 0;
    }, null, { timeout: 30000 });
    // Measured from `started`, the moment the page went.
    const goneMs = async (old, started) => {
      while (Date.now() - started < 45000) {
        const now = await ids();
        if (!now.some((id) => old.includes(id))) return { ms: Date.now() - started, left: now };
        await new Promise((r) => setTimeout(r, 100));
      }
      return { ms: null, left: await ids() };
    };
    await page.goto(`${base}/console`);
    await playing();
    const first = await ids();
    let reloaded = null;
    if (codec === 'console-close') {
      const reloadedAt = Date.now();
      await page.reload();
      await playing();
      reloaded = await goneMs(first, reloadedAt);
    }
    const second = await ids();
    const closedAt = Date.now();
    await page.close();
    const closed = await goneMs(second, closedAt);
    process.stdout.write(JSON.stringify({ first, second, reloaded, closed }) + '\n');
    await browser.close();
    process.exit(0);
  }
  await page.goto(`${base}/api/health`);
  // One receive-only video session, offered and trickled as the console does, shown in a <video>.
  await page.evaluate(() => {
    window.watchVideo = async ({ dataChannel }) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      pc.addTransceiver('video', { direction: 'recvonly' });
      if (dataChannel) pc.createDataChannel('hid', { ordered: true });
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      document.body.appendChild(video);
      pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); };
      await pc.setLocalDescription(await pc.createOffer());
      const reply = await fetch('/api/webrtc/offer', {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ sdp: pc.localDescription.sdp }),
      }).then((r) => r.json());
      pc.onicecandidate = (e) => e.candidate && e.candidate.candidate && fetch('/api/webrtc/ice', {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ session_id: reply.session_id, candidate: e.candidate.toJSON() }),
      });
      await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
      for (const c of reply.ice_candidates) await pc.addIceCandidate(c).catch(() => undefined);
      return { pc, video, sessionId: reply.session_id };
    };
  });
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
  if (codec.startsWith('hold:')) {
    // N viewers that stay for a while (bench/: the server's CPU per session). "ready" is
    // printed once every one of them decodes.
    const [, count, seconds] = codec.split(':');
    await page.evaluate(async (count) => {
      window.pcs = [];
      for (let i = 0; i < count; i++) {
        const pc = new RTCPeerConnection({ iceServers: [] });
        pc.addTransceiver('video', { direction: 'recvonly' });
        await pc.setLocalDescription(await pc.createOffer());
        const reply = await fetch('/api/webrtc/offer', {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ sdp: pc.localDescription.sdp }),
        }).then((r) => r.json());
        await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
        for (const c of reply.ice_candidates) await pc.addIceCandidate(c).catch(() => undefined);
        pc.onicecandidate = (e) => e.candidate && e.candidate.candidate && fetch('/api/webrtc/ice', {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ session_id: reply.session_id, candidate: e.candidate.toJSON() }),
        });
        window.pcs.push(pc);
        window.ids = [...(window.ids ?? []), reply.session_id];
      }
      const decoding = async (pc) => {
        let n = 0;
        (await pc.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded ?? 0;
        });
        return n > 0;
      };
      for (let i = 0; i < 200; i++) {
        if ((await Promise.all(window.pcs.map(decoding))).every(Boolean)) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    }, Number(count));
    process.stdout.write('ready\n');
    await page.waitForTimeout(Number(seconds) * 1000);
    const frames = await page.evaluate(async () => Promise.all(window.pcs.map(async (pc) => {
      let n = 0;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded ?? 0;
      });
      pc.close();
      return n;
    })));
    // A closed peer without a data channel is dropped only once its reports have stopped for
    // a while: closed here, so that the next round starts from none.
    await page.evaluate(async () => Promise.all(window.ids.map((id) => fetch('/api/webrtc/close', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ session_id: id }),
    }))));
    process.stdout.write(JSON.stringify({ frames }) + '\n');
    await browser.close();
    process.exit(0);
  }
  if (codec === 'replug') {
    // One H.264 viewer across a loss of the capture device: it says when it plays, then answers
    // each line on standard input ("unplugged", "plugged") with its decoder's count, and after
    // "plugged" waits until it decodes again.
    const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
    const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');
    await page.evaluate(async () => {
      const { pc, sessionId } = await window.watchVideo({ dataChannel: true });
      window.pc = pc;
      window.sessionId = sessionId;
    });
    const decoder = () => page.evaluate(async () => {
      let frames = 0;
      (await window.pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') frames = s.framesDecoded ?? 0;
      });
      return { frames, state: window.pc.connectionState, session: window.sessionId };
    });
    const decodesPast = async (count, ms) => {
      const until = Date.now() + ms;
      let now = await decoder();
      while (now.frames <= count && Date.now() < until) {
        await page.waitForTimeout(50);
        now = await decoder();
      }
      return now;
    };
    say({ playing: await decodesPast(20, 15000) });
    await lines.next();
    say({ unplugged: await decoder() });
    await lines.next();
    const plugged = await decoder();
    const started = Date.now();
    const again = await decodesPast(plugged.frames + 30, 20000);
    say({ plugged, again, resumedMs: Date.now() - started });
    await browser.close();
    process.exit(0);
  }
  if (codec.startsWith('g2g:')) {
    // Glass-to-glass: the fake camera stamps each picture with its capture time (a row of
    // black and white blocks, FAKE_CAMERA_STAMP); the page reads it back from what it shows and
    // subtracts. WebRTC: requestVideoFrameCallback on a <video>; MJPEG: an <img> on
    // /api/stream, read at every animation frame.
    const [, kind, seconds] = codec.split(':');
    const samples = await page.evaluate(async ({ kind, seconds }) => {
      const bits = 32;
      const canvas = document.createElement('canvas');
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const read = (source, width) => {
        const side = Math.floor(width / 40) & ~1;
        canvas.width = side * bits;
        canvas.height = side;
        ctx.drawImage(source, 0, 0, side * bits, side, 0, 0, side * bits, side);
        const row = ctx.getImageData(0, Math.floor(side / 2), side * bits, 1).data;
        let value = 0;
        for (let b = 0; b < bits; b++) value = value * 2 + (row[(b * side + side / 2) * 4] > 128 ? 1 : 0);
        return value;
      };
      // The stamp holds the low 32 bits of the wall clock in milliseconds.
      const latency = (stamp, shownAt) => ((Math.round(shownAt) % 2 ** 32) - stamp + 2 ** 32) % 2 ** 32;
      const out = [];
      const until = performance.now() + seconds * 1000;
      if (kind === 'webrtc') {
        const { pc, video } = await window.watchVideo({ dataChannel: false });
        await new Promise((resolve) => {
          const frame = (now, meta) => {
            // Skip the first second: connection set-up is not latency.
            if (performance.now() > until - seconds * 1000 + 1000)
              out.push(latency(read(video, meta.width), performance.timeOrigin + meta.presentationTime));
            if (performance.now() < until + 1000) video.requestVideoFrameCallback(frame);
            else resolve();
          };
          video.requestVideoFrameCallback(frame);
        });
        pc.close();
      } else {
        const img = document.createElement('img');
        document.body.appendChild(img);
        img.src = `/api/stream?client_id=g2g${Date.now()}`;
        await new Promise((r) => img.addEventListener('load', r, { once: true }));
        let last = null;
        await new Promise((resolve) => {
          const frame = () => {
            const stamp = read(img, img.naturalWidth);
            if (stamp !== last) {
              if (last !== null) out.push(latency(stamp, performance.timeOrigin + performance.now()));
              last = stamp;
            }
            if (performance.now() < until + 1000) requestAnimationFrame(frame);
            else resolve();
          };
          requestAnimationFrame(frame);
        });
        img.removeAttribute('src');
      }
      return out;
    }, { kind, seconds: Number(seconds) });
    process.stdout.write(JSON.stringify({ samples }) + '\n');
    await browser.close();
    process.exit(0);
  }
  if (codec.startsWith('bench:')) {
    // Offer to first decoded frame, one session after another in one warm browser (bench/).
    // "bench:N:trickle" sends the offer at once and the candidates after it, as the console
    // does; "bench:N:gather" waits for the browser's gathering first.
    const [, count, form] = codec.split(':');
    const times = await page.evaluate(async ({ rounds, trickle }) => {
      const post = (path, body) => fetch(path, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
      }).then((r) => r.json());
      const out = [];
      for (let i = 0; i < rounds; i++) {
        const pc = new RTCPeerConnection({ iceServers: [] });
        pc.addTransceiver('video', { direction: 'recvonly' });
        const started = performance.now();
        let sessionId = null;
        const pending = [];
        if (trickle)
          pc.onicecandidate = (e) => {
            if (!e.candidate || !e.candidate.candidate) return;
            const candidate = e.candidate.toJSON();
            if (sessionId) post('/api/webrtc/ice', { session_id: sessionId, candidate });
            else pending.push(candidate);
          };
        await pc.setLocalDescription(await pc.createOffer());
        if (!trickle)
          await new Promise((resolve) => {
            if (pc.iceGatheringState === 'complete') return resolve();
            pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
            setTimeout(resolve, 1000);
          });
        const reply = await post('/api/webrtc/offer', { sdp: pc.localDescription.sdp });
        sessionId = reply.session_id;
        for (const candidate of pending.splice(0)) post('/api/webrtc/ice', { session_id: sessionId, candidate });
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
    }, { rounds: Number(count), trickle: form !== 'gather' });
    process.stdout.write(JSON.stringify({ times }) + '\n');
    await browser.close();
    process.exit(0);
  }
  const result = await page.evaluate(async ({ codec: asked, hid, watchMs }) => {
    // "H264+audio" asks for an Opus track beside the video.
    const [codec, withAudio] = asked.split('+');
    const pc = new RTCPeerConnection({ iceServers: [] });
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    if (withAudio) pc.addTransceiver('audio', { direction: 'recvonly' });
    const wanted = `video/${codec}`.toLowerCase();
    // The wanted codec and the retransmission format that goes with it.
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter(
      (c) => c.mimeType.toLowerCase() === wanted || c.mimeType.toLowerCase() === 'video/rtx');
    if (codecs.length) transceiver.setCodecPreferences(codecs);
    const channel = pc.createDataChannel('hid', { ordered: true });
    const opened = new Promise((resolve) => { channel.onopen = () => resolve(true); });
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    document.body.appendChild(video);
    const sound = document.createElement('audio');
    sound.autoplay = true;
    document.body.appendChild(sound);
    // Played out, so that the samples are decoded and counted.
    pc.ontrack = (e) => { (e.track.kind === 'video' ? video : sound).srcObject = new MediaStream([e.track]); };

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
        firCount: video.firCount ?? 0,
        packetsLost: video.packetsLost ?? 0,
        retransmitted: video.retransmittedPacketsReceived ?? null,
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
    await new Promise((r) => setTimeout(r, watchMs));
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
    async function audioInbound() {
      const stats = await pc.getStats();
      let audio = null;
      const codecs = {};
      stats.forEach((s) => {
        if (s.type === 'codec') codecs[s.id] = s.mimeType;
        if (s.type === 'inbound-rtp' && s.kind === 'audio') audio = s;
      });
      if (!audio) return null;
      return { packetsReceived: audio.packetsReceived ?? 0, packetsLost: audio.packetsLost ?? 0,
               totalSamplesReceived: audio.totalSamplesReceived ?? 0,
               mimeType: codecs[audio.codecId] ?? null };
    }
    let audio = null;
    if (withAudio) {
      const before = await audioInbound();
      await new Promise((r) => setTimeout(r, 1000));
      audio = { before, after: await audioInbound() };
    }
    const answerCodecs = [...reply.sdp.matchAll(/a=rtpmap:\d+ ([A-Za-z0-9]+)\/90000/g)].map((m) => m[1]);
    const state = pc.connectionState;
    pc.close();
    return { sessionId: reply.session_id, first, later, firstFrameMs, channelOpen, state, answerCodecs,
             audio, answerSdp: reply.sdp };
  }, { codec, hid, watchMs: Number(process.env.WATCH_MS ?? 2000) });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
