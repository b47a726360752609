"""RustDesk peer sessions on the real binary: the fake camera, raw ptys as the HID gadget and the
fake ALSA card behind it, a fake rendezvous server, and our own test peer on a direct connection."""
import json
import os
import socket
import struct
import subprocess
import time

import pytest

from api_client import curl, port_of, session_of, wait_ready
from rustdesk_peer import Client, FakeRelay, FakeRendezvous, Reader, load_modules, udp_and_tcp_port
from test_audio import alsa_world
from test_hid_websocket import UDC, gadget_tree
from test_mjpeg_stream import seed

DEVICE_ID = "123456789"
PASSWORD = "pass1234"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return load_modules(tmp_path_factory.mktemp("pb"))


class World:
    def __init__(self, server, rendezvous, nodes, pb):
        self.server = server
        self.rendezvous = rendezvous
        self.nodes = nodes
        self.pb = pb[1]
        self.port = port_of(server)
        self.sid = session_of(curl(self.port, "POST", "/api/auth/login",
                                   body={"username": "admin", "password": "secret"}))

    @property
    def listen_port(self):
        """The port of the latest start: a restart binds anew (another run may hold 21118)."""
        marker = "RustDesk TCP listener started on 127.0.0.1:"
        return int([l for l in self.server.lines if marker in l][-1].rsplit(":", 1)[1])

    def api(self, method, path, body=None):
        return curl(self.port, method, path, body=body, cookie=self.sid)

    def connect(self, device_id=DEVICE_ID, sealed=True):
        sock = socket.create_connection(("127.0.0.1", self.listen_port), timeout=30)
        client = Client(self.pb, sock)
        if sealed:
            challenge = client.key_exchange(self.rendezvous.signing_pk, device_id)
        else:
            challenge = client.plain_exchange()
        assert challenge.text_1 == device_id and challenge.text_2
        return client, challenge

    def logged_in(self, password=PASSWORD, **kw):
        client, challenge = self.connect(**kw)
        client.login(challenge, password)
        reader = Reader(client)
        response = reader.expect(login_response)
        assert response.WhichOneof("result") == "peer_info", response
        return client, reader, response.peer_info


def pressed(node, n):
    """The next report that is not all zeros (a release or reset may come first)."""
    while True:
        report = node.read(n)
        if any(report):
            return report


def login_response(m):
    return m.login_response if m.WhichOneof("union") == "login_response" else None


@pytest.fixture
def world(pb, start_server, tmp_path):
    lib = os.environ.get("FAKE_CAMERA_LIB")
    if not lib:
        pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
    platform = tmp_path / "platform"
    alsa_world(platform, os.environ["FAKE_PCM_LIB"])
    nodes = gadget_tree(platform)
    env = {"TESSERY_PLATFORM_ROOT": str(platform), "LD_PRELOAD": lib,
           "ALSA_CONFIG_PATH": str(platform / "asound.conf"),
           "ASAN_OPTIONS": "verify_asan_link_order=0", "FAKE_CAMERA_ROOT": str(tmp_path / "camera"),
           "FAKE_CAMERA_FORMAT": "MJPG", "FAKE_CAMERA_SIZE": "1280x720", "FAKE_CAMERA_FPS": "30"}
    rendezvous = FakeRendezvous(pb[0], udp_and_tcp_port())
    relay = FakeRelay(pb[0])
    data = tmp_path / "data"
    first = start_server(env=env, data_dir=data)
    wait_ready(first)
    done = curl(port_of(first), "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret", "hid_backend": "otg",
                      "hid_otg_udc": UDC, "msd_enabled": False,
                      "video_device": "/dev/video0", "video_format": "MJPEG"})
    assert done.json()["success"] is True, done.body
    assert first.stop() == 0, first.log()
    seed(data, video={"width": 1280, "height": 720, "fps": 30}, stream={"mode": "webrtc"},
         audio={"enabled": True, "device": "hw:1,0"},
         rustdesk={"enabled": True, "rendezvous_server": f"127.0.0.1:{rendezvous.port}",
                   "relay_server": f"127.0.0.1:{relay.port}", "device_id": DEVICE_ID,
                   "device_password": PASSWORD})
    server = start_server(env=env, data_dir=data)
    server.wait_for("RustDesk TCP listener started on 127.0.0.1:")
    wait_ready(server)
    assert rendezvous.registered.wait(60), server.log()
    yield World(server, rendezvous, nodes, pb)
    rendezvous.close()
    relay.close()
    for n in nodes:
        n.close()


