"""The RTSP server on the real binary with the LD_PRELOAD fake camera: ffprobe, ffmpeg and
GStreamer's rtspsrc read H.264 and H.265 from the shared encoder over interleaved TCP with Basic
credentials; the one-client rule and a silent connection; churn from many addresses; the answers
by method and session; the configuration API and its answers. Every connection stays on loopback."""
import base64
import multiprocessing
import os
import re
import resource
import select
import selectors
import signal
import socket
import subprocess
import time

import pytest

from api_client import curl, port_of, session_of, wait_ready
from server_process import free_port
from test_mjpeg_stream import seed

SIZE = (640, 480)


class Rtsp:
    """A set-up server on the fake camera with RTSP enabled, and its API."""

    def __init__(self, server, rtsp_port):
        self.server = server
        self.port = port_of(server)
        self.rtsp_port = rtsp_port
        self.sid = session_of(curl(self.port, "POST", "/api/auth/login",
                                   body={"username": "admin", "password": "secret"}))

    def url(self, user="u:p", host="127.0.0.1"):
        who = f"{user}@" if user else ""
        return f"rtsp://{who}{host}:{self.rtsp_port}/live"

    def api(self, method, path, body=None):
        return curl(self.port, method, path, body=body, cookie=self.sid)

    def probe(self, user="u:p", host="127.0.0.1"):
        return subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                               "stream=codec_name,width,height", "-of", "default=nw=1",
                               self.url(user, host)], capture_output=True, text=True, timeout=60)

    def stream_of(self, user="u:p", host="127.0.0.1"):
        done = self.probe(user, host)
        assert done.returncode == 0, f"{done.stderr}\n{self.server.log()}"
        return dict(line.split("=", 1) for line in done.stdout.split())


@pytest.fixture
def rtsp_server(start_server, tmp_path):
    lib = os.environ.get("FAKE_CAMERA_LIB")
    if not lib:
        pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
    env = {
        "LD_PRELOAD": lib,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "FAKE_CAMERA_ROOT": str(tmp_path / "camera"),
        "FAKE_CAMERA_FORMAT": "MJPG",
        "FAKE_CAMERA_SIZE": f"{SIZE[0]}x{SIZE[1]}",
        "FAKE_CAMERA_FPS": "30",
    }
    data = tmp_path / "data"

    def start(codec="h264", allow_one_client=True, bind="127.0.0.1", **popen):
        first = start_server(env=env, data_dir=data)
        wait_ready(first)
        done = curl(port_of(first), "POST", "/api/setup/init",
                    body={"username": "admin", "password": "secret", "hid_backend": "none",
                          "msd_enabled": False, "video_device": "/dev/video0",
                          "video_format": "MJPEG"})
        assert done.json()["success"] is True, done.body
        assert first.stop() == 0, first.log()
        rtsp_port = free_port()
        seed(data, video={"width": SIZE[0], "height": SIZE[1], "fps": 30},
             stream={"mode": "webrtc"},
             rtsp={"enabled": True, "bind": bind, "port": rtsp_port, "path": "live",
                   "username": "u", "password": "p", "codec": codec,
                   "allow_one_client": allow_one_client})
        server = start_server(env=env, data_dir=data, **popen)
        wait_ready(server)
        server.wait_for("RTSP service listening on " + (f"[{bind}]:" if ":" in bind else f"{bind}:"))
        return Rtsp(server, rtsp_port)

    return start


def ffmpeg_frames(url, frames=60):
    return subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                           "-frames:v", str(frames), "-f", "null", "-"],
                          capture_output=True, text=True, timeout=120)


def gst_plays(url_without_user, codec, user="u", password="p"):
    """rtspsrc with user-id/user-pw, decoded; the pipeline ends itself after 30 pictures."""
    depay = {"h264": "rtph264depay ! h264parse ! avdec_h264",
             "h265": "rtph265depay ! h265parse ! avdec_h265"}[codec]
    line = (f"rtspsrc location={url_without_user} protocols=tcp user-id={user} user-pw={password} "
            f"latency=0 ! {depay} ! identity eos-after=30 ! fakesink")
    return subprocess.run(["gst-launch-1.0", "-q", "-e", *line.split()], capture_output=True, text=True,
                          timeout=90)


