"""The MJPEG stream and snapshot of the real binary on the LD_PRELOAD fake camera, read by curl,
ffprobe, headless Chromium and python3-websockets: part layout, device loss and return, idle stop."""
import asyncio
import base64
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import threading
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, subscribe, wait_ready

HEADERS = [
    ("content-type", "multipart/x-mixed-replace; boundary=frame"),
    ("cache-control", "no-cache, no-store, must-revalidate"),
    ("pragma", "no-cache"),
    ("expires", "0"),
    ("connection", "keep-alive"),
]
PART_HEAD = re.compile(rb"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")


class Camera:
    """The environment of a server on the fake camera, and the camera's control FIFO."""

    def __init__(self, tmp_path, fourcc):
        lib = os.environ.get("FAKE_CAMERA_LIB")
        if not lib:
            pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
        self.root = tmp_path / "camera"
        self.control = tmp_path / "camera-control"
        os.mkfifo(self.control)
        self.env = {
            "LD_PRELOAD": lib,
            # The preload is not instrumented; ASan accepts it ahead of its runtime.
            "ASAN_OPTIONS": "verify_asan_link_order=0",
            "FAKE_CAMERA_ROOT": str(self.root),
            "FAKE_CAMERA_CONTROL": str(self.control),
            "FAKE_CAMERA_FORMAT": fourcc,
            "FAKE_CAMERA_SIZE": "1920x1080",
            "FAKE_CAMERA_FPS": "30",
        }

    def command(self, line):
        # The server holds the FIFO open once the camera exists, so this open does not block.
        fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def node(self, name):
        return self.root / "dev" / name

    def wait_node(self, name, present, timeout=5):
        deadline = time.monotonic() + timeout
        while self.node(name).exists() != present:
            assert time.monotonic() < deadline, f"{name} present={not present} after {timeout}s"
            time.sleep(0.02)


def seed(data, **sections):
    """Changes sections of the stored configuration, as an earlier run would have left them."""
    with sqlite3.connect(data / "tessery.db") as db:
        value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
        for name, changes in sections.items():
            value[name].update(changes)
        db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))


class Api:
    def __init__(self, server, camera):
        self.server = server
        self.camera = camera
        self.port = port_of(server)
        self.sid = session_of(curl(self.port, "POST", "/api/auth/login",
                                   body={"username": "admin", "password": "secret"}))
        # Without the stream routes the path falls through to the web page.
        probe = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                "--max-time", "10", "-H", f"Cookie: tessery_session={self.sid}",
                                f"{self.base}/api/snapshot"], capture_output=True, text=True, timeout=20)
        if probe.stdout.startswith("404") or "text/html" in probe.stdout:
            pytest.skip("this build does not serve the MJPEG stream")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"


@pytest.fixture
def mjpeg_server(start_server, tmp_path):
    """A set-up server on the fake camera, with its video and stream sections seeded first."""

    def start(fourcc="MJPG", video=None, stream=None):
        camera = Camera(tmp_path, fourcc)
        data = tmp_path / "data"
        first = start_server(env=camera.env, data_dir=data)
        wait_ready(first)
        done = curl(port_of(first), "POST", "/api/setup/init",
                    body={"username": "admin", "password": "secret", "msd_enabled": False})
        assert done.json()["success"] is True, done.body
        assert first.stop() == 0, first.log()
        seed(data, video=video or {}, stream=stream or {})
        server = start_server(env=camera.env, data_dir=data)
        wait_ready(server)
        return Api(server, camera)

    return start


def read_stream(api, seconds, client_id=None):
    """curl's copy of the stream for `seconds`: (header lines, body bytes)."""
    query = f"?client_id={client_id}" if client_id else ""
    done = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", str(seconds),
                           "-H", f"Cookie: tessery_session={api.sid}", f"{api.base}/api/stream{query}"],
                          capture_output=True, timeout=seconds + 10)
    # 28: the time limit ended the never-ending response, as intended.
    assert done.returncode in (0, 28), done.stderr
    head, _, rest = done.stdout.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