def video_frames(arm):
    def pick(m):
        if m.WhichOneof("union") != "video_frame":
            return None
        if m.video_frame.WhichOneof("frames") != arm:
            return None  # queued before the switch
        return getattr(m.video_frame, arm).frames[0]
    return pick


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout and json.loads(done.stdout)["streams"][0]


def ivf(frames, fourcc, width, height):
    out = struct.pack("<4sHH4sHHIIII", b"DKIF", 0, 32, fourcc, width, height, 1000, 1, len(frames), 0)
    for f in frames:
        out += struct.pack("<IQ", len(f.data), f.pts) + f.data
    return out


def switch_and_probe(world, client, reader, tmp_path, prefer, name):
    option = world.pb.PeerMessage()
    option.misc.option.codec_preference.prefer = prefer
    client.send(option)
    arm = f"{name}_frames"
    frames = [reader.expect(video_frames(arm), timeout=60)]
    while len(frames) < 15:
        m = reader.messages.get(timeout=30)
        if m.WhichOneof("union") == "video_frame":
            assert m.video_frame.WhichOneof("frames") == arm
            frames.append(getattr(m.video_frame, arm).frames[0])
    assert frames[0].key
    path = tmp_path / f"peer-{name}.ivf"
    path.write_bytes(ivf(frames, {"vp8": b"VP80", "vp9": b"VP90"}[name], 1280, 720))
    stream = probe(path)
    assert (stream["codec_name"], stream["width"]) == (name, 1280), stream


def test_login_video_audio_probe_and_input(world, tmp_path):
    client, challenge = world.connect()
    reader = Reader(client)
    client.login(challenge, "", proof=b"")
    assert reader.expect(login_response).error == "Empty Password"
    client.login(challenge, "wrong-one")
    assert reader.expect(login_response).error == "Wrong Password"
    # Only the whole proof counts: the inner hash alone, replayable from any session, does not.
    import hashlib
    inner = hashlib.sha256(PASSWORD.encode() + DEVICE_ID.encode()).digest()
    client.login(challenge, None, proof=inner)
    assert reader.expect(login_response).error == "Wrong Password"
    client.login(challenge, PASSWORD)
    info = reader.expect(login_response).peer_info
    display = info.displays[0]
    assert (display.width, display.height, display.name) == (1280, 720, "KVM Display")
    assert info.encoding.h264

    # The format precedes the first audio frame; H.264 frames decode.
    audio_seen, h264 = [], []
    deadline = time.monotonic() + 60
    while (len(h264) < 20 or len(audio_seen) < 3) and time.monotonic() < deadline:
        m = reader.messages.get(timeout=30)
        arm = m.WhichOneof("union")
        if arm == "misc" and m.misc.WhichOneof("kind") == "audio_format":
            audio_seen.append(("format", m.misc.audio_format.sample_rate, m.misc.audio_format.channels))
        elif arm == "audio_frame":
            audio_seen.append(("frame",))
        elif arm == "video_frame":
            assert m.video_frame.WhichOneof("frames") == "h264_frames"
            h264.append(m.video_frame.h264_frames.frames[0])
        elif arm == "delay_probe":
            client.send(m)  # the echo of the appliance's probe
    assert audio_seen[0] == ("format", 48000, 2), audio_seen[:3]
    assert ("frame",) in audio_seen
    assert h264[0].key and h264[0].pts == 0
    (tmp_path / "peer.h264").write_bytes(b"".join(f.data for f in h264))
    stream = probe(tmp_path / "peer.h264")
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("h264", 1280, 720), stream
    assert int(stream["nb_read_frames"]) >= 10

    # A client probe is answered with its own time.
    m = world.pb.PeerMessage()
    m.delay_probe.stamp = 123456
    m.delay_probe.flag = True
    client.send(m)
    echo = reader.expect(lambda m: m.delay_probe if m.WhichOneof("union") == "delay_probe"
                         and m.delay_probe.stamp == 123456 else None)
    assert not echo.flag

    # A damaged sealed frame is dropped, and the next one still opens.
    key = world.pb.PeerMessage()
    key.key_event.unicode = ord("A")
    key.key_event.press = True
    client.send(key, corrupt=True)
    client.send(key)
    assert pressed(world.nodes[0], 8) == bytes([0x02, 0, 0x04, 0, 0, 0, 0, 0])  # Shift + a
    assert world.nodes[0].read(8) == bytes(8)

    # Absolute positions are scaled by the announced display size.
    mouse = world.pb.PeerMessage()
    mouse.mouse_event.event_code = 0
    mouse.mouse_event.x, mouse.mouse_event.y = 640, 360
    client.send(mouse)
    assert pressed(world.nodes[2], 6) == bytes([0, 0xFF, 0x3F, 0xFF, 0x3F, 0])
    mouse.mouse_event.event_code = 1 | (1 << 3)  # left button down
    client.send(mouse)
    assert pressed(world.nodes[1], 4) == bytes([1, 0, 0, 0])
    # A horizontal wheel (y = 0) scrolls nothing; the next vertical one does.
    mouse.mouse_event.event_code = 3
    mouse.mouse_event.x, mouse.mouse_event.y = 4, 0
    client.send(mouse)
    mouse.mouse_event.x, mouse.mouse_event.y = 0, -1
    client.send(mouse)
    assert world.nodes[1].read(4) == bytes([1, 0, 0, 0xFF])

    # A peer that prefers VP9 gets VP9, in frames that ffprobe reads from IVF.
    switch_and_probe(world, client, reader, tmp_path, 1, "vp9")
    client.sock.close()
    assert PASSWORD not in world.server.log()


