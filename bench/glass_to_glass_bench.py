#!/usr/bin/python3
"""Glass-to-glass latency at 1080p30, WebRTC H.264 against MJPEG in the same run: the LD_PRELOAD
fake camera (YUYV) stamps each picture with its capture time as a row of black and white blocks
(FAKE_CAMERA_STAMP; in MJPEG mode the camera sends JPEG, encoded after the stamp as a real
camera does); headless Chromium reads the stamp back from what it shows (WebRTC:
requestVideoFrameCallback's presentation time; MJPEG: an <img> read at every animation frame) and
subtracts. Loopback only, no ICE server, the real binary.

Usage: glass_to_glass_bench.py <tessery binary> <fake camera library> [seconds per mode]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from webrtc_first_frame_bench import WEB, call, free_port, start_webrtc

FRAME_MS = 1000 / 30


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                   FAKE_CAMERA_FORMAT="YUYV", FAKE_CAMERA_SIZE="1920x1080", FAKE_CAMERA_FPS="30",
                   FAKE_CAMERA_STAMP="1", ASAN_OPTIONS="verify_asan_link_order=0")
        data = os.path.join(work, "data")
        port = free_port()
        proc = start_webrtc(binary, env, data, port, "YUYV", 1920, 1080)
        results = {}
        try:
            headers, _ = call(port, "POST", "/api/auth/login", {"username": "admin", "password": "secret"})
            sid = headers["Set-Cookie"].split("tessery_session=")[1].split(";")[0]
            for kind in ("webrtc", "mjpeg"):
                if kind == "mjpeg":
                    call(port, "POST", "/api/stream/mode", {"mode": "mjpeg"}, sid)
                    for _ in range(100):
                        if call(port, "GET", "/api/stream/mode", None, sid)[1].get("switching") is False:
                            break
                        time.sleep(0.1)
                done = subprocess.run(["node", os.path.join(WEB, "e2e", "webrtc.mjs"), f"http://127.0.0.1:{port}",
                                       sid, f"g2g:{kind}:{seconds}", ""], capture_output=True, text=True,
                                      timeout=seconds + 120)
                if done.returncode != 0:
                    raise SystemExit(done.stderr)
                results[kind] = json.loads(done.stdout.strip().splitlines()[-1])["samples"]
        finally:
            proc.terminate()
            proc.wait()
    p50 = {}
    for kind, samples in results.items():
        # A stamp misread by compression would show as an absurd figure: counted, not used.
        good = [s for s in samples if 0 <= s < 2000]
        if not good:
            raise SystemExit(f"{kind}: no stamp read back ({len(samples)} frames)")
        p50[kind] = statistics.median(good)
        print(f"{kind}: {len(good)} frames ({len(samples) - len(good)} unreadable), p50 {p50[kind]:.0f} ms, "
              f"p99 {percentile(good, 99):.0f} ms, min {min(good):.0f} ms")
    print(f"MJPEG - WebRTC p50: {p50['mjpeg'] - p50['webrtc']:.0f} ms (one frame is {FRAME_MS:.0f} ms); "
          "goal: WebRTC p50 <= 60 ms, MJPEG <= WebRTC + one frame")


if __name__ == "__main__":
    main()
