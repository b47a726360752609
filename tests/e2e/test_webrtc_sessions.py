"""WebRTC sessions on the real binary under strain: offers racing each other and closes for one
client, what a closed session gives back, what a session sends beside ICE on loopback, and what
the log keeps of oversized input. Offers come from GStreamer's webrtcbin (python3-gi)."""
import json
import os
import select
import socket
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from api_client import curl, session_of
from test_webrtc import webrtc_server  # noqa: F401  (fixture)

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import Gst, GstWebRTC  # noqa: E402

SSDP_PORT = 1900
SSDP_GROUP = socket.inet_aton("239.255.255.250")


def browser_offer(codec="H264"):
    """An offer as a browser makes it: one recvonly video section and a data channel."""
    Gst.init(None)
    pipeline = Gst.Pipeline.new()
    webrtc = Gst.ElementFactory.make("webrtcbin")
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipeline.add(webrtc)
    pipeline.set_state(Gst.State.PLAYING)
    caps = Gst.Caps.from_string(f"application/x-rtp,media=video,encoding-name={codec},payload=102,"
                                "clock-rate=90000,packetization-mode=(string)1,"
                                "profile-level-id=(string)42e01f")
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
    webrtc.emit("create-data-channel", "hid", None)
    promise = Gst.Promise.new()
    webrtc.emit("create-offer", None, promise)
    promise.wait()
    reply = promise.get_reply()  # each step held: the bindings free temporaries early
    description = reply.get_value("offer")
    text = description.sdp.as_text()
    pipeline.set_state(Gst.State.NULL)
    return text


@pytest.fixture(scope="module")
def offer():
    return browser_offer()


def sockets_of(pid):
    """The socket inodes the process holds."""
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            out.add(link[8:-1])
    return out


def udp_ports(pid):
    """Local ports of the process's UDP sockets, one entry per socket."""
    mine = sockets_of(pid)
    ports = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in mine:
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def udp_addresses(pid):
    """(IPv4 address, port) of the process's IPv4 UDP sockets."""
    mine = sockets_of(pid)
    out = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in mine:
                address, port = fields[1].split(":")
                out.append((socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16)))
    return out


def holdings(pid):
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task")),
            "udp": len(udp_ports(pid))}


class Capture:
    """Every frame on this machine's interfaces while it runs (a packet socket, as tcpdump
    would take them), and the UDP ports a watched process holds meanwhile, so that datagrams
    of other programs on a shared machine are told apart; needs CAP_NET_RAW."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.settimeout(0.05)
        self.frames = []
        self.pid = None
        self.ports = set()
        self.stopping = False
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            if self.pid:
                try:
                    self.ports.update(udp_ports(self.pid))
                except OSError:
                    pass
            try:
                self.frames.append(self.sock.recvfrom(65535))
            except socket.timeout:
                continue

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()

    def ssdp(self):
        """The watched process's UDP datagrams to the SSDP group or port, on any interface."""
        found = []
        for data, address in self.frames:
            # Loopback frames too come with a 14-byte Ethernet header on a packet socket.
            if data[12:14] != b"\x08\x00":
                continue
            ip = data[14:]
            if len(ip) < 28 or ip[9] != 17:
                continue
            header = (ip[0] & 0x0f) * 4
            source, port = struct.unpack("!HH", ip[header:header + 4])
            if (ip[16:20] == SSDP_GROUP or port == SSDP_PORT) and source in self.ports:
                found.append((address[0], source, port))
        return found


def post_json(api, path, body):
    return api.post(path, body).json()


