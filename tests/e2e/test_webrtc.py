"""WebRTC on the real binary with the LD_PRELOAD fake camera and raw ptys as the HID gadget:
headless Chromium decodes each codec and types through the data channel; the stream-mode switch
reports its events in order on /api/ws; the signalling and stream control answers on the wire.
No ICE server is configured anywhere: every packet stays on loopback."""
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from api_client import curl, port_of, session_of, wait_ready
from server_process import free_port
from test_hid_websocket import UDC, gadget_tree
from test_web_ui import camera_command, drain
from test_mjpeg_stream import Events, seed
from test_audio import alsa_world

WEB = Path(__file__).resolve().parents[2] / "web"


class Viewer:
    """A set-up server on the fake camera in WebRTC mode, and its API."""

    def __init__(self, server, nodes):
        self.server = server
        self.nodes = nodes
        self.port = port_of(server)
        self.sid = session_of(curl(self.port, "POST", "/api/auth/login",
                                   body={"username": "admin", "password": "secret"}))

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def get(self, path):
        return curl(self.port, "GET", path, cookie=self.sid)

    def post(self, path, body=None):
        return curl(self.port, "POST", path, body=body if body is not None else {}, cookie=self.sid)

    def chromium(self, codec, hid=(), watch_ms=2000):
        """One Chromium viewer's report (webrtc.mjs), `watch_ms` after its first decoded frame."""
        done = subprocess.run(["node", str(WEB / "e2e" / "webrtc.mjs"), self.base, self.sid, codec,
                               ",".join(m.hex() for m in hid)],
                              capture_output=True, text=True, timeout=90,
                              env={**os.environ, "WATCH_MS": str(watch_ms)})
        assert done.returncode == 0, f"{done.stderr}\nserver exit: {self.server.proc.poll()}\n{self.server.log()}"
        return json.loads(done.stdout.strip().splitlines()[-1])


def appliance_env(tmp_path):
    """The fake camera, the gadget tree and the sound card stand-in: (env, gadget nodes)."""
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    lib = os.environ.get("FAKE_CAMERA_LIB")
    if not lib:
        pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
    platform = tmp_path / "platform"
    nodes = gadget_tree(platform)
    # The sound card stand-in beside the gadget tree: a 1 kHz tone on hw:1,0.
    alsa_world(platform, os.environ["FAKE_PCM_LIB"])
    env = {
        "TESSERY_PLATFORM_ROOT": str(platform),
        "ALSA_CONFIG_PATH": str(platform / "asound.conf"),
        "LD_PRELOAD": lib,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "FAKE_CAMERA_ROOT": str(tmp_path / "camera"),
        "FAKE_CAMERA_FORMAT": "MJPG",
        "FAKE_CAMERA_SIZE": "1280x720",
        "FAKE_CAMERA_FPS": "30",
    }
    return env, nodes


@pytest.fixture
def webrtc_server(start_server, tmp_path):
    env, nodes = appliance_env(tmp_path)
    data = tmp_path / "data"

    def start(stream=None, extra_env=None, binary=None):
        first = start_server(env=env, data_dir=data, binary=binary)
        wait_ready(first)
        done = curl(port_of(first), "POST", "/api/setup/init",
                    body={"username": "admin", "password": "secret", "hid_backend": "otg",
                          "hid_otg_udc": UDC, "msd_enabled": False,
                          "video_device": "/dev/video0", "video_format": "MJPEG"})
        assert done.json()["success"] is True, done.body
        assert first.stop() == 0, first.log()
        seed(data, video={"width": 1280, "height": 720, "fps": 30},
             stream={"mode": "webrtc", **(stream or {})})
        server = start_server(env={**env, **(extra_env or {})}, data_dir=data, binary=binary)
        servers.append(server)
        wait_ready(server)
        return Viewer(server, nodes)

    servers = []
    yield start
    # A clean stop after browser sessions exits 0: the sanitizers fail it on a leak or a fault.
    for server in servers:
        code = server.stop()
        assert code == 0, server.proc.stderr.read().decode("utf-8", "replace")[:20000]
    for n in nodes:
        n.close()


KEY_A_DOWN = bytes([0x01, 0x00, 0x04, 0x02])  # A down with left shift
KEY_A_UP = bytes([0x01, 0x01, 0x04, 0x00])


