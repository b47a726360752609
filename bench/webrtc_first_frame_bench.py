#!/usr/bin/python3
"""WebRTC time from offer to the first decoded frame in headless Chromium, on loopback with no ICE
server, against the real binary on the LD_PRELOAD fake camera (1280x720 MJPEG, H.264 sessions).

The first session of the run is the cold one (a fresh browser and encoder); the median of the next
20, each a new peer connection in the same browser, is the warm figure. The answer time (offer
posted to SDP answer back) is shown beside it, as that is the part the server owns. Two forms in
the same run: the browser trickling its candidates after the offer (as the console does), and the
browser gathering them all before it sends the offer.

Usage: webrtc_first_frame_bench.py <tessery binary> <fake camera library> [rounds]
"""
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import urllib.request

from server_wait import wait_http

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, sid=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json",
                                          **({"Cookie": f"tessery_session={sid}"} if sid else {})})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.headers, json.loads(r.read() or b"{}")


def start(binary, env, data, port):
    proc = subprocess.Popen([binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"http://127.0.0.1:{port}/api/health", proc)
    return proc


def start_webrtc(binary, env, data, port, video_format, width, height):
    """A set-up server on the fake camera, started again in WebRTC mode at width x height."""
    proc = start(binary, env, data, port)
    call(port, "POST", "/api/setup/init", {"username": "admin", "password": "secret", "msd_enabled": False,
                                            "video_device": "/dev/video0", "video_format": video_format})
    proc.terminate()
    proc.wait()
    stored_config(data, video={"width": width, "height": height, "fps": 30}, stream={"mode": "webrtc"})
    return start(binary, env, data, port)


def start_on_fake_camera(binary, lib, work, width, height):
    """A set-up server in WebRTC mode on the fake camera (MJPEG, width x height at 30 fps), its
    files under `work`: (process, port)."""
    env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
               FAKE_CAMERA_FORMAT="MJPG", FAKE_CAMERA_SIZE=f"{width}x{height}", FAKE_CAMERA_FPS="30",
               ASAN_OPTIONS="verify_asan_link_order=0")
    port = free_port()
    return start_webrtc(binary, env, os.path.join(work, "data"), port, "MJPEG", width, height), port


def stored_config(data, **sections):
    """Changes sections of the configuration a stopped server left behind."""
    with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
        value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
        for name, changes in sections.items():
            value[name].update(changes)
        db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 21
    with tempfile.TemporaryDirectory() as work:
        proc, port = start_on_fake_camera(binary, lib, work, 1280, 720)
        try:
            headers, _ = call(port, "POST", "/api/auth/login", {"username": "admin", "password": "secret"})
            sid = headers["Set-Cookie"].split("tessery_session=")[1].split(";")[0]
            runs = {}
            # The console's form first, so that its first session is the run's cold one.
            for form in ("trickle", "gather"):
                done = subprocess.run(["node", os.path.join(WEB, "e2e", "webrtc.mjs"), f"http://127.0.0.1:{port}",
                                       sid, f"bench:{rounds}:{form}", ""], capture_output=True, text=True,
                                      timeout=600)
                if done.returncode != 0:
                    raise SystemExit(done.stderr)
                runs[form] = json.loads(done.stdout.strip().splitlines()[-1])["times"]
        finally:
            proc.terminate()
            proc.wait()
    cold = runs["trickle"][0]
    print(f"cold (first session after start-up): answer {cold['answer']:.0f} ms, "
          f"first frame {cold['first'] or float('nan'):.0f} ms")
    medians = {}
    for form, times in runs.items():
        warm = times[1:]
        firsts = [t["first"] for t in warm if t["first"] is not None]
        answers = [t["answer"] for t in warm]
        medians[form] = statistics.median(firsts)
        print(f"{form}: warm ({len(firsts)} of {len(warm)} decoded) first frame median {medians[form]:.0f} ms "
              f"(min {min(firsts):.0f}, max {max(firsts):.0f}); answer median {statistics.median(answers):.0f} ms")
    print(f"trickle / gather: {medians['trickle'] / medians['gather']:.2f}")
    print("probe baseline on this machine: 417 ms median; goal <= 300 ms")


if __name__ == "__main__":
    main()