def split_parts(body):
    """The complete parts of a multipart body, checked byte for byte; a cut-off last one is dropped."""
    jpegs = []
    at = 0
    while at < len(body):
        m = PART_HEAD.match(body, at)
        if not m:
            assert len(body) - at < 100, f"no part head at {at}: {body[at:at + 80]!r}"
            break
        size = int(m.group(1))
        end = m.end() + size
        if end + 2 > len(body):
            break
        assert body[end:end + 2] == b"\r\n", f"part at {at} does not end in CRLF"
        jpeg = body[m.end():end]
        assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9", f"part at {at} is no whole JPEG"
        jpegs.append(jpeg)
        at = end + 2
    return jpegs


def probe_jpeg(data, tmp_path):
    path = tmp_path / "frame.jpg"
    path.write_bytes(data)
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                          "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def first_frame(api, timeout=10):
    """One JPEG from a fresh stream connection (Python's client: it ends the request itself)."""
    conn = http.client.HTTPConnection("127.0.0.1", api.port, timeout=timeout)
    try:
        conn.request("GET", "/api/stream", headers={"Cookie": f"tessery_session={api.sid}"})
        reply = conn.getresponse()
        assert reply.status == 200, reply.read()
        head = b""
        while not PART_HEAD.search(head):
            chunk = reply.read1(65536)
            assert chunk, "the stream ended before a part"
            head += chunk
        m = PART_HEAD.search(head)
        data = head[m.end():]
        size = int(m.group(1))
        while len(data) < size:
            chunk = reply.read1(65536)
            assert chunk, "the stream ended inside a part"
            data += chunk
        return data[:size]
    finally:
        conn.close()