@pytest.mark.parametrize("codec,mime", [("h264", "video/H264"), ("vp8", "video/VP8"), ("vp9", "video/VP9")])
def test_chromium_decodes_and_types_through_the_data_channel(webrtc_server, codec, mime):
    api = webrtc_server()
    switched = api.post("/api/stream/mode", {"mode": codec}).json()
    assert switched["success"] is True, switched
    report = api.chromium(mime.split("/")[1], hid=[KEY_A_DOWN, KEY_A_UP])
    assert "error" not in report, report
    assert report["first"], f"no frame decoded: {report}\n{api.server.log()}"
    assert report["later"]["framesDecoded"] > report["first"]["framesDecoded"], report
    assert report["later"]["keyFramesDecoded"] >= 1, report
    assert (report["later"]["width"], report["later"]["height"]) == (1280, 720), report
    assert report["later"]["mimeType"] == mime, report
    assert report["channelOpen"] is True, report
    # The data channel's bytes reach the keyboard node as boot reports (after the empty reports
    # of the gadget's start).
    typed = drain(api.nodes[0])
    assert bytes([0x02, 0, 0x04, 0, 0, 0, 0, 0]) + bytes(8) in typed, typed.hex()
    if codec == "h264":
        # The browser closed its peer connection, which webrtcbin does not notice: the closed data
        # channel marks the session disconnected, and after 10 s it is gone.
        deadline = time.monotonic() + 20
        while api.get("/api/webrtc/status").json()["session_count"] != 0:
            assert time.monotonic() < deadline, api.get("/api/webrtc/status").body
            time.sleep(0.5)
        api.server.wait_for("disconnected for more than 10000 ms")


def test_opus_track_follows_the_audio_setting(webrtc_server):
    api = webrtc_server()
    # Audio off: the offer's audio section gets no track, the video plays as ever.
    report = api.chromium("H264+audio")
    assert report["first"], report
    assert not report["audio"]["after"] or report["audio"]["after"]["packetsReceived"] == 0, report

    applied = patch(api, "/api/config/audio", {"enabled": True, "device": "hw:1,0"})
    assert applied.json()["enabled"] is True, applied.body

    def restart_audio():
        # While the viewer plays: its session takes up the restarted audio.
        api.server.wait_for("Audio receiver started for session")
        assert api.post("/api/audio/stop").json()["success"] is True
        api.server.wait_for("Opus mpsc closed for session")
        assert api.post("/api/audio/start").json()["success"] is True

    restarter = threading.Thread(target=restart_audio)
    restarter.start()
    report = api.chromium("H264+audio", watch_ms=6000)
    restarter.join(30)
    assert report["first"], report
    before, after = report["audio"]["before"], report["audio"]["after"]
    assert after and after["mimeType"] == "audio/opus", report
    # One packet per 20 ms, after the restart too: about 50 in the last second.
    assert after["packetsReceived"] - (before or {}).get("packetsReceived", 0) >= 30, report
    assert after["totalSamplesReceived"] > 0, report
    api.server.wait_for("Reconnecting audio for session")
    assert sum("Audio receiver started for session" in line for line in api.server.lines) == 2
    # The browser's close ends the audio receiver with the session.
    api.server.wait_for("Audio receiver stopped for session", timeout=30)


def test_a_session_takes_up_the_audio_that_comes_back_after_a_loss(webrtc_server, tmp_path):
    api = webrtc_server()
    control = tmp_path / "platform" / "control"
    applied = patch(api, "/api/config/audio", {"enabled": True, "device": "hw:1,0"})
    assert applied.json()["enabled"] is True, applied.body

    def lose_and_return():
        # While the viewer plays: the sound card goes away, and audio recovers on its own once
        # it is back.
        api.server.wait_for("Audio receiver started for session")
        (control / "unplug").write_text("")
        api.server.wait_for("Opus mpsc closed for session")
        api.server.wait_for("Audio recovery started for hw:1,0")
        (control / "unplug").unlink()

    loser = threading.Thread(target=lose_and_return)
    loser.start()
    report = api.chromium("H264+audio", watch_ms=12000)
    loser.join(30)
    assert report["first"], report
    api.server.wait_for("Audio recovered on hw:1,0")
    api.server.wait_for("Reconnecting audio for session")
    before, after = report["audio"]["before"], report["audio"]["after"]
    assert after and after["mimeType"] == "audio/opus", report
    # The recovered stream plays in the session: about 50 packets in the last second.
    assert after["packetsReceived"] - (before or {}).get("packetsReceived", 0) >= 30, report
    assert sum("Audio receiver started for session" in line for line in api.server.lines) == 2


