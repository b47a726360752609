#!/usr/bin/python3
"""The server's CPU per WebRTC viewer: 1, 2, 4 and 8 Chromium peer connections on one shared
H.264 pipeline (1080p30 from the LD_PRELOAD fake camera, MJPEG capture), loopback, no ICE server.
The server process's user+system time is read from /proc over a window in which every viewer
decodes; the first viewer carries the capture, decode and encode, each further one only its own
packetisation, SRTP and sending. The figure to compare is the cost of an added session against
the cost of the first.

Usage: webrtc_viewers_bench.py <tessery binary> <fake camera library> [window seconds]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from webrtc_first_frame_bench import WEB, call, start_on_fake_camera

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    window = float(sys.argv[3]) if len(sys.argv) > 3 else 6
    with tempfile.TemporaryDirectory() as work:
        proc, port = start_on_fake_camera(binary, lib, work, 1920, 1080)
        usage = {}
        try:
            headers, _ = call(port, "POST", "/api/auth/login", {"username": "admin", "password": "secret"})
            sid = headers["Set-Cookie"].split("tessery_session=")[1].split(";")[0]
            for viewers in (1, 2, 4, 8):
                node = subprocess.Popen(["node", os.path.join(WEB, "e2e", "webrtc.mjs"), f"http://127.0.0.1:{port}",
                                         sid, f"hold:{viewers}:{window + 2}", ""], stdout=subprocess.PIPE, text=True)
                if node.stdout.readline().strip() != "ready":
                    raise SystemExit(f"{viewers} viewers did not start")
                time.sleep(1)  # past the key frames of the start
                cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
                time.sleep(window)
                cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
                report = json.loads(node.stdout.read().strip().splitlines()[-1])
                node.wait()
                usage[viewers] = 100 * (cpu1 - cpu0) / (t1 - t0)
                print(f"{viewers} viewer(s): server CPU {usage[viewers]:.1f} % of one core; "
                      f"frames decoded per viewer {report['frames']}")
                time.sleep(1)
        finally:
            proc.terminate()
            proc.wait()
    first = usage[1]
    for viewers in (2, 4, 8):
        added = (usage[viewers] - first) / (viewers - 1)
        print(f"{viewers} viewers: {added:.1f} % per added session ({added / first:.2f} of the first viewer's cost)")


if __name__ == "__main__":
    main()