@pytest.mark.parametrize("codec,name", [("h264", "h264"), ("h265", "hevc")])
def test_players_read_the_stream_at_the_configured_size(rtsp_server, codec, name):
    api = rtsp_server(codec=codec)
    stream = api.stream_of()
    assert stream == {"codec_name": name, "width": str(SIZE[0]), "height": str(SIZE[1])}, stream
    done = ffmpeg_frames(api.url())
    assert done.returncode == 0, done.stderr
    played = gst_plays(api.url(user=None), codec)
    assert played.returncode == 0, played.stdout + played.stderr
    wrong = gst_plays(api.url(user=None), codec, password="wrong")
    assert wrong.returncode != 0
    assert "Unauthorized" in wrong.stdout + wrong.stderr
    # Fed by the shared pipeline, which WebRTC viewers use as well.
    api.server.wait_for("[Pipeline] Keyframe requested for new client")


def test_play_answer_tells_rtspsrc_where_the_stream_starts(rtsp_server):
    api = rtsp_server()
    line = (f"rtspsrc location={api.url(user=None)} protocols=tcp user-id=u user-pw=p latency=0 ! "
            "rtph264depay ! h264parse ! identity eos-after=10 ! fakesink")
    done = subprocess.run(["gst-launch-1.0", "-v", "-e", *line.split()], capture_output=True,
                          text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr
    # rtspsrc takes these from the RTP-Info of the PLAY answer.
    caps = [l for l in done.stdout.splitlines() if "application/x-rtp" in l and "seqnum-base" in l]
    assert caps and "clock-base=(uint)" in caps[0], done.stdout


def keep_alive(sock):
    """Sends OPTIONS as a player's keep-alive does and reads the answer; b"" once the server has
    closed the connection."""
    try:
        sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                return b""
            answer += chunk
        return answer
    except ConnectionError:
        return b""


def still_open(sock):
    if not select.select([sock], [], [], 0)[0]:
        return True
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except ConnectionError:
        return False


def test_idle_connections_from_one_address_or_many_lock_no_player_out(rtsp_server):
    limit = 160

    def low_descriptor_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    api = rtsp_server(preexec_fn=low_descriptor_limit)
    held = {}
    try:
        # One address keeps 64 connections alive (a password asked for still counts as a word)...
        for n in range(2, 11):
            source = f"127.0.0.{n}"
            for _ in range(64 if n == 2 else 8):
                sock = socket.create_connection(("127.0.0.1", api.rtsp_port), timeout=10,
                                                source_address=(source, 0))
                held.setdefault(source, []).append(sock)
                keep_alive(sock)
        # ...and holds only its own share; the other addresses fill the rest of the places.
        deadline = time.monotonic() + 20
        while len([s for s in held["127.0.0.2"] if still_open(s)]) > 8:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        # A player from yet another address takes the place of one that is not playing.
        assert api.stream_of()["codec_name"] == "h264"
        open_now = [s for socks in held.values() for s in socks if still_open(s)]
        assert len(open_now) <= 64
        assert all(keep_alive(s).startswith(b"RTSP/1.0 401") for s in open_now[-8:])
        assert api.api("GET", "/api/health").status == 200
        # The log is not flooded by the connections closed to make room.
        assert len([l for l in api.server.lines if "closed to make room for" in l]) <= 2
        assert not [l for l in api.server.lines if "RTSP accept failed" in l]
    finally:
        for socks in held.values():
            for sock in socks:
                sock.close()
    api.server.stop()
    # The sanitizers found nothing wrong on the way (GStreamer's own leaks aside).
    stderr = api.server.proc.stderr.read().decode("utf-8", "replace")
    assert "runtime error" not in stderr and "ERROR: AddressSanitizer" not in stderr, stderr


IP_FREEBIND = 15  # binds an address that only a local route makes this machine's


class RawPlayer:
    """A player written against the wire, from a loopback address of its own: one request, one
    answer; interleaved packets before an answer are skipped."""

    def __init__(self, port, source="127.0.0.1", timeout=10):
        v6 = ":" in source
        self.url = f"rtsp://[::1]:{port}/live" if v6 else f"rtsp://127.0.0.1:{port}/live"
        self.sock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.sock.settimeout(timeout)
            self.sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
            self.sock.bind((source, 0))
            self.sock.connect(("::1" if v6 else "127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.buffer = b""
        self.cseq = 0
        self.session = None

    def request(self, method, uri=None, auth=True, session=None, headers=()):
        """(status, headers, body) of the answer; status 0 when the server closed first."""
        self.cseq += 1
        lines = [f"{method} {uri or self.url} RTSP/1.0", f"CSeq: {self.cseq}"]
        if auth:
            lines.append("Authorization: Basic " + base64.b64encode(b"u:p").decode())
        if session:
            lines.append(f"Session: {session}")
        lines += list(headers)
        try:
            self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            return self.answer()
        except (ConnectionError, socket.timeout):
            return 0, {}, b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionResetError("closed by the server")
        self.buffer += chunk

    def answer(self):
        while True:
            while len(self.buffer) >= 4 and self.buffer[0] == 0x24:
                size = 4 + int.from_bytes(self.buffer[2:4], "big")
                if len(self.buffer) < size:
                    self._more()
                    continue
                self.buffer = self.buffer[size:]
            end = self.buffer.find(b"\r\n\r\n")
            if self.buffer and self.buffer[0] != 0x24 and end >= 0:
                break
            self._more()
        head, self.buffer = self.buffer[:end].decode(), self.buffer[end + 4:]
        lines = head.split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        length = int(headers.get("Content-Length", "0"))
        while len(self.buffer) < length:
            self._more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        if "Session" in headers:
            self.session = headers["Session"].split(";")[0]
        return int(lines[0].split()[1]), headers, body

    def set_up(self):
        status, _, _ = self.request("SETUP", self.url + "/trackID=0",
                                    headers=["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        assert status == 200, status

    def play(self):
        status, _, _ = self.request("PLAY", session=self.session)
        assert status == 200, status

    def close(self):
        self.sock.close()


def churn(port, sources, per_address, stop, connects, hold=None, target="127.0.0.1",
          request=b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"):
    """Holds `per_address` connections from each source address, each sending `request` (OPTIONS
    without a password) and reconnecting as soon as the server closes it (or after `hold`
    seconds), until `stop` is set (at most a minute)."""
    selector = selectors.DefaultSelector()
    waiting = []  # addresses whose connect failed locally, tried again on the next round
    family = socket.AF_INET6 if ":" in target else socket.AF_INET

    def open_one(source):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
            sock.bind((source, 0))
            sock.connect_ex((target, port))
        except OSError:
            sock.close()
            waiting.append(source)
            return
        selector.register(sock, selectors.EVENT_WRITE, (source, None))

    def reopen(sock, source):
        selector.unregister(sock)
        sock.close()
        open_one(source)

    for source in sources:
        for _ in range(per_address):
            open_one(source)
    count = 0
    end = time.monotonic() + 60
    while not stop.is_set() and time.monotonic() < end:
        for source in waiting[:]:
            waiting.remove(source)
            open_one(source)
        if hold is not None:
            now = time.monotonic()
            for key in list(selector.get_map().values()):
                source, since = key.data
                if since is not None and now - since > hold:
                    reopen(key.fileobj, source)
        for key, _ in selector.select(timeout=0.05):
            sock, (source, since) = key.fileobj, key.data
            try:
                if since is None:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        reopen(sock, source)
                        continue
                    count += 1
                    sock.send(request)
                    selector.modify(sock, selectors.EVENT_READ, (source, time.monotonic()))
                elif not sock.recv(4096):
                    reopen(sock, source)
            except BlockingIOError:
                pass
            except OSError:
                reopen(sock, source)
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    connects.value = count


class Churn:
    """`churn` in a process of its own for the length of a `with` block."""

    def __init__(self, *args, **kwargs):
        context = multiprocessing.get_context("fork")
        self.stop, self.connects = context.Event(), context.Value("q", 0)
        self.process = context.Process(target=churn, args=(*args, self.stop, self.connects),
                                       kwargs=kwargs)

    def __enter__(self):
        self.started = time.monotonic()
        self.process.start()
        return self

    def __exit__(self, *failure):
        self.stop.set()
        self.process.join(timeout=30)
        if self.process.is_alive():
            self.process.kill()
        self.seconds = time.monotonic() - self.started


def slow_player_plays(port, source, pause=0.05):
    """A player about 100 ms away: 50 ms between its steps, from the first OPTIONS (answered
    401, as every player starts) to PLAY. True when PLAY is answered 200."""
    try:
        player = RawPlayer(port, source)
    except OSError:
        return False
    try:
        steps = [lambda: player.request("OPTIONS", "*", auth=False),
                 lambda: player.request("OPTIONS", "*"),
                 lambda: player.request("DESCRIBE"),
                 lambda: player.request("SETUP", player.url + "/trackID=0",
                                        headers=["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"]),
                 lambda: player.request("PLAY", session=player.session)]
        expected = [401, 200, 200, 200, 200]
        for step, want in zip(steps, expected):
            time.sleep(pause)
            if step()[0] != want:
                return False
        return True
    finally:
        player.close()


@pytest.mark.parametrize("addresses,tries", [(9, 7), (39, 13)])
def test_churn_from_many_addresses_locks_no_slow_player_out(rtsp_server, addresses, tries):
    api = rtsp_server(allow_one_client=False)
    # A player already playing before the churn starts.
    watcher = RawPlayer(api.rtsp_port, "127.0.1.1")
    watcher.request("OPTIONS", "*")
    watcher.set_up()
    watcher.play()
    context = multiprocessing.get_context("fork")
    stop, connects = context.Event(), context.Value("q", 0)
    sources = [f"127.0.0.{n}" for n in range(2, 2 + addresses)]
    churner = context.Process(target=churn, args=(api.rtsp_port, sources, 8, stop, connects))
    started = time.monotonic()
    churner.start()
    try:
        # Every place taken and turned over many times before the first try.
        time.sleep(2)
        played = 0
        for n in range(tries):
            played += slow_player_plays(api.rtsp_port, "127.0.1.2")
            time.sleep(0.4)
    finally:
        stop.set()
        churner.join(timeout=30)
        if churner.is_alive():
            churner.kill()
    seconds = time.monotonic() - started
    print(f"{addresses} addresses: {played} of {tries} reached PLAY; "
          f"{connects.value} connects in {seconds:.1f} s ({connects.value / seconds:.0f}/s)")
    # Every place turned over several times.
    assert connects.value > 5 * addresses * 8, "the churn did not get going"
    assert played * 2 >= tries, f"{played} of {tries} reached PLAY\n{api.server.log()}"
    # The player already playing stayed, and so does ffprobe once the churn is over.
    assert still_open(watcher.sock)
    assert watcher.request("GET_PARAMETER", session=watcher.session)[0] == 200
    watcher.close()
    assert api.stream_of()["codec_name"] == "h264"
    assert api.api("GET", "/api/health").status == 200


@pytest.fixture
def site_addresses():
    """2001:db8::/48 routed to loopback inside this namespace: sources bound there with
    IP_FREEBIND reach the server as clients of one site, each /64 another."""
    if os.environ.get("TESSERY_NETNS") != "isolated":
        pytest.fail("routes are only added inside the loopback-only namespace (run through ctest)")
    subprocess.run(["ip", "-6", "route", "add", "local", "2001:db8::/48", "dev", "lo"], check=True)
    yield
    subprocess.run(["ip", "-6", "route", "del", "local", "2001:db8::/48", "dev", "lo"], check=True)


def probes(api, tries, host="127.0.0.1"):
    """How many of `tries` ffprobe runs, one after the other, got the stream."""
    runs = [api.probe(host=host) for _ in range(tries)]
    return sum(r.returncode == 0 and "codec_name=h264" in r.stdout for r in runs), runs


def test_one_ipv6_site_churning_from_many_addresses_locks_no_player_out(rtsp_server,
                                                                         site_addresses):
    api = rtsp_server(bind="::", allow_one_client=False)
    # A player of that site that sent the password before the crowd came, and plays after it.
    neighbour = RawPlayer(api.rtsp_port, "2001:db8:0:1::ffff")
    assert neighbour.request("OPTIONS", "*", auth=False)[0] == 401
    assert neighbour.request("OPTIONS", "*")[0] == 200
    signed_in = time.monotonic()
    # 70 addresses of one /64, each holding one young connection that sent no password.
    sources = [f"2001:db8:0:1::{n:x}" for n in range(1, 71)]
    with Churn(api.rtsp_port, sources, 1, hold=2, target="::1") as crowd:
        time.sleep(2)
        played, runs = probes(api, 5, host="[::1]")
        # Well past its fair time, the crowd of its own site has not taken its place.
        time.sleep(max(0.0, signed_in + 6 - time.monotonic()))
        assert neighbour.request("DESCRIBE")[0] == 200
        neighbour.set_up()
        neighbour.play()
    print(f"{played} of 5 reached the stream; {crowd.connects.value} connects in "
          f"{crowd.seconds:.1f} s")
    assert crowd.connects.value > 2 * len(sources), "the churn did not get going"
    assert played == 5, f"{[r.stderr for r in runs]}\n{api.server.log()}"
    neighbour.close()
    # The site held no more places than one address may.
    assert not [l for l in api.server.lines if "refused: all" in l and "2001:db8:0:1:" in l]
    assert api.stream_of()["codec_name"] == "h264"


@pytest.mark.parametrize("hold", [1.5, None])
def test_a_player_with_the_password_plays_through_a_crowd_of_addresses_each_holding_one(
        rtsp_server, hold):
    api = rtsp_server()
    # More addresses than places, each holding one connection that sent no password, closing it
    # while it is young or keeping it until the server closes it, and reconnecting at once.
    sources = [f"127.0.2.{n}" for n in range(1, 97)]
    with Churn(api.rtsp_port, sources, 1, hold=hold) as crowd:
        time.sleep(2)
        played, runs = probes(api, 5)
    print(f"hold {hold}: {played} of 5 reached the stream; {crowd.connects.value} connects in "
          f"{crowd.seconds:.1f} s")
    assert crowd.connects.value > len(sources), "the churn did not get going"
    assert played == 5, f"{[r.stderr for r in runs]}\n{api.server.log()}"
    assert api.api("GET", "/api/health").status == 200


def test_a_player_that_played_before_plays_through_a_crowd_guessing_the_password(rtsp_server):
    api = rtsp_server()
    assert probes(api, 1)[0] == 1  # 127.0.0.1 has signed in with the password before
    # 60 addresses guessing again and again, each guess on a connection of its own.
    guess = base64.b64encode(b"u:wrong").decode()
    request = f"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic {guess}\r\n\r\n".encode()
    sources = [f"127.0.3.{n}" for n in range(1, 61)]
    with Churn(api.rtsp_port, sources, 1, hold=0.5, request=request) as crowd:
        time.sleep(5)  # past the password's burst of checks
        played, runs = probes(api, 5)
    print(f"{played} of 5 reached the stream; {crowd.connects.value} guesses in {crowd.seconds:.1f} s")
    assert crowd.connects.value > 500, "the crowd did not get going"
    assert played == 5, f"{[r.stderr for r in runs]}\n{api.server.log()}"
    # The crowd spent the password's checks: most of its guesses were refused unchecked.
    refused = [int(m.group(1)) for line in api.server.lines
               if (m := re.search(r"Login guard: .* (\d+) refused unchecked", line))]
    assert sum(refused) > 100, refused


# What each request is answered, by how far the connection got and the session it names: "own"
# is the id this connection was given, "other" one it was never given.
ANSWERS = {
    # method:          described       set up          playing
    #                  none own other  none own other  none own other
    "OPTIONS":       ((200, 200, 200), (200, 200, 200), (200, 200, 200)),
    "DESCRIBE":      ((200, 200, 200), (200, 200, 200), (405, 405, 405)),
    "SETUP":         ((200, 200, 200), (200, 200, 200), (405, 405, 405)),
    "PLAY":          ((455, 455, 454), (200, 200, 454), (405, 405, 405)),
    "PAUSE":         ((405, 405, 405), (405, 405, 405), (405, 405, 405)),
    "GET_PARAMETER": ((200, 200, 454), (200, 200, 454), (200, 200, 454)),
    "SET_PARAMETER": ((405, 405, 454), (405, 405, 454), (200, 200, 454)),
    "TEARDOWN":      ((200, 200, 454), (200, 200, 454), (200, 200, 454)),
}
STATES = ("described", "set up", "playing")
PUBLIC = "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER, TEARDOWN"


def test_answers_by_method_session_state_and_session_id(rtsp_server):
    api = rtsp_server(allow_one_client=False)
    seen, wrong = {}, []
    for method, rows in ANSWERS.items():
        for state, row in zip(STATES, rows):
            for named, want in zip(("none", "own", "other"), row):
                player = RawPlayer(api.rtsp_port)
                try:
                    status, _, _ = player.request("DESCRIBE")
                    assert status == 200
                    if state != "described":
                        player.set_up()
                    if state == "playing":
                        player.play()
                    session = {"none": None, "own": player.session,
                               "other": "0123456789abcdef"}[named]
                    uri = player.url + "/trackID=0" if method == "SETUP" else None
                    extra = ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"] if method == "SETUP" else []
                    status, headers, _ = player.request(method, uri, session=session, headers=extra)
                    seen[(method, state, named)] = status
                    if status != want:
                        wrong.append(f"{method} {state} session {named}: {status}, not {want}")
                    if status == 405:
                        allowed = headers.get("Allow", "").split(", ")
                        if method in allowed:
                            wrong.append(f"{method} {state}: 405 with Allow naming it: {allowed}")
                        if set(allowed) - set(PUBLIC.split(", ")):
                            wrong.append(f"{method} {state}: Allow {allowed}")
                    if method == "OPTIONS" and headers.get("Public") != PUBLIC:
                        wrong.append(f"OPTIONS {state}: Public {headers.get('Public')}")
                    # Only a TEARDOWN of its own session ends the connection.
                    ended = method == "TEARDOWN" and status == 200
                    alive = player.request("OPTIONS", "*")[0] == 200
                    if alive == ended:
                        wrong.append(f"{method} {state} session {named}: "
                                     f"{'still open' if alive else 'closed'} afterwards")
                finally:
                    player.close()
    assert not wrong, "\n".join(wrong)


def test_wrong_or_missing_credentials_get_401(rtsp_server):
    api = rtsp_server()
    for user in ("u:wrong", "x:p", None):
        done = api.probe(user)
        assert done.returncode != 0
        assert "401 Unauthorized" in done.stderr, done.stderr
    # curl sends OPTIONS *: the challenge without credentials, the methods with them.
    bare = subprocess.run(["curl", "-s", "-i", "--max-time", "10", api.url(user=None)],
                          capture_output=True, text=True, timeout=20)
    assert "RTSP/1.0 401 Unauthorized" in bare.stdout
    assert 'WWW-Authenticate: Basic realm="Tessery RTSP"' in bare.stdout
    good = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "-u", "u:p", api.url(user=None)],
                          capture_output=True, text=True, timeout=20)
    assert "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER, TEARDOWN" in good.stdout


def test_second_player_waits_for_the_first_and_silence_locks_nobody_out(rtsp_server):
    api = rtsp_server()
    # A connection that never says a word holds no place.
    silent = socket.create_connection(("127.0.0.1", api.rtsp_port))
    try:
        assert api.stream_of()["codec_name"] == "h264"
        first = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", api.url(),
                                  "-f", "null", "-"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            plays = len([line for line in api.server.lines if "playing" in line])
            deadline = time.monotonic() + 30
            while len([line for line in api.server.lines if "playing" in line]) == plays:
                assert time.monotonic() < deadline and first.poll() is None, api.server.log()
                time.sleep(0.1)
            refused = api.probe()
            assert refused.returncode != 0
            assert "453 Not Enough Bandwidth" in refused.stderr, refused.stderr
            assert first.poll() is None, first.stderr.read()
        finally:
            first.send_signal(signal.SIGINT)
            first.communicate(timeout=30)
        # The first player's TEARDOWN gave the place back.
        assert api.stream_of()["codec_name"] == "h264"
    finally:
        silent.close()


def test_configuration_api_validates_hides_the_password_and_controls_the_service(rtsp_server):
    api = rtsp_server()
    view = api.api("GET", "/api/config/rtsp").json()
    assert list(view) == ["enabled", "bind", "port", "path", "allow_one_client", "codec", "username",
                          "password"]
    assert view["password"] is None and view["username"] == "u"
    status = api.api("GET", "/api/config/rtsp/status").json()
    assert status == {"config": view, "service_status": "running"}
    assert "password" not in api.api("GET", "/api/config").json()["rtsp"]

    for body, text in [({"port": 0}, "RTSP port cannot be 0"),
                       ({"path": "///"}, "RTSP path cannot be empty"),
                       ({"bind": "localhost"}, "RTSP bind must be a valid IP")]:
        refused = api.api("PATCH", "/api/config/rtsp", body)
        assert refused.json() == {"success": False, "message": f"Bad request: {text}"}, refused.body
    assert api.api("PATCH", "/api/config/rtsp", {"codec": "H264"}).status == 422
    assert api.api("PATCH", "/api/config/rtsp", [True, None]).status == 422
    assert api.api("GET", "/api/config/rtsp").json() == view

    # Slashes are trimmed from the path; the service restarts on the new one.
    changed = api.api("PATCH", "/api/config/rtsp", {"path": "/screen/", "bind": "::1"}).json()
    assert changed["path"] == "screen" and changed["bind"] == "::1" and changed["password"] is None
    api.server.wait_for("RTSP service listening on [::1]:")
    done = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                           "stream=codec_name", "-of", "default=nw=1",
                           f"rtsp://u:p@[::1]:{api.rtsp_port}/screen"],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "codec_name=h264", done.stderr
    # The array form names every member by position.
    assert api.api("PATCH", "/api/config/rtsp",
                   [None, "127.0.0.1", None, "live", None, None, None, None]).status == 200

    # Stop and start do not store `enabled`.
    stopped = api.api("POST", "/api/config/rtsp/stop").json()
    assert stopped["service_status"] == "stopped" and stopped["config"]["enabled"] is True
    assert api.probe().returncode != 0
    started = api.api("POST", "/api/config/rtsp/start").json()
    assert started["service_status"] == "running"
    assert api.stream_of()["codec_name"] == "h264"

    # A port in use: the start fails and the status says why.
    with socket.socket(socket.AF_INET6) as busy:
        busy.bind(("::1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        failed = api.api("PATCH", "/api/config/rtsp", {"bind": "::1", "port": port})
        assert failed.json()["success"] is False, failed.body
        assert "RTSP bind failed" in failed.json()["message"], failed.body
        status = api.api("GET", "/api/config/rtsp/status").json()["service_status"]
        assert status.startswith("error: RTSP bind failed: "), status

    # An empty password clears it: the user then signs in with an empty one.
    api.api("PATCH", "/api/config/rtsp", {"bind": "127.0.0.1", "port": api.rtsp_port, "password": ""})
    assert api.stream_of(user="u:")["codec_name"] == "h264"
    assert api.api("GET", "/api/config/rtsp").json()["password"] is None


def test_settings_page_in_chromium(rtsp_server):
    import json
    import shutil
    from pathlib import Path
    web = Path(__file__).resolve().parents[2] / "web"
    if not (web / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    api = rtsp_server()
    assert api.api("POST", "/api/config/rtsp/stop").json()["service_status"] == "stopped"
    api.api("PATCH", "/api/config/rtsp", {"enabled": False})
    page = subprocess.Popen(["node", str(web / "e2e" / "rtsp.mjs"), f"http://127.0.0.1:{api.port}",
                             api.sid, str(api.rtsp_port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    steps = []

    def step():
        line = page.stdout.readline()
        assert line, page.stderr.read()
        steps.append(json.loads(line))
        assert "error" not in steps[-1], steps
        return steps[-1]

    def answer():
        page.stdin.write("go\n")
        page.stdin.flush()

    try:
        shown = step()
        assert shown == {"address": f"rtsp://127.0.0.1:{api.rtsp_port}/desk", "password": "",
                         "path": "desk"}, shown
        assert step() == {"wait": "played"}
        url = f"rtsp://viewer:pw-from-page@127.0.0.1:{api.rtsp_port}/desk"
        done = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                               "stream=codec_name", "-of", "default=nw=1", url],
                              capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == "codec_name=hevc", done.stderr
        answer()
        assert step() == {"stopped": True}
        assert step() == {"wait": "refused"}
        assert subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", url],
                              capture_output=True, timeout=60).returncode != 0
        answer()
        assert step() == {"started": True, "enabled": True}
        assert step() == {"done": True}
        assert page.wait(timeout=30) == 0
    finally:
        if page.poll() is None:
            page.kill()
