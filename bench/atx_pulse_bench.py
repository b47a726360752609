#!/usr/bin/python3
"""Pulse-length error of the ATX short press while the server streams MJPEG.

The power button is a GPIO line of the LD_PRELOAD GPIO shim, which logs the monotonic time of
every value the line takes; the fake camera feeds one 1080p MJPEG client the whole time. Each of
the presses asks for 500 ms: the error is the time between the shim's "1" and "0" minus 500 ms.
The figures are p50, p99 and the maximum over all presses, and the frames per second the client
got meanwhile.

Usage: atx_pulse_bench.py <tessery binary> <fake camera library> <gpio shim library> [presses]
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import mjpeg_stream_bench as msb

REQUESTED = 0.5


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    binary, camera_lib, shim_lib = sys.argv[1:4]
    presses = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    with tempfile.TemporaryDirectory() as work:
        camera = msb.Camera(work, "YUYV", camera_lib)
        shim_dir = os.path.join(work, "shim")
        os.mkdir(shim_dir)
        chip = os.path.join(work, "dev", "gpiochip0")
        env = dict(camera.env, LD_PRELOAD=f"{camera_lib}:{shim_lib}",
                   GPIO_SHIM_PREFIX=os.path.join(work, "dev", "gpiochip"), GPIO_SHIM_DIR=shim_dir)
        data = os.path.join(work, "data")
        port = msb.free_port()
        args = [binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port),
                "--log-level", "warn"]
        proc = subprocess.Popen(msb.pinned(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        msb.wait_http(f"http://127.0.0.1:{port}/api/health", proc)
        msb.post(port, "/api/setup/init", {"username": "admin", "password": "bench-password"})
        msb.stop(proc)
        with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
            value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
            value["video"].update({"device": "/dev/video0", "format": "YUYV", "width": msb.WIDTH,
                                   "height": msb.HEIGHT, "fps": msb.FPS})
            value["atx"].update({"enabled": True})
            value["atx"]["power"].update({"driver": "gpio", "device": chip, "pin": 3, "active_level": "high"})
            db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))
        proc = subprocess.Popen(msb.pinned(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            msb.wait_http(f"http://127.0.0.1:{port}/api/health", proc)
            login = msb.post(port, "/api/auth/login", {"username": "admin", "password": "bench-password"})
            cookie = login.getheader("Set-Cookie").split(";")[0]
            readers = msb.Readers(port, "/api/stream", 1, f"Cookie: {cookie}\r\n")
            done = threading.Event()
            streamed = {}

            def stream():
                start = time.monotonic()
                while not done.is_set():
                    readers.run(0.5)
                streamed["fps"] = readers.parts()[0] / (time.monotonic() - start)

            reader = threading.Thread(target=stream)
            reader.start()
            readers_ok = True
            for _ in range(presses):
                reply = msb.post(port, "/api/atx/power", {"action": "short"}, cookie)
                readers_ok &= reply.status == 200
            done.set()
            reader.join()
            readers.close()
        finally:
            msb.stop(proc)
        rows = [line.split() for line in open(os.path.join(shim_dir, "log"))]
        times = [(int(v), int(ns) / 1e9) for chip_name, line, v, ns in rows if line == "3"]
        errors = [(b[1] - a[1] - REQUESTED) * 1000 for a, b in zip(times, times[1:]) if a[0] == 1 and b[0] == 0]
    if len(errors) != presses or not readers_ok:
        raise SystemExit(f"expected {presses} presses, the shim saw {len(errors)}")
    print(f"presses {presses} (500 ms each) with one 1920x1080 MJPEG client at {streamed['fps']:.1f} fps")
    print(f"pulse error ms: p50 {percentile(errors, 50):.3f}  p99 {percentile(errors, 99):.3f}  "
          f"max {max(errors):.3f}  min {min(errors):.3f}")


if __name__ == "__main__":
    main()
