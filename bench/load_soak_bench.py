#!/usr/bin/python3
"""Load and soak of the real binary on the LD_PRELOAD fake camera (1280x720 YUYV, 30 fps).

load: 32 MJPEG viewers and one event-socket client stay connected while wrk drives 64
connections for SECONDS each on GET /api/health (public) and then GET /api/auth/check with a
session cookie (authenticated). Reports wrk's errors, p99 latency and rate per route, the
viewers' frame rate and stream ends, the events the socket received, and the server's resident
memory over the first and last 10 s of the whole window.

soak: for SECONDS, 32 viewer slots whose viewers each watch 1-8 s, leave and are replaced, and
event-socket clients that come and go the same way. Reports viewers served, failures, and the
server's resident memory and open descriptors over the first and last minute.

Usage: load_soak_bench.py <tessery binary> <fake camera library> load|soak [SECONDS]
"""
import asyncio
import json
import os
import random
import re
import selectors
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websockets

from server_wait import post, wait_http

WIDTH, HEIGHT, FPS = 1280, 720, 30
VIEWERS = 32
CONNECTIONS = 64
# The server on the appliance's four cores; wrk and the clients elsewhere. BENCH_CPUS="" unpins.
CPUS = os.environ.get("BENCH_CPUS", "0-3" if (os.cpu_count() or 1) > 6 else "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Sampler(threading.Thread):
    """RSS and open descriptors of the server once a second."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.done = pid, [], threading.Event()

    def run(self):
        start = time.monotonic()
        while not self.done.wait(1.0):
            try:
                self.samples.append((time.monotonic() - start, rss_mb(self.pid), open_fds(self.pid)))
            except OSError:
                return

    def window(self, first, seconds):
        if not self.samples:
            return float("nan"), float("nan")
        end = self.samples[-1][0]
        picked = [s for s in self.samples
                  if (s[0] <= seconds if first else s[0] >= end - seconds)]
        return statistics.mean(s[1] for s in picked), statistics.mean(s[2] for s in picked)


class Viewer:
    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.head, self.marker, self.tail, self.parts, self.ended = b"", None, b"", 0, False

    def take(self, data):
        if self.marker is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return
            head, _, data = self.head.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"stream refused: {head.splitlines()[0]!r}")
            boundary = head.split(b"boundary=", 1)[1].split(b"\r\n", 1)[0].strip(b'"')
            self.marker = b"--" + boundary + b"\r\n"
        chunk = self.tail + data
        self.parts += chunk.count(self.marker)
        self.tail = chunk[-(len(self.marker) - 1):]


class Viewers(threading.Thread):
    """VIEWERS MJPEG clients on one selector. With `churn` each leaves after 1-8 s and a new one
    takes its slot."""

    def __init__(self, port, cookie, seconds, churn):
        super().__init__(daemon=True)
        self.port, self.cookie, self.seconds, self.churn = port, cookie, seconds, churn
        self.sel = selectors.DefaultSelector()
        self.served = self.ended = self.failures = self.frames = 0
        self.errors = []
        self.frames_per_viewer = []

    def open(self, now):
        try:
            v = Viewer(self.port, self.cookie)
        except OSError as e:
            self.failures += 1
            self.errors.append(str(e))
            return
        v.leave_at = now + random.uniform(1, 8) if self.churn else float("inf")
        v.started = now
        self.sel.register(v.sock, selectors.EVENT_READ, v)

    def close(self, v, now):
        self.sel.unregister(v.sock)
        v.sock.close()
        self.served += 1
        self.frames += v.parts
        if v.marker is None or v.parts == 0:
            self.failures += 1
            self.errors.append("a viewer got no frame")
        self.frames_per_viewer.append(v.parts / max(now - v.started, 1e-6))

    def run(self):
        buf = bytearray(1 << 20)
        now = time.monotonic()
        end = now + self.seconds
        for _ in range(VIEWERS):
            self.open(now)
        while (now := time.monotonic()) < end:
            for key, _ in self.sel.select(0.2):
                v = key.data
                try:
                    n = v.sock.recv_into(buf)
                    if n == 0:
                        raise RuntimeError("the stream ended")
                    v.take(bytes(buf[:n]))
                except BlockingIOError:
                    continue
                except (OSError, RuntimeError) as e:
                    self.ended += 1
                    self.errors.append(str(e))
                    self.close(v, now)
                    self.open(now)
            for key in list(self.sel.get_map().values()):
                if key.data.leave_at <= now:
                    self.close(key.data, now)
                    self.open(now)
        for key in list(self.sel.get_map().values()):
            self.close(key.data, now)


class Events(threading.Thread):
    """Event-socket clients subscribed to every topic; with `churn` each stays 1-8 s."""

    def __init__(self, port, cookie, seconds, churn, clients=1):
        super().__init__(daemon=True)
        self.port, self.cookie, self.seconds, self.churn, self.clients = port, cookie, seconds, churn, clients
        self.messages = self.sessions = self.failures = 0
        self.errors = []

    async def one(self, end):
        while time.monotonic() < end:
            stay = random.uniform(1, 8) if self.churn else end - time.monotonic()
            try:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/api/ws",
                                              extra_headers={"Cookie": self.cookie}) as ws:
                    await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["*"]}}))
                    leave = min(end, time.monotonic() + stay)
                    while (left := leave - time.monotonic()) > 0:
                        try:
                            await asyncio.wait_for(ws.recv(), timeout=left)
                            self.messages += 1
                        except asyncio.TimeoutError:
                            break
                self.sessions += 1
            except Exception as e:  # noqa: BLE001 - every failure is counted and shown
                self.failures += 1
                self.errors.append(repr(e))
                await asyncio.sleep(0.5)

    async def main(self):
        end = time.monotonic() + self.seconds
        await asyncio.gather(*(self.one(end) for _ in range(self.clients)))

    def run(self):
        asyncio.run(self.main())


def wrk(url, seconds, cookie=None):
    args = ["wrk", "-t", "4", "-c", str(CONNECTIONS), "-d", f"{seconds}s", "--latency"]
    if cookie:
        args += ["-H", f"Cookie: {cookie}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    p99 = re.search(r"99%\s+([0-9.]+)(us|ms|s)", out)
    p99_ms = float(p99.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[p99.group(2)]
    non2xx = int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", out)) else 0
    sock = sum(map(int, m.groups())) if (m := re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)) else 0
    return {"rate": rate, "p99_ms": p99_ms, "non2xx": non2xx, "socket_errors": sock}


def start_server(binary, lib, work):
    control = os.path.join(work, "camera-control")
    os.mkfifo(control)
    env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
               FAKE_CAMERA_CONTROL=control, FAKE_CAMERA_FORMAT="YUYV",
               FAKE_CAMERA_SIZE=f"{WIDTH}x{HEIGHT}", FAKE_CAMERA_FPS=str(FPS))
    data = os.path.join(work, "data")
    port = free_port()
    args = [binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port),
            "--log-level", "warn"]
    if CPUS:
        args = ["taskset", "-c", CPUS] + args
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"http://127.0.0.1:{port}/api/health", proc)
    post(port, "/api/setup/init", {"username": "admin", "password": "bench-password"})
    stop(proc)
    with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
        value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
        value["video"].update({"device": "/dev/video0", "format": "YUYV", "width": WIDTH,
                               "height": HEIGHT, "fps": FPS})
        db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"http://127.0.0.1:{port}/api/health", proc)
    login = post(port, "/api/auth/login", {"username": "admin", "password": "bench-password"})
    cookie = login.getheader("Set-Cookie").split(";")[0]
    return proc, port, cookie


def load(proc, port, cookie, seconds):
    sampler = Sampler(proc.pid)
    sampler.start()
    total = 2 * seconds + 4
    viewers = Viewers(port, cookie, total, churn=False)
    events = Events(port, cookie, total, churn=False)
    viewers.start()
    events.start()
    time.sleep(2)
    results = {}
    for name, path, c in (("public", "/api/health", None), ("authenticated", "/api/auth/check", cookie)):
        results[name] = wrk(f"http://127.0.0.1:{port}{path}", seconds, c)
    viewers.join()
    events.join()
    sampler.done.set()
    sampler.join()
    (rss0, fd0), (rss1, fd1) = sampler.window(True, 10), sampler.window(False, 10)
    print(f"load: {CONNECTIONS} wrk connections, {seconds} s per route, with {VIEWERS} MJPEG viewers "
          f"({WIDTH}x{HEIGHT} YUYV {FPS} fps) and one event socket connected throughout; "
          f"server on CPUs {CPUS or 'any'}")
    print(f"{'route':<14} {'req/s':>9} {'p99 ms':>8} {'non-2xx':>8} {'socket errors':>13}")
    for name, r in results.items():
        print(f"{name:<14} {r['rate']:>9.0f} {r['p99_ms']:>8.2f} {r['non2xx']:>8} {r['socket_errors']:>13}")
    fps = statistics.mean(viewers.frames_per_viewer) if viewers.frames_per_viewer else 0
    print(f"viewers: {viewers.served} served, {fps:.1f} fps each on average, "
          f"{viewers.ended} streams ended early, {viewers.failures} failures")
    print(f"event socket: {events.sessions} sessions, {events.messages} events received, "
          f"{events.failures} failures")
    print(f"RSS first 10 s {rss0:.1f} MB, last 10 s {rss1:.1f} MB; open descriptors {fd0:.0f} -> {fd1:.0f}")
    for e in (viewers.errors + events.errors)[:5]:
        print("  error:", e)
    errors = sum(r["non2xx"] + r["socket_errors"] for r in results.values())
    return errors + viewers.ended + viewers.failures + events.failures


def soak(proc, port, cookie, seconds):
    sampler = Sampler(proc.pid)
    sampler.start()
    viewers = Viewers(port, cookie, seconds, churn=True)
    events = Events(port, cookie, seconds, churn=True, clients=4)
    viewers.start()
    events.start()
    viewers.join()
    events.join()
    time.sleep(5)  # the server lets the last clients go
    sampler.done.set()
    sampler.join()
    (rss0, fd0), (rss1, fd1) = sampler.window(True, 60), sampler.window(False, 60)
    print(f"soak: {seconds / 60:.0f} min, {VIEWERS} MJPEG viewer slots (each viewer 1-8 s) and 4 "
          f"event-socket slots coming and going; server on CPUs {CPUS or 'any'}")
    print(f"viewers: {viewers.served} served, {viewers.frames} frames, {viewers.ended} ended early, "
          f"{viewers.failures} failures; event sockets: {events.sessions} sessions, "
          f"{events.messages} events, {events.failures} failures")
    print(f"RSS first minute {rss0:.1f} MB, last minute {rss1:.1f} MB; "
          f"open descriptors first minute {fd0:.1f}, last minute {fd1:.1f}")
    for e in (viewers.errors + events.errors)[:5]:
        print("  error:", e)
    return viewers.ended + viewers.failures + events.failures


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("load", "soak"):
        raise SystemExit(__doc__)
    binary, lib, mode = sys.argv[1:4]
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else (60 if mode == "load" else 1800)
    with tempfile.TemporaryDirectory() as work:
        proc, port, cookie = start_server(binary, lib, work)
        try:
            failures = (load if mode == "load" else soak)(proc, port, cookie, seconds)
        finally:
            stop(proc)
    if failures:
        raise SystemExit(f"{failures} failures")


if __name__ == "__main__":
    main()