def test_racing_offers_closes_and_codec_switches_on_one_client(webrtc_server, offer):
    api = webrtc_server()
    stop = threading.Event()

    def switch_codecs():
        modes = ["h264", "vp8"]
        i = 0
        while not stop.is_set():
            api.post("/api/stream/mode", {"mode": modes[i % 2]})
            i += 1
            time.sleep(0.2)

    switcher = threading.Thread(target=switch_codecs)
    switcher.start()
    try:
        with ThreadPoolExecutor(max_workers=6) as pool:
            for _ in range(6):
                created = post_json(api, "/api/webrtc/session", {})
                if "session_id" not in created:
                    continue  # a switch in progress refuses new sessions for a moment
                client = created["session_id"]
                work = [pool.submit(post_json, api, "/api/webrtc/offer",
                                    {"sdp": offer, "client_id": client}) for _ in range(3)]
                work.append(pool.submit(post_json, api, "/api/webrtc/close", {"session_id": client}))
                for w in work:
                    answer = w.result(timeout=60)
                    assert set(answer) & {"sdp", "success"}, answer
                assert api.server.proc.poll() is None, api.server.log()
    finally:
        stop.set()
        switcher.join(30)
    assert api.server.proc.poll() is None, api.server.log()
    assert not [line for line in api.server.lines if "AddressSanitizer" in line]
    # Two offers answered in turn on one session: the second replaces the first's connection.
    api.post("/api/stream/mode", {"mode": "h264"})
    deadline = time.monotonic() + 20
    while udp_ports(api.server.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.2)  # the raced sessions' connections are still being torn down
    client = post_json(api, "/api/webrtc/session", {})["session_id"]
    held = []
    for _ in range(2):
        answer = post_json(api, "/api/webrtc/offer", {"sdp": offer, "client_id": client})
        assert answer["session_id"] == client and "m=video" in answer["sdp"], answer
        held.append(len(udp_ports(api.server.proc.pid)))
    assert held[0] > 0 and held[1] == held[0], held  # the first connection's sockets went back
    assert post_json(api, "/api/webrtc/close", {"session_id": client})["success"] is True


def wait_settled(api, baseline, slack, timeout=30):
    """The process's holdings once they have come back within `slack` of `baseline`."""
    pid = api.server.proc.pid
    deadline = time.monotonic() + timeout
    while True:
        now = holdings(pid)
        if all(now[k] <= baseline[k] + slack[k] for k in baseline) or time.monotonic() > deadline:
            return now
        time.sleep(0.5)


