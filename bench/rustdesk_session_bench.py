#!/usr/bin/python3
"""RustDesk peers beside a WebRTC session on one shared stream, on the real binary with the
LD_PRELOAD fake camera (1280x720 MJPEG at 30 fps, H.264), a fake rendezvous server and our test
peer on loopback.

Reports the time from a picture's capture to its video message written to the peer's stream
(median and p95, as the server measures it per 100 frames), and the server's CPU time per second:
idle, with one WebRTC viewer (Chromium; capture and encode start for it), and the cost of one
RustDesk peer on the same stream with 1 and with 4 peers added: the difference to the viewer
alone right before, divided by the peers, median of 3 rounds. The figures are of the binary given: a sanitizer build inflates all
of them alike.

Usage: rustdesk_session_bench.py <tessery binary> <fake camera library> [seconds per phase]
"""
import json
import os
import re
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_wait import wait_http
from webrtc_first_frame_bench import call, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from rustdesk_peer import Client, FakeRendezvous, Reader, load_modules, udp_and_tcp_port  # noqa: E402

ROUNDS = 3
LATENCY = re.compile(r"Video latency for connection \d+: capture to written median (\d+) us, p95 (\d+) us")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_second(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


class Peer:
    """A logged-in test peer that reads every frame it is sent."""

    def __init__(self, pb, rendezvous, port, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.client = Client(pb, self.sock)
        challenge = self.client.key_exchange(rendezvous.signing_pk, "123456789")
        self.client.login(challenge, password)
        self.reader = Reader(self.client)
        self.reader.expect(lambda m: m if m.WhichOneof("union") == "login_response" else None)

    def frames(self):
        n = 0
        while not self.reader.messages.empty():
            if self.reader.messages.get().WhichOneof("union") == "video_frame":
                n += 1
        return n

    def close(self):
        self.sock.close()


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    with tempfile.TemporaryDirectory() as work:
        rendezvous_pb, pb = load_modules(work)
        rendezvous = FakeRendezvous(rendezvous_pb, udp_and_tcp_port())
        env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                   FAKE_CAMERA_FORMAT="MJPG", FAKE_CAMERA_SIZE="1280x720", FAKE_CAMERA_FPS="30",
                   ASAN_OPTIONS="verify_asan_link_order=0",
                   SPDLOG_LEVEL="info,tessery::rustdesk::connection=debug")
        data = os.path.join(work, "data")
        port = free_port()
        args = [binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port)]
        proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_http(f"http://127.0.0.1:{port}/api/health", proc)
        call(port, "POST", "/api/setup/init", {"username": "admin", "password": "secret", "msd_enabled": False,
                                                "video_device": "/dev/video0", "video_format": "MJPEG"})
        proc.terminate()
        proc.wait()
        with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
            value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
            value["video"].update(width=1280, height=720, fps=30)
            value["stream"].update(mode="webrtc")
            value["rustdesk"].update(enabled=True, rendezvous_server=f"127.0.0.1:{rendezvous.port}",
                                     device_id="123456789", device_password="bench1234")
            db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))
        log = open(os.path.join(work, "server.log"), "w+")
        proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)
        peers, viewer = [], None
        try:
            wait_http(f"http://127.0.0.1:{port}/api/health", proc)
            if not rendezvous.registered.wait(60):
                raise SystemExit("the server did not register")
            listen = None
            while listen is None:
                log.seek(0)
                found = re.findall(r"RustDesk TCP listener started on 0\.0\.0\.0:(\d+)", log.read())
                listen = int(found[0]) if found else time.sleep(0.1)
            headers, _ = call(port, "POST", "/api/auth/login", {"username": "admin", "password": "secret"})
            sid = headers["Set-Cookie"].split("tessery_session=")[1].split(";")[0]

            idle = cpu_per_second(proc.pid, seconds)
            viewer = subprocess.Popen(["node", os.path.join(WEB, "e2e", "webrtc.mjs"), f"http://127.0.0.1:{port}",
                                       sid, f"viewers:1:{int(seconds * 14 + 60)}", ""],
                                      stdout=subprocess.PIPE, text=True, cwd=WEB)
            if "ready" not in viewer.stdout.readline():
                raise SystemExit("the WebRTC viewer decoded nothing")
            time.sleep(2)
            # The viewer's own load drifts: each figure is the median of rounds that measure the
            # viewer alone right before the same viewer with the peers added.
            webrtc_alone, figures, frames = [], {}, []
            for count in (1, 4):
                deltas = []
                for _ in range(ROUNDS):
                    alone = cpu_per_second(proc.pid, seconds)
                    webrtc_alone.append(alone)
                    peers = [Peer(pb, rendezvous, listen, "bench1234") for _ in range(count)]
                    time.sleep(1)
                    deltas.append((cpu_per_second(proc.pid, seconds) - alone) / count)
                    frames += [p.frames() for p in peers]
                    for p in peers:
                        p.close()
                    peers = []
                    time.sleep(1)
                figures[count] = deltas
            webrtc_only = statistics.median(webrtc_alone)
        finally:
            for p in peers:
                p.close()
            if viewer:
                viewer.kill()
            proc.terminate()
            proc.wait()
            rendezvous.close()
        log.seek(0)
        samples = [(int(a), int(b)) for a, b in LATENCY.findall(log.read())]
    if not samples:
        raise SystemExit("no latency figures in the server log")
    print(f"capture -> video message written: median {statistics.median(s[0] for s in samples) / 1000:.1f} ms, "
          f"p95 {statistics.median(s[1] for s in samples) / 1000:.1f} ms ({len(samples) * 100} frames)")
    print(f"server CPU idle: {idle * 100:.1f} % of a core; with the WebRTC viewer: {webrtc_only * 100:.1f} %")
    for count, deltas in figures.items():
        print(f"{count} RustDesk peer(s) added: {statistics.median(deltas) * 100:.2f} % of a core per peer "
              f"(rounds: {', '.join(f'{d * 100:.2f}' for d in deltas)})")
    print(f"frames received per peer and round: min {min(frames)}, max {max(frames)}")


if __name__ == "__main__":
    main()