class Events:
    """The event WebSocket in a thread of its own: every event kept in order of arrival."""

    def __init__(self, api, topics=("stream.*",)):
        self.items = []
        self._cond = threading.Condition()
        self._ready = threading.Event()
        self._stop = None
        self._loop = asyncio.new_event_loop()
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(api, list(topics)), daemon=True)
        self._thread.start()
        assert self._ready.wait(30), f"event socket did not open: {self._error}"

    def _run(self, api, topics):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._read(api, topics))
        except Exception as e:  # reported by wait()
            self._error = e
            self._ready.set()
            with self._cond:
                self._cond.notify_all()

    async def _read(self, api, topics):
        self._stop = asyncio.Event()
        uri = f"ws://127.0.0.1:{api.port}/api/ws"
        async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={api.sid}"}) as ws:
            await subscribe(ws, topics)
            self._ready.set()
            stop = asyncio.ensure_future(self._stop.wait())
            while not stop.done():
                recv = asyncio.ensure_future(ws.recv())
                await asyncio.wait({recv, stop}, return_when=asyncio.FIRST_COMPLETED)
                if not recv.done():
                    recv.cancel()
                    break
                message = recv.result()
                if isinstance(message, str):
                    with self._cond:
                        self.items.append(json.loads(message))
                        self._cond.notify_all()

    def wait(self, event, timeout=30, since=0, **data):
        """The first event named `event` at or after index `since` whose data holds `data`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, item in enumerate(self.items[since:], since):
                    if item.get("event") == event and all(item["data"].get(k) == v for k, v in data.items()):
                        return i, item
                left = deadline - time.monotonic()
                if left <= 0 or self._error:
                    seen = [(e.get("event"), e.get("data")) for e in self.items if e.get("event") != "stream.stats_update"]
                    raise AssertionError(f"no {event} {data} within {timeout}s ({self._error}); saw {seen}")
                self._cond.wait(left)

    def close(self):
        if self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(5)


@pytest.mark.parametrize("fourcc", ["YUYV", "MJPG"])
def test_stream_parts_headers_and_snapshot(mjpeg_server, tmp_path, fourcc):
    # YUYV is encoded by the server; MJPEG frames pass through.
    api = mjpeg_server(fourcc, video={"device": "/dev/video0", "format": fourcc})

    refused = curl(api.port, "GET", "/api/stream")
    assert refused.status == 401, refused.body

    head, body = read_stream(api, 3, client_id="curl-e2e")
    assert head[0].startswith("HTTP/1.1 200"), head
    headers = [(k.strip().lower(), v.strip()) for k, _, v in (h.partition(":") for h in head[1:])]
    named = [h for h in headers if h[0] in dict(HEADERS)]
    assert named == HEADERS, headers
    jpegs = split_parts(body)
    assert len(jpegs) >= 10, f"{len(jpegs)} parts in 3 s"
    assert len(set(jpegs)) >= 2, "the picture does not move"
    assert probe_jpeg(jpegs[0], tmp_path) == "mjpeg,1920,1080"

    # ffprobe's own multipart demuxer reads the stream too.
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "mpjpeg", "-headers",
                          f"Cookie: tessery_session={api.sid}\r\n", "-read_intervals", "%+#5",
                          "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                          f"{api.base}/api/stream"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["mjpeg,1920,1080"], out.stdout

    # A raw source's frames are encoded only while someone watches (without a viewer the
    # snapshot finds none): it is taken with a viewer on the stream.
    viewer = subprocess.Popen(["curl", "-sS", "-N", "--max-time", "30", "-H",
                               f"Cookie: tessery_session={api.sid}", f"{api.base}/api/stream"],
                              stdout=subprocess.PIPE)
    try:
        viewer.stdout.read(64 * 1024)  # the viewer's frames have begun
        snap = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", "10", "-H",
                               f"Cookie: tessery_session={api.sid}", f"{api.base}/api/snapshot"],
                              capture_output=True, timeout=20)
    finally:
        viewer.kill()
        viewer.wait()
    shead, _, jpeg = snap.stdout.partition(b"\r\n\r\n")
    assert shead.startswith(b"HTTP/1.1 200"), shead
    assert b"\r\ncontent-type: image/jpeg" in shead.lower(), shead
    assert probe_jpeg(jpeg, tmp_path) == "mjpeg,1920,1080"
    assert api.server.stop() == 0, api.server.log()


def chromium():
    path = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not path:
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    return path


async def cdp_show_stream(ws_url, api):
    """Opens a tab on the server, logs in from the page, shows the stream in an <img> and takes
    a screenshot: (natural size, PNG bytes)."""
    async with websockets.connect(ws_url, max_size=64 * 1024 * 1024) as ws:
        ids = iter(range(1, 1000))

        async def call(method, session=None, **params):
            n = next(ids)
            message = {"id": n, "method": method, "params": params}
            if session:
                message["sessionId"] = session
            await ws.send(json.dumps(message))
            while True:
                reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if reply.get("id") == n:
                    assert "error" not in reply, reply
                    return reply["result"]

        target = (await call("Target.createTarget", url="about:blank"))["targetId"]
        session = (await call("Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
        await call("Page.enable", session)
        await call("Page.navigate", session, url=f"{api.base}/api/health")
        script = """(async () => {
            for (let i = 0; i < 100 && document.readyState !== 'complete'; i++)
              await new Promise(r => setTimeout(r, 50));
            const login = await fetch('/api/auth/login', {method: 'POST',
              headers: {'Content-Type': 'application/json'},
              body: JSON.stringify({username: 'admin', password: 'secret'})});
            if (!login.ok) return 'login ' + login.status;
            document.body.innerHTML = '<img id="v" src="/api/stream" style="width:100%">';
            const img = document.getElementById('v');
            for (let i = 0; i < 200 && !img.naturalWidth; i++)
              await new Promise(r => setTimeout(r, 50));
            await new Promise(r => setTimeout(r, 500));
            return img.naturalWidth + 'x' + img.naturalHeight;
        })()"""
        shown = await call("Runtime.evaluate", session, expression=script, awaitPromise=True,
                           returnByValue=True)
        shot = await call("Page.captureScreenshot", session, format="png")
        return shown["result"]["value"], base64.b64decode(shot["data"])


def test_headless_chromium_shows_the_stream(mjpeg_server, tmp_path):
    browser = chromium()
    api = mjpeg_server("YUYV", video={"device": "/dev/video0", "format": "YUYV"})
    profile = tmp_path / "profile"
    profile.mkdir()
    args = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", "--window-size=960,540", "--remote-debugging-port=0",
            "about:blank"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to start as root otherwise
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        ws_url = None
        deadline = time.monotonic() + 20
        while ws_url is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line and proc.poll() is not None:
                break
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                ws_url = m.group(1)
        assert ws_url, "chromium did not open its debugging port"
        size, png = asyncio.run(asyncio.wait_for(cdp_show_stream(ws_url, api), 40))
    finally:
        proc.kill()
        proc.wait(10)
    assert size == "1920x1080", size
    shot = tmp_path / "shot.png"
    shot.write_bytes(png)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(shot), "-vf", "scale=96:54",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=20, check=True).stdout
    pixels = {raw[i:i + 3] for i in range(0, len(raw), 3)}
    # Colour bars: many colours, some of them saturated; a blank page has one or two.
    saturated = [p for p in pixels if max(p) - min(p) > 100]
    assert len(pixels) > 8 and len(saturated) > 4, f"{len(pixels)} colours, {len(saturated)} saturated"


def watch(api, seconds=8):
    """A viewer in the background; its stream may end early, when the device goes."""
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds), "-H",
                             f"Cookie: tessery_session={api.sid}", f"{api.base}/api/stream"])


def test_unplug_and_replug_under_the_same_and_another_node(mjpeg_server, tmp_path):
    api = mjpeg_server("MJPG")
    events = Events(api)
    try:
        # A viewer keeps capture running while the camera goes; its stream ends with the device.
        viewer = watch(api)
        assert probe_jpeg(first_frame(api), tmp_path) == "mjpeg,1920,1080"
        api.camera.command("unplug")
        api.camera.wait_node("video0", present=False)
        lost, item = events.wait("stream.device_lost")
        assert item["data"] == {"kind": "video", "device": "/dev/video0",
                                "reason": item["data"]["reason"]}, item
        events.wait("stream.reconnecting", since=lost, device="/dev/video0", attempt=1)

        api.camera.command("plug")
        back, _ = events.wait("stream.recovered", since=lost, timeout=15, device="/dev/video0")
        viewer.wait(10)
        viewer = watch(api)
        assert probe_jpeg(first_frame(api), tmp_path) == "mjpeg,1920,1080"
        api.camera.command("unplug")
        api.camera.wait_node("video0", present=False)
        lost, _ = events.wait("stream.device_lost", since=back, device="/dev/video0")
        api.camera.command("plug /dev/video2")
        api.camera.wait_node("video2", present=True)
        events.wait("stream.recovered", since=lost, timeout=15, device="/dev/video2")
        api.server.wait_for("Recovered video device path changed: /dev/video0 -> /dev/video2")
        assert probe_jpeg(first_frame(api), tmp_path) == "mjpeg,1920,1080"
        viewer.wait(10)
    finally:
        events.close()
    assert api.server.stop() == 0, api.server.log()


@pytest.mark.parametrize("auto_pause,line", [
    (False, "No active video consumers for 5s, stopping capture"),
    (True, "Auto-pausing stream (no clients for 1s)"),
])
def test_capture_stops_without_clients(mjpeg_server, tmp_path, auto_pause, line):
    api = mjpeg_server("MJPG", stream={"auto_pause_enabled": auto_pause, "auto_pause_delay_secs": 1})
    events = Events(api)
    try:
        read_stream(api, 2.5)
        streaming, _ = events.wait("stream.state_changed", state="streaming")
        # The last viewer has gone: capture ends and the streamer is ready for the next one.
        events.wait("stream.state_changed", since=streaming + 1, timeout=12, state="ready")
        api.server.wait_for(line, timeout=3)
        # The next viewer starts capture again.
        assert probe_jpeg(first_frame(api), tmp_path) == "mjpeg,1920,1080"
    finally:
        events.close()
    assert api.server.stop() == 0, api.server.log()


def test_snapshot_is_of_now_or_refused(mjpeg_server):
    api = mjpeg_server("MJPG", video={"device": "/dev/video0", "format": "MJPG"})

    def snapshot():
        done = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", "10", "-H",
                               f"Cookie: tessery_session={api.sid}", f"{api.base}/api/snapshot"],
                              capture_output=True, timeout=20)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        return head.split(b" ", 2)[1], body

    read_stream(api, 2, client_id="leaving")
    assert snapshot()[0] == b"200"
    # The measured rate is hundredths of a frame a second, written as such (29.97, not 29.969999...).
    status = curl(api.port, "GET", "/api/stream/status", cookie=api.sid).body
    assert re.search(r'"fps":(null|\d+(\.\d{1,2})?)[,}]', status), status
    # The last viewer has gone: capture ends by itself, and the frame it left is no longer news.
    deadline = time.monotonic() + 30
    while curl(api.port, "GET", "/api/stream/status", cookie=api.sid).json()["state"] == "streaming":
        assert time.monotonic() < deadline, api.server.log()
        time.sleep(0.2)
    assert snapshot() == (b"503", b"No frame available")