def test_closed_sessions_give_back_their_sockets_and_threads(webrtc_server, offer, tmp_path):
    api = webrtc_server()
    pid = api.server.proc.pid

    def offer_and_close():
        answer = post_json(api, "/api/webrtc/offer", {"sdp": offer})
        assert "session_id" in answer, answer
        assert post_json(api, "/api/webrtc/close", {"session_id": answer["session_id"]})["success"]
        return answer["session_id"]

    def viewer():
        done = subprocess.run(["/usr/bin/python3", str(Path(__file__).with_name("webrtcbin_viewer.py")),
                               api.base, api.sid, "H264", str(tmp_path / "seen.h264"), "1"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
        assert json.loads(done.stdout.strip().splitlines()[-1])["buffers"] > 0, done.stdout

    # The first session makes what the process keeps for all (the DTLS certificate, GStreamer's
    # registry and pools); the pipeline stops once the last session is gone.
    first = offer_and_close()
    # The video task sees the close at once, before any peer connected.
    api.server.wait_for(f"Session {first} closed before connecting", timeout=10)
    assert not [line for line in api.server.lines if f"stopped for session {first}" in line]
    viewer()
    time.sleep(3)
    baseline = holdings(pid)
    for _ in range(20):
        offer_and_close()
    for _ in range(3):
        viewer()
    slack = {"fds": 4, "threads": 4, "udp": 0}
    after = wait_settled(api, baseline, slack)
    assert all(after[k] <= baseline[k] + slack[k] for k in baseline), (baseline, after)
    assert api.get("/api/webrtc/status").json()["session_count"] == 0


def test_sessions_never_offered_are_bounded(webrtc_server):
    api = webrtc_server()
    made = [post_json(api, "/api/webrtc/session", {}) for _ in range(300)]
    refused = [m for m in made if "session_id" not in m]
    assert refused, "every unoffered session was kept"
    assert refused[0]["success"] is False and "sessions" in refused[0]["message"], refused[0]
    status = api.get("/api/webrtc/status").json()
    assert status["session_count"] == len(made) - len(refused)


def test_a_session_searches_no_upnp_gateway(webrtc_server, tmp_path):
    try:
        capture = Capture()
    except PermissionError:
        capture = None  # no CAP_NET_RAW: the socket check below still holds
    try:
        api = webrtc_server()
        if capture:
            capture.pid = api.server.proc.pid
        seen = tmp_path / "seen.h264"
        done = subprocess.run(["/usr/bin/python3", str(Path(__file__).with_name("webrtcbin_viewer.py")),
                               api.base, api.sid, "H264", str(seen), "3"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
        assert json.loads(done.stdout.strip().splitlines()[-1])["buffers"] > 0, done.stdout
        # A session that stays open while its ports are looked at.
        answer = post_json(api, "/api/webrtc/offer", {"sdp": browser_offer()})
        time.sleep(2)
        ports = udp_ports(api.server.proc.pid)
        assert ports, "the open session holds no UDP socket: nothing was checked"
        assert SSDP_PORT not in ports, ports
        post_json(api, "/api/webrtc/close", {"session_id": answer["session_id"]})
    finally:
        if capture:
            capture.stop()
    if capture:
        assert capture.frames, "the capture saw nothing, not even the viewer's packets"
        assert capture.ssdp() == [], capture.ssdp()


def post_large(api, path, body):
    """A POST whose body is too long for a command line: (status, body text)."""
    request = urllib.request.Request(f"{api.base}{path}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json",
                                                             "Cookie": f"tessery_session={api.sid}"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_oversized_ids_and_candidates_are_not_logged_whole(webrtc_server, offer):
    api = webrtc_server()
    huge = "x" * (1 << 20)
    for path, body in [("/api/webrtc/offer", {"sdp": offer, "client_id": huge}),
                       ("/api/webrtc/ice", {"session_id": huge, "candidate": {"candidate": "c"}}),
                       ("/api/webrtc/close", {"session_id": huge})]:
        status, text = post_large(api, path, body)
        assert status < 500 and len(text) < 4096, (path, status, len(text))
    client = post_json(api, "/api/webrtc/offer", {"sdp": offer})["session_id"]
    status, text = post_large(api, "/api/webrtc/ice", {"session_id": client, "candidate": {
        "candidate": "candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host " + huge, "sdpMLineIndex": 0}})
    assert json.loads(text)["success"] is False, text
    time.sleep(1)
    assert api.server.proc.poll() is None
    longest = max(len(line) for line in api.server.lines)
    assert longest < 4096, longest


VIEWER = Path(__file__).with_name("webrtcbin_viewer.py")


def session_states(api, sid=None):
    reply = curl(api.port, "GET", "/api/webrtc/status", cookie=sid or api.sid).json()
    return {s["session_id"]: s["state"] for s in reply["sessions"]}


def test_a_vanished_viewer_is_dropped_and_sent_nothing_more(webrtc_server, tmp_path):
    api = webrtc_server()
    seen = tmp_path / "seen.h264"
    viewer = subprocess.Popen(["/usr/bin/python3", str(VIEWER), api.base, api.sid, "H264", str(seen), "120"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not ("connected" in session_states(api).values() and seen.exists() and seen.stat().st_size > 0):
            assert viewer.poll() is None and time.monotonic() < deadline, api.server.log()
            time.sleep(0.2)
        [session] = session_states(api)
        ports = udp_addresses(viewer.pid)
        assert ports, "the viewer holds no UDP socket"
        # Killed: no close, no BYE, no ICMP either once its ports are taken over below, as when its
        # network is cut.
        viewer.kill()
        viewer.wait()
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
    killed = time.monotonic()
    takers = []
    for address in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(address)
        s.setblocking(False)
        takers.append(s)
    arrivals, gone = [], None
    try:
        while time.monotonic() - killed < 50:
            readable, _, _ = select.select(takers, [], [], 0.2)
            for s in readable:
                while True:
                    try:
                        s.recv(65535)
                    except BlockingIOError:
                        break
                    arrivals.append(time.monotonic() - killed)
            if gone is None and session not in session_states(api):
                gone = time.monotonic() - killed
            if gone is not None and time.monotonic() - killed > gone + 3:
                break
    finally:
        for s in takers:
            s.close()
    early = [t for t in arrivals if t < 10]
    print(f"vanished viewer: session gone after {gone:.1f} s; {len(early) / 10:.0f} datagrams/s to it "
          f"meanwhile; last one {arrivals[-1] if arrivals else 0:.1f} s after the kill")
    assert early, "nothing was sent to the vanished viewer: the check saw nothing"
    assert gone is not None and gone <= 40, (gone, api.server.log())
    assert arrivals[-1] <= gone + 1, (arrivals[-1], gone)
    api.server.wait_for(f"Closing session {session}: no RTCP report from the viewer for more than 30000 ms")


def test_a_session_ends_with_the_login_that_made_it(webrtc_server, offer):
    api = webrtc_server()

    def login():
        return session_of(curl(api.port, "POST", "/api/auth/login",
                               body={"username": "admin", "password": "secret"}))

    def logout_then_login(sid):
        assert curl(api.port, "POST", "/api/auth/logout", cookie=sid).json()["success"] is True
        return login()

    # How the login ends; each returns the login that looks afterwards. Under the single-session
    # policy a login elsewhere ends the earlier one (whose requests then get 401).
    endings = {"login elsewhere": lambda sid: login(), "logout": logout_then_login}
    sid = api.sid
    for how, end in endings.items():
        made = curl(api.port, "POST", "/api/webrtc/offer", body={"sdp": offer}, cookie=sid).json()
        assert made["session_id"] in session_states(api, sid), (how, made)
        started = time.monotonic()
        sid = end(sid)
        while made["session_id"] in session_states(api, sid):
            assert time.monotonic() - started < 5, how
            time.sleep(0.1)
        print(f"{how}: session gone after {time.monotonic() - started:.2f} s")
        api.server.wait_for(f"Closing session {made['session_id']}: its login ended")


def stalling_viewer(api, out, stall):
    """The webrtcbin viewer with its datagrams cut while the file `stall` exists (the preload on
    its side too)."""
    from test_camera_cycles import Watcher
    return Watcher(api, out, {**os.environ, "LD_PRELOAD": os.environ["UDP_LOSS_LIB"], "UDP_STALL": str(stall)})


def test_a_network_stall_that_recovers_keeps_the_session_and_a_longer_one_ends_it(webrtc_server, tmp_path):
    # Both ends cut every datagram while the file exists: a network that stalls and comes back.
    stall = tmp_path / "stall"
    api = webrtc_server(extra_env={"LD_PRELOAD": f"{os.environ['FAKE_CAMERA_LIB']}:{os.environ['UDP_LOSS_LIB']}",
                                   "UDP_STALL": str(stall)})
    viewer = stalling_viewer(api, tmp_path / "seen.h264", stall)

    def wait_video(than, timeout=30):
        deadline = time.monotonic() + timeout
        while (n := viewer.buffers()) <= than:
            assert viewer.proc.poll() is None and time.monotonic() < deadline, api.server.log()
            time.sleep(0.2)
        return n

    def after_report(timeout=30):
        """Returns as the viewer sends its next RTCP report: the server counts its silence from
        the last one it heard."""
        deadline = time.monotonic() + timeout
        sent = viewer.counts()["reports"]
        while viewer.counts()["reports"] == sent:
            assert viewer.proc.poll() is None and time.monotonic() < deadline, api.server.log()
            time.sleep(0.02)

    try:
        seen = wait_video(0)
        [session] = session_states(api)
        assert session_states(api)[session] == "connected"
        # The server learns the viewer's rhythm (its longest gap between two reports) first.
        for _ in range(3):
            after_report()
        # 25 s without a datagram either way, then the network is back: the viewer plays again
        # and keeps its session past the 30 s its silence would have reached.
        stall.touch()
        time.sleep(25)
        seen = viewer.buffers()
        stall.unlink()
        back = time.monotonic()
        seen = wait_video(seen)
        print(f"video again {time.monotonic() - back:.1f} s after the stall")
        while time.monotonic() - back < 15:
            assert session_states(api).get(session) == "connected", api.server.log()
            time.sleep(0.5)
        assert f"Closing session {session}" not in api.server.log()
        seen = wait_video(seen)
        # A silence that goes on is a viewer gone: closed once 30 s of it have passed since the
        # viewer's next report was due (it reports every few seconds).
        after_report()
        stall.touch()
        cut = time.monotonic()
        while session in session_states(api):
            assert time.monotonic() - cut < 45, api.server.log()
            time.sleep(0.5)
        gone = time.monotonic() - cut
        print(f"closed {gone:.1f} s into the second stall")
        assert gone >= 29, gone
        api.server.wait_for(f"Closing session {session}: no RTCP report from the viewer for more than 30000 ms")
    finally:
        if stall.exists():
            stall.unlink()
        viewer.close()