def test_plain_session_input_waits_for_login(world, tmp_path):
    client, challenge = world.connect(sealed=False)
    key = world.pb.PeerMessage()
    key.key_event.unicode = ord("b")
    key.key_event.press = True
    client.send(key)  # before login: dropped
    client.login(challenge, PASSWORD)
    reader = Reader(client)
    assert reader.expect(login_response).WhichOneof("result") == "peer_info"
    client.send(key)
    assert pressed(world.nodes[0], 8) == bytes([0, 0, 0x05, 0, 0, 0, 0, 0])
    assert world.nodes[0].read(8) == bytes(8)

    def audio_format(m):
        return m.misc.audio_format if m.WhichOneof("union") == "misc" and m.misc.HasField("audio_format") else None
    assert reader.expect(audio_format).sample_rate == 48000
    # A new audio stream is announced again before its packets.
    changed = world.api("PATCH", "/api/config/audio", {"quality": "voice"}).json()
    assert changed["quality"] == "voice", changed
    assert reader.expect(audio_format).channels == 2
    assert reader.expect(lambda m: m if m.WhichOneof("union") == "audio_frame" else None)

    # VP8 when preferred, on an unsealed session too.
    switch_and_probe(world, client, reader, tmp_path, 4, "vp8")
    client.sock.close()


def test_regenerated_password_locks_the_old_one_out(world):
    _, reader, _ = world.logged_in()
    answer = world.api("POST", "/api/config/rustdesk/regenerate-password")
    assert answer.json()["has_password"] is True and "device_password" not in answer.json()
    assert reader.closed.wait(30), "the session that logged in with the old password stays open"
    secret = world.api("GET", "/api/config/rustdesk/password")
    assert secret.header_values("cache-control") == ["no-store"]
    new = secret.json()["device_password"]
    assert len(new) == 8 and new != PASSWORD
    world.rendezvous.registered.clear()
    assert world.rendezvous.registered.wait(60)

    client, challenge = world.connect()
    client.login(challenge, PASSWORD)
    reader = Reader(client)
    assert reader.expect(login_response).error == "Wrong Password"
    client.login(challenge, new)
    assert reader.expect(login_response).WhichOneof("result") == "peer_info"

    # Stopping the service ends the live session.
    status = world.api("POST", "/api/config/rustdesk/stop").json()
    assert status["service_status"] == "stopped", status
    assert reader.closed.wait(30)
    assert world.api("GET", "/api/config/rustdesk").json()["enabled"] is True
    started = world.api("POST", "/api/config/rustdesk/start").json()
    assert started["service_status"] == "running", started


