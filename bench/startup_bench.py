#!/usr/bin/python3
"""Time from exec to the first HTTP 200 on /api/health with no devices, and from SIGTERM to exit.

Usage: startup_bench.py <tessery binary> [runs]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(binary):
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        start = time.monotonic()
        proc = subprocess.Popen([binary, "--data-dir", data, "--address", "127.0.0.1",
                                 "--http-port", str(port), "--log-level", "error"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}/api/health"
        while True:
            try:
                with urllib.request.urlopen(url, timeout=1) as r:
                    if r.status == 200:
                        break
            except OSError:
                time.sleep(0.001)
            if time.monotonic() - start > 30:
                proc.kill()
                raise SystemExit("server did not answer within 30 s")
        ready = time.monotonic() - start
        stop = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        # A blocking waitpid: Popen.wait with a time-out polls with doubling sleeps, which
        # rounds the exit time up to 3.5, 7.5, 15.5 or 31.5 ms.
        watchdog = threading.Timer(30, proc.kill)
        watchdog.start()
        os.waitpid(proc.pid, 0)
        stopped = time.monotonic() - stop
        watchdog.cancel()
        proc.returncode = 0  # reaped above
        return ready, stopped


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = [one_run(binary) for _ in range(runs)]
    ready = [r for r, _ in results]
    stop = [s for _, s in results]
    print(f"exec -> first 200 on /api/health: median {statistics.median(ready) * 1000:.1f} ms, "
          f"max {max(ready) * 1000:.1f} ms ({runs} runs, fresh data directory each)")
    print(f"SIGTERM -> exit: median {statistics.median(stop) * 1000:.1f} ms, "
          f"max {max(stop) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