def test_h265_reaches_a_webrtcbin_viewer_and_reads_back_in_ffprobe(webrtc_server, tmp_path):
    api = webrtc_server()
    assert api.post("/api/stream/mode", {"mode": "h265"}).json()["success"] is True
    from test_camera_cycles import Watcher
    out = tmp_path / "received.h265"
    viewer = Watcher(api, out, codec="H265")
    # About 3 s at 30 fps, however long a busy machine takes to encode them.
    try:
        deadline = time.monotonic() + 60
        while (counts := viewer.counts())["frames"] < 90:
            assert viewer.proc.poll() is None and time.monotonic() < deadline, (counts, api.server.log())
            time.sleep(0.2)
    finally:
        viewer.close()
    assert viewer.proc.returncode == 0, f"{viewer.proc.stderr.read()}\n{api.server.log()}"
    report = json.loads(viewer.proc.stdout.read().strip().splitlines()[-1])
    assert report["linked"] and report["buffers"] > 0, report
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                            "-of", "json", str(out)], capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    stream = json.loads(probe.stdout)["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("hevc", 1280, 720), stream
    # All of it decodable.
    assert int(stream["nb_read_frames"]) >= counts["frames"], (stream, counts)
    assert "error" not in probe.stderr.lower(), probe.stderr


@pytest.mark.parametrize("loss", [{"UDP_LOSS_EVERY": "40"}, {"UDP_LOSS_BURST": "1100@90"}],
                         ids=["scattered", "unrepairable"])
def test_lost_packets_are_retransmitted_and_a_pli_brings_a_key_frame(webrtc_server, tmp_path, loss):
    # Outgoing video packets of the server lost on the way, as on a bad network.
    count = tmp_path / "dropped"
    api = webrtc_server(extra_env={"LD_PRELOAD": f"{os.environ['FAKE_CAMERA_LIB']}:{os.environ['UDP_LOSS_LIB']}",
                                   "UDP_LOSS_COUNT": str(count), **loss})
    report = api.chromium("H264", watch_ms=5000 if "UDP_LOSS_EVERY" in loss else 16000)
    first, later = report["first"], report["later"]
    assert first and later, report
    dropped = int(count.read_text())
    assert dropped > 0
    assert "rtx" in report["answerCodecs"], report["answerSdp"]
    assert later["framesDecoded"] - first["framesDecoded"] >= 60, later
    if "UDP_LOSS_EVERY" in loss:
        # The browser asked for each lost packet and got it again.
        assert later["nackCount"] > 0, later
        assert later["retransmitted"] == dropped, later
    else:
        # Too many lost to ask for again: the browser's PLI reaches the encoder as a key-frame
        # request (the first one is the session's start), and a key frame follows.
        assert later["pliCount"] > 0, later
        assert sum("Requesting keyframe for session" in line for line in api.server.lines) >= 2
        assert later["keyFramesDecoded"] > first["keyFramesDecoded"], later


def test_a_viewer_keeps_its_session_while_the_camera_is_away_and_plays_again(webrtc_server, tmp_path):
    os.mkfifo(tmp_path / "camera-control")
    api = webrtc_server(extra_env={"FAKE_CAMERA_CONTROL": str(tmp_path / "camera-control")})
    events = Events(api, topics=("stream.*",))
    viewer = subprocess.Popen(["node", str(WEB / "e2e" / "webrtc.mjs"), api.base, api.sid, "replug", ""],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)

    def report():
        line = viewer.stdout.readline()
        assert line, f"{viewer.stderr.read()}\n{api.server.log()}"
        return json.loads(line)

    def answer(word):
        viewer.stdin.write(word + "\n")
        viewer.stdin.flush()

    try:
        playing = report()["playing"]
        assert playing["frames"] > 20, playing
        session = playing["session"]
        camera_command(tmp_path, "unplug")
        lost, item = events.wait("stream.device_lost", timeout=15, device="/dev/video0")
        assert item["data"]["kind"] == "video", item
        events.wait("stream.reconnecting", since=lost, device="/dev/video0", attempt=1)
        answer("unplugged")
        unplugged = report()["unplugged"]
        # Away for 5 s: the attempts go on (the fifth is announced) and the session stays.
        events.wait("stream.reconnecting", since=lost, timeout=15, device="/dev/video0", attempt=5)
        status = api.get("/api/webrtc/status").json()
        assert [s["session_id"] for s in status["sessions"]] == [session], status
        camera_command(tmp_path, "plug")
        answer("plugged")
        back = report()
        viewer.wait(30)
        events.wait("stream.recovered", since=lost, device="/dev/video0")
    finally:
        events.close()
        if viewer.poll() is None:
            viewer.kill()
    # Nothing decoded while the camera was away; decoding again within a few seconds of its return.
    assert back["plugged"]["frames"] - unplugged["frames"] <= 2, (unplugged, back)
    assert back["again"]["frames"] > back["plugged"]["frames"] + 30, back
    assert back["resumedMs"] < 8000, back
    assert back["again"]["session"] == session and back["again"]["state"] == "connected", back
    api.server.wait_for(f"Reconnecting session {session} to pipeline after device recovery")


def test_turn_credentials_stay_out_of_the_logs(webrtc_server, tmp_path):
    debug = tmp_path / "gst-debug.log"
    api = webrtc_server(stream={"turn_server": "turn:127.0.0.1:9", "turn_username": "kvm-user",
                                "turn_password": "s3cret-Turn-pw"},
                        extra_env={"GST_DEBUG": "webrtc*:7,*nice*:7", "GST_DEBUG_FILE": str(debug),
                                   "G_MESSAGES_DEBUG": "libnice"})
    servers = api.get("/api/webrtc/ice-servers").json()["ice_servers"]
    assert servers == [{"urls": ["turn:127.0.0.1:9"], "username": "kvm-user",
                        "credential": "s3cret-Turn-pw"}]
    report = api.chromium("H264")
    assert report["first"], report
    text = "\n".join(api.server.lines) + (debug.read_text(errors="replace") if debug.exists() else "")
    assert "s3cret-Turn-pw" not in text and "turn://" not in text


def test_mode_switch_events_in_order_and_mjpeg_closes_the_peers(webrtc_server):
    api = webrtc_server()
    events = Events(api, topics=("stream.*",))
    # WebRTC -> MJPEG: the switch runs in the background, its steps as events.
    answer = api.post("/api/stream/mode", {"mode": "mjpeg"}).json()
    assert answer["success"] is True and answer["switching"] is True, answer
    assert answer["message"] == "Switching to mjpeg mode"
    tid = answer["transition_id"]
    names = ["stream.mode_switching", "stream.mode_changed", "stream.mode_ready"]
    at = [events.wait(n, transition_id=tid, timeout=20)[0] for n in names]
    assert at == sorted(at), events.items
    assert api.get("/api/stream/mode").json() == {
        "success": True, "mode": "mjpeg", "switching": False, "message": None}
    assert api.post("/api/webrtc/session").json() == {
        "success": False, "message": "Service unavailable: WebRTC mode not active. Current mode is MJPEG."}

    # MJPEG -> VP8.
    since = len(events.items)
    answer = api.post("/api/stream/mode", {"mode": "VP8"}).json()
    assert (answer["mode"], answer["switching"]) == ("vp8", True), answer
    tid = answer["transition_id"]
    names = ["stream.mode_switching", "stream.mode_changed", "stream.webrtc_ready", "stream.mode_ready"]
    at = [events.wait(n, since=since, transition_id=tid, timeout=20)[0] for n in names]
    assert at == sorted(at), events.items
    assert events.items[at[2]]["data"]["codec"] == "vp8"

    # A session, then a codec change within WebRTC mode: answered at once, events after.
    created = api.post("/api/webrtc/session").json()
    assert set(created) == {"session_id"}, created
    status = api.get("/api/webrtc/status").json()
    assert status["session_count"] == 1 and status["sessions"][0]["session_id"] == created["session_id"]
    since = len(events.items)
    answer = api.post("/api/stream/mode", {"mode": "h264"}).json()
    assert (answer["mode"], answer["switching"], answer["message"]) == ("h264", False, "Codec switched to h264")
    tid = answer["transition_id"]
    names = ["stream.mode_changed", "stream.webrtc_ready", "stream.mode_ready"]
    at = [events.wait(n, since=since, transition_id=tid, timeout=20)[0] for n in names]
    assert at == sorted(at), events.items
    # The codec change closed the sessions of the old codec.
    assert api.get("/api/webrtc/status").json() == {"session_count": 0, "sessions": []}
    again = api.post("/api/stream/mode", {"mode": "webrtc"}).json()
    assert again == {"success": True, "mode": "h264", "switching": False, "message": "No switch needed"}

    # Switching to MJPEG closes every peer.
    api.post("/api/webrtc/session")
    api.post("/api/webrtc/session")
    assert api.get("/api/webrtc/status").json()["session_count"] == 2
    tid = api.post("/api/stream/mode", {"mode": "mjpeg"}).json()["transition_id"]
    events.wait("stream.mode_ready", transition_id=tid, timeout=20)
    assert api.get("/api/webrtc/status").json()["session_count"] == 0


def test_signalling_and_control_answers(webrtc_server):
    api = webrtc_server(stream={"stun_server": None, "turn_server": None})
    # Refusals of the mode request, each with its text.
    for body, message in [
        ({"mode": "av1"}, "Bad request: Invalid mode 'av1'. Valid modes: mjpeg, h264, h265, vp8, vp9"),
        ({"mode": "MJPEG2"}, "Bad request: Invalid mode 'mjpeg2'. Valid modes: mjpeg, h264, h265, vp8, vp9"),
    ]:
        assert api.post("/api/stream/mode", body).json() == {"success": False, "message": message}
    missing = api.post("/api/stream/mode", {"other": 1})
    assert missing.status == 422 and "missing field `mode`" in missing.body

    constraints = api.get("/api/stream/constraints").json()
    assert constraints == {"success": True, "allowed_codecs": ["mjpeg", "h264", "h265", "vp8", "vp9"],
                           "locked_codec": None, "disallow_mjpeg": False,
                           "sources": {"rustdesk": False, "rtsp": False},
                           "reason": constraints["reason"], "current_mode": "h264"}

    codecs = api.get("/api/stream/codecs").json()
    assert [c["id"] for c in codecs["codecs"]] == ["mjpeg", "h264", "h265", "vp8", "vp9"]
    assert codecs["codecs"][0] == {"id": "mjpeg", "name": "MJPEG / HTTP", "protocol": "http",
                                   "hardware": False, "backend": "software", "available": True}
    for entry in codecs["codecs"][1:]:
        assert list(entry) == ["id", "name", "protocol", "hardware", "backend", "available"]
        assert entry["protocol"] == "webrtc"
    software = [b for b in codecs["backends"] if b["id"] == "software"]
    assert software and software[0]["is_hardware"] is False, codecs

    servers = api.get("/api/webrtc/ice-servers").json()
    assert list(servers) == ["ice_servers", "mdns_mode"]
    assert servers["mdns_mode"] == "query_only"
    assert len(servers["ice_servers"]) == 1 and list(servers["ice_servers"][0]) == ["urls"]
    assert servers["ice_servers"][0]["urls"][0].startswith("stun:")

    assert api.get("/api/webrtc/status").json() == {"session_count": 0, "sessions": []}
    for _ in range(2):
        assert api.post("/api/webrtc/close", {"session_id": "no-such-session"}).json() == {
            "success": True, "message": "Session closed"}
    assert api.post("/api/webrtc/offer", {"sdp": "v=0", "client_id": "nobody"}).json() == {
        "success": False, "message": "Not found: Session not found: nobody"}
    bad = api.post("/api/webrtc/offer", {"sdp": "not an offer"}).json()
    assert bad["success"] is False and bad["message"].startswith("Video error: "), bad
    # A failed offer leaves no session behind.
    assert api.get("/api/webrtc/status").json()["session_count"] == 0
    assert api.post("/api/webrtc/offer", {"client_id": "x"}).status == 422
    # The array form gives the members in their order, every one of them.
    assert api.post("/api/webrtc/close", ["no-such-session"]).json() == {"success": True, "message": "Session closed"}
    assert api.post("/api/webrtc/offer", ["v=0", "nobody"]).json() == {
        "success": False, "message": "Not found: Session not found: nobody"}
    for body, text in [(["v=0"], "invalid length 1, expected struct OfferRequest with 2 elements"),
                       ('{"sdp": "v=0", "sdp": "v=0"}', "duplicate field `sdp`"),
                       ("[1, null]", "sdp: expected a string"),
                       ('"v=0"', "expected struct OfferRequest")]:
        refused = api.post("/api/webrtc/offer", body)
        assert (refused.status, refused.body) == (
            422, f"Failed to deserialize the JSON body into the target type: {text}"), body

    status = api.get("/api/stream/status").json()
    assert list(status) == ["state", "device", "format", "resolution", "clients", "target_fps", "fps"]
    assert status["target_fps"] == 30


def test_console_plays_webrtc_and_asks_again_after_a_refused_offer(webrtc_server):
    # A STUN server on loopback where nothing answers: the browser sends nothing beyond this host.
    api = webrtc_server(stream={"stun_server": "stun:127.0.0.1:9"})
    shown = api.chromium("console")
    assert shown["kind"] == "webrtc", shown
    assert (shown["width"], shown["height"]) == (1280, 720) and shown["framesGained"] > 0, shown
    assert "H264" in shown["codecText"], shown
    # A refused offer: its reason on screen, offers a few seconds apart, no MJPEG request (the
    # server refuses it in WebRTC mode), and the picture once offers are taken again.
    refused = api.chromium("console-refused")
    assert refused["problem"] == "No picture: refused by the test. Trying again…", refused
    offers = refused["offers"]
    assert 2 <= len(offers) <= 4 and all(b - a >= 2500 for a, b in zip(offers, offers[1:])), refused
    assert (refused["mjpeg"], refused["played"]) == (0, True), refused


def test_a_reloaded_or_closed_console_tab_closes_its_session(webrtc_server):
    api = webrtc_server(stream={"stun_server": "stun:127.0.0.1:9"})
    report = api.chromium("console-close")
    print("console tab gone, session gone after:", report["reloaded"]["ms"], "ms (reload),",
          report["closed"]["ms"], "ms (close)")
    assert len(report["first"]) == 1 and len(report["second"]) == 1, report
    assert report["first"] != report["second"], report
    # Within 10 s, not the 30 s after which a silent viewer is dropped: the page said it went.
    for went in ("reloaded", "closed"):
        assert report[went]["ms"] is not None and report[went]["ms"] <= 10000, report
    assert report["closed"]["left"] == [], report
    # The pipeline stops with the last session. At the reload it stopped too when the old page's
    # close came before the new page's offer (which then started it again).
    api.server.wait_for(f"Session {report['second'][0]} closed")
    started = api.server.log().count("Creating shared video pipeline for")
    api.server.wait_for("After close_session", count=started)


def test_a_browser_that_vanished_is_dropped_once_its_reports_stop(webrtc_server):
    api = webrtc_server(stream={"stun_server": "stun:127.0.0.1:9"})
    # The tab goes without its close reaching the server: only Chromium's RTCP stops.
    report = api.chromium("console-vanish")
    print("vanished console tab, session gone after:", report["closed"]["ms"], "ms")
    assert report["closed"]["ms"] is not None and report["closed"]["ms"] <= 40000, report
    [session] = report["second"]
    api.server.wait_for(f"Closing session {session}: no RTCP report from the viewer for more than 30000 ms")


def patch(api, path, body):
    return curl(api.port, "PATCH", path, body=body, cookie=api.sid)


def test_stream_and_video_configuration(webrtc_server):
    api = webrtc_server()
    section = api.get("/api/config/stream").json()
    assert list(section) == ["mode", "encoder", "bitrate_preset", "has_public_ice_servers",
                             "using_public_ice_servers", "stun_server", "turn_server", "turn_username"]
    assert section["using_public_ice_servers"] is True

    # (body, status, answer check): refusals store nothing.
    cases = [
        ({"stun_server": "127.0.0.1:3478"}, 200,
         {"success": False, "message": "Bad request: STUN server must start with 'stun:' (e.g., stun:stun.example.com:19302)"}),
        ({"turn_server": "http://x"}, 200,
         {"success": False, "message": "Bad request: TURN server must start with 'turn:' or 'turns:' (e.g., turn:turn.example.com:3478)"}),
        ({"encoder": "cuda"}, 422, None),
        ({"mode": "rtsp"}, 422, None),
        ({"bitrate_preset": {"type": "Turbo"}}, 422, None),
        ({"bitrate_preset": {"type": "Custom"}}, 422, None),
    ]
    for body, status, answer in cases:
        r = patch(api, "/api/config/stream", body)
        assert r.status == status, (body, r.status, r.body)
        if answer:
            assert r.json() == answer, body
    assert api.get("/api/config/stream").json() == section

    r = patch(api, "/api/config/stream", {"stun_server": "stun:127.0.0.1:3478", "turn_server": "turns:127.0.0.1:5349",
                                          "turn_username": "u", "turn_password": "pw",
                                          "bitrate_preset": {"type": "Custom", "value": 2500}, "encoder": "software"})
    stored = r.json()
    assert stored["bitrate_preset"] == {"type": "Custom", "value": 2500}, stored
    assert (stored["encoder"], stored["stun_server"], stored["turn_username"]) == ("software", "stun:127.0.0.1:3478", "u")
    assert stored["using_public_ice_servers"] is False and "turn_password" not in stored
    assert api.get("/api/webrtc/ice-servers").json()["ice_servers"] == [
        {"urls": ["stun:127.0.0.1:3478"]},
        {"urls": ["turns:127.0.0.1:5349"], "username": "u", "credential": "pw"}]
    assert "pw" not in "\n".join(api.server.lines)
    # Empty texts clear the servers: the browser is offered the default again.
    cleared = patch(api, "/api/config/stream", {"stun_server": "", "turn_server": ""}).json()
    assert (cleared["stun_server"], cleared["turn_server"], cleared["using_public_ice_servers"]) == (None, None, True)

    video = api.get("/api/config/video").json()
    assert list(video) == ["device", "format", "width", "height", "fps", "quality"]
    for body, message in [
        ({"width": 319}, "Invalid width: must be 320-7680"),
        ({"width": 7681}, "Invalid width: must be 320-7680"),
        ({"width": 100, "height": 100}, "Invalid width: must be 320-7680"),
        ({"height": 4321}, "Invalid height: must be 240-4320"),
        ({"fps": 0}, "Invalid fps: must be 1-120"),
        ({"fps": 121}, "Invalid fps: must be 1-120"),
        ({"quality": 101}, "Invalid quality: must be 1-100"),
    ]:
        assert patch(api, "/api/config/video", body).json() == {"success": False, "message": f"Bad request: {message}"}
    assert api.get("/api/config/video").json() == video

    # The same settings again in WebRTC mode: capture is re-pointed, and the session stays for
    # the rebuilt pipeline (its viewer plays on).
    session = api.post("/api/webrtc/session").json()["session_id"]
    assert api.get("/api/webrtc/status").json()["session_count"] == 1
    again = patch(api, "/api/config/video", {"quality": 70, "format": "mjpeg"}).json()
    assert again == {**video, "quality": 70, "format": "MJPEG"}, again
    assert api.get("/api/webrtc/status").json()["session_count"] == 1
    assert session in api.get("/api/webrtc/status").body
    api.server.wait_for("Video config applied successfully")
    report = api.chromium("H264")
    assert report["first"], report


def test_four_viewers_share_one_pipeline_beside_a_silent_session(webrtc_server):
    api = webrtc_server()
    # A session that never sends its offer: it must not hold the others back.
    silent = api.post("/api/webrtc/session").json()["session_id"]
    built = sum("Creating shared video pipeline:" in line for line in api.server.lines)
    views = api.chromium("viewers:4")["views"]
    assert len(views) == 4
    for v in views:
        # About 2 s at 30 fps each, the silent session notwithstanding.
        assert v["after"] - v["before"] >= 30, views
    assert sum("Creating shared video pipeline:" in line for line in api.server.lines) == built, \
        "the viewers built a pipeline of their own"
    assert silent in api.get("/api/webrtc/status").body


def test_encoder_self_check_runs_one_at_a_time(webrtc_server):
    import threading
    import urllib.request
    api = webrtc_server()
    first = {}

    def run():
        req = urllib.request.Request(f"{api.base}/api/video/encoder/self-check",
                                     headers={"Cookie": f"tessery_session={api.sid}"})
        with urllib.request.urlopen(req, timeout=150) as r:
            first["answer"] = json.loads(r.read())

    worker = threading.Thread(target=run)
    worker.start()
    api.server.wait_for("Running encoder self-check")
    second = api.get("/api/video/encoder/self-check").json()
    worker.join(150)
    answer = first["answer"]
    assert second == {"success": False,
                      "message": "Service unavailable: Encoder self-check already running"}, second
    assert list(answer) == ["current_hardware_encoder", "codecs", "rows"]
    assert [c["id"] for c in answer["codecs"]] == ["h264", "h265", "vp8", "vp9"]
    assert [(r["resolution_id"], r["resolution_label"]) for r in answer["rows"]] == [
        ("720p", "720p"), ("1080p", "1080p"), ("2k", "2K"), ("4k", "4K")]
    for row in answer["rows"]:
        assert [c["codec_id"] for c in row["cells"]] == ["h264", "h265", "vp8", "vp9"]
    # This machine has the software encoders: the 720p tests pass.
    assert all(c["ok"] and c["elapsed_ms"] is not None for c in answer["rows"][0]["cells"]), answer
    assert "Software" not in answer["current_hardware_encoder"]


def test_bitrate_preset_is_stored_and_reaches_the_running_encoder(webrtc_server):
    api = webrtc_server()
    for body, message in [({"bitrate_preset": {"type": "Custom", "value": 2500}}, "Bitrate set to Custom (2500 kbps)"),
                          ({"bitrate_preset": {"type": "Speed"}}, "Bitrate set to Speed (1 Mbps)")]:
        assert api.post("/api/stream/bitrate", body).json() == {"success": True, "message": message}
    assert api.get("/api/config/stream").json()["bitrate_preset"] == {"type": "Speed"}
    for body in [{}, {"bitrate_preset": {"type": "Turbo"}}, {"bitrate_preset": {"type": "Custom"}}]:
        assert api.post("/api/stream/bitrate", body).status == 422, body
    # With a pipeline running, the change reaches its encoder.
    api.post("/api/webrtc/session")
    assert api.post("/api/stream/bitrate", {"bitrate_preset": {"type": "Quality"}}).json()["success"] is True
    api.server.wait_for("Bitrate updated to Quality (8 Mbps)")


def test_stream_stop_in_webrtc_mode_ends_the_sessions(webrtc_server):
    api = webrtc_server()
    assert "session_id" in api.post("/api/webrtc/session").json()
    assert api.get("/api/webrtc/status").json()["session_count"] == 1
    assert api.post("/api/stream/stop").json() == {"success": True, "message": "Streaming stopped"}
    assert api.get("/api/webrtc/status").json() == {"session_count": 0, "sessions": []}


def test_setup_starts_the_chosen_services_without_a_restart(start_server, tmp_path):
    env, nodes = appliance_env(tmp_path)
    try:
        bin_dir = Path(env["TESSERY_PLATFORM_ROOT"]) / "usr" / "bin"
        bin_dir.mkdir(parents=True, exist_ok=True)
        os.symlink(Path(__file__).resolve().parent.parent / "fakes" / "ttyd_stand_in.py", bin_dir / "ttyd")
        data = tmp_path / "data"
        first = start_server(env=env, data_dir=data)
        first.wait_for("Server will listen")
        assert first.stop() == 0, first.log()
        # What the image leaves to the wizard: the capture, where RustDesk registers (nothing
        # answers there) and an RTSP server on loopback.
        seed(data, video={"device": "/dev/video0", "format": "MJPEG", "width": 1280, "height": 720, "fps": 30},
             stream={"mode": "webrtc"},
             rtsp={"enabled": True, "bind": "127.0.0.1", "port": free_port()},
             rustdesk={"rendezvous_server": "127.0.0.1:9", "device_id": "123456789",
                       "device_password": "pass1234"})
        server = start_server(env=env, data_dir=data)
        wait_ready(server)
        done = curl(port_of(server), "POST", "/api/setup/init",
                    body={"username": "admin", "password": "secret", "hid_backend": "otg",
                          "hid_otg_udc": UDC, "msd_enabled": False, "ttyd_enabled": True,
                          "rustdesk_enabled": True, "audio_device": "hw:1,0"})
        assert done.json()["success"] is True, done.body
        for line in ("ttyd started during setup", "RustDesk started during setup",
                     "RTSP started during setup", "Audio started during setup: device=hw:1,0"):
            server.wait_for(line)
        api = Viewer(server, nodes)
        assert api.get("/api/extensions/ttyd").json()["status"]["state"] == "running"
        assert api.get("/api/config/rustdesk/status").json()["service_status"] != "stopped"
        assert api.get("/api/config/rtsp/status").json()["service_status"] == "running"
        report = api.chromium("H264+audio")
        assert report["first"], report
        after = report["audio"]["after"]
        assert after and after["mimeType"] == "audio/opus", report
    finally:
        for n in nodes:
            n.close()
