#!/usr/bin/python3
"""The built-in web UI in Debian's Chromium: the login page's transfer size (as sent, and
gzip-compressed) and the time from navigation to the first decoded MJPEG frame on the console,
against a bare page holding one <img> on the same stream, in the same run.

Usage: web_ui_bench.py <tessery binary> <fake camera library> [runs]
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

WEB = pathlib.Path(__file__).resolve().parents[1] / "web"
GOAL_GZIP_BYTES = 250 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        return json.loads(r.read())


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    runs = sys.argv[3] if len(sys.argv) > 3 else "7"
    if not (shutil.which("chromium") and (WEB / "node_modules" / "playwright-core").is_dir()):
        print("skipped: chromium or web/node_modules missing")
        return
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                   FAKE_CAMERA_FORMAT="MJPG", FAKE_CAMERA_SIZE="1280x720", FAKE_CAMERA_FPS="30")
        env.pop("ONDREL_FRONTEND_DIR", None)
        server = subprocess.Popen([binary, "--data-dir", os.path.join(work, "data"), "--address",
                                   "127.0.0.1", "--http-port", str(port)], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            call(port, "POST", "/api/setup/init",
                 {"username": "admin", "password": "secret", "video_device": "/dev/video0",
                  "video_format": "MJPEG", "video_width": 1280, "video_height": 720,
                  "hid_backend": "none", "msd_enabled": False})
            done = subprocess.run(["node", str(WEB / "e2e" / "bench.mjs"), f"http://127.0.0.1:{port}", runs],
                                  capture_output=True, text=True, timeout=300, cwd=WEB)
            if done.returncode != 0:
                sys.exit(done.stderr)
            figures = json.loads(done.stdout.strip().splitlines()[-1])
        finally:
            server.terminate()
            server.wait(20)
    page = figures["initial_page"]
    frame = figures["mjpeg_first_frame_ms"]
    print(f"initial page: {page['files']} files, {page['bytes'] / 1024:.1f} KiB as sent, "
          f"{page['gzip_bytes'] / 1024:.1f} KiB gzip-compressed (goal {GOAL_GZIP_BYTES // 1024} KiB)")
    print(f"navigation to first MJPEG frame, median of {runs}: console {frame['ui']:.0f} ms, "
          f"bare <img> page {frame['bare_img']:.0f} ms, ratio {frame['ratio']:.2f}")
    print("WebRTC: not measured (no WebRTC view in this build)")


if __name__ == "__main__":
    main()