def test_configuration_answers(world):
    view = world.api("GET", "/api/config/rustdesk").json()
    assert list(view) == ["enabled", "rendezvous_server", "relay_server", "relay_key", "device_id",
                          "has_password", "has_keypair"]
    assert view["device_id"] == DEVICE_ID and view["has_keypair"] is True
    cases = [({"rendezvous_server": "example"}, "Rendezvous server must be in format 'host:port'"),
             ({"relay_server": "relay"}, "Relay server must be in format 'host:port'"),
             # Stored, these could never connect.
             ({"rendezvous_server": "bad host name:99999"}, "Rendezvous server host name is not valid: 'bad host name'"),
             ({"rendezvous_server": "hbbs.lan:99999"}, "Rendezvous server port must be a number from 1 to 65535, not '99999'"),
             ({"relay_server": "[::1]:0"}, "Relay server port must be a number from 1 to 65535, not '0'"),
             ({"relay_server": "[not-v6]:21117"}, "Relay server host name is not valid: '[not-v6]'"),
             ({"device_password": "12345"}, "Device password must be at least 6 characters"),
             ({"relay_key": "not base64!"}, "Relay key must be standard Base64"),
             ({"relay_key": "QUFB"}, "Relay key must decode to exactly 32 bytes (got 3 bytes"),
             ({"enabled": True, "rendezvous_server": ""}, "RustDesk ID server is required")]
    for body, message in cases:
        answer = world.api("PATCH", "/api/config/rustdesk", body).json()
        assert answer["success"] is False and message in answer["message"], (body, answer)
    key = "A" * 43 + "="
    patched = world.api("PATCH", "/api/config/rustdesk",
                        {"relay_key": f"\u00a0 {key}\u3000\n", "relay_server": ""}).json()
    assert patched["relay_key"] == key and patched["relay_server"] is None, patched
    cleared = world.api("PATCH", "/api/config/rustdesk", {"relay_key": " \u2003"}).json()
    assert cleared["relay_key"] is None, cleared
    ids = [world.api("POST", "/api/config/rustdesk/regenerate-id").json()["device_id"] for _ in range(2)]
    assert all(len(i) == 9 and i.isdigit() and i[0] != "0" for i in ids) and ids[0] != ids[1]
    assert world.api("GET", "/api/config/rustdesk").json()["device_id"] == ids[1]
    status = world.api("GET", "/api/config/rustdesk/status").json()
    assert status["service_status"] == "running" and status["config"]["device_id"] == ids[1]


def test_settings_page_in_chromium(world, tmp_path):
    import shutil
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    base, work = f"http://127.0.0.1:{world.port}", tmp_path / "ui"
    work.mkdir()
    Driver("login", base, work).finish()
    page = Driver("rustdesk", base, work).finish()
    assert page.value("id") == DEVICE_ID
    assert PASSWORD not in page.value("masked")
    assert page.value("password") == PASSWORD
    new = page.value("regenerated")
    # The browser's login ended the API session of the fixture.
    world.sid = session_of(curl(world.port, "POST", "/api/auth/login",
                                body={"username": "admin", "password": "secret"}))
    assert new != PASSWORD and new == world.api("GET", "/api/config/rustdesk/password").json()["device_password"]
    assert "Rendezvous server must be in format 'host:port'" in page.value("refused")
    assert not [r for r in page.reports if "pageerror" in r], page.reports


def test_a_peer_asked_for_its_password_may_take_its_time(world):
    client, challenge = world.connect()
    # The peer's own reads must outlast the server's 30 s login limit, which this test waits for.
    client.sock.settimeout(120)
    reader = Reader(client)
    client.login(challenge, "", proof=b"")
    assert reader.expect(login_response).error == "Empty Password"
    # One that never tries to log in is still closed when the login time is up; by then the
    # prompted one's time has passed as well.
    silent = socket.create_connection(("127.0.0.1", world.listen_port), timeout=60)
    try:
        world.server.wait_for("no login within the time limit", timeout=60)
        assert not reader.closed.is_set()
        client.login(challenge, PASSWORD)
        assert reader.expect(login_response).WhichOneof("result") == "peer_info"
    finally:
        silent.close()
