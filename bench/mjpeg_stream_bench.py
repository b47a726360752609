#!/usr/bin/python3
"""MJPEG delivery at 1920x1080 on the LD_PRELOAD fake camera: tessery against ustreamer, in one run.

For each source format (YUYV: the streamer encodes JPEG; MJPEG: frames pass through) and for 1
and 32 concurrent clients: frames per second delivered to each client and CPU time of the server
process per delivered frame, from /proc/<pid>/stat (utime + stime) over the same window for both
programs. Both run the same fake camera inside their own process, so its picture cost is in both
figures; it is read from the camera itself (FAKE_CAMERA_STATS) and shown in a column of its own,
never subtracted silently.

Usage: mjpeg_stream_bench.py <tessery binary> <fake camera library> [window seconds]
"""
import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

from server_wait import wait_http

WIDTH, HEIGHT, FPS = 1920, 1080, 30
CLIENTS = (1, 32)
WARMUP = 2.0
# Both servers run on the same few CPUs, as on the appliance's board (4 cores); the clients
# and the measuring run elsewhere. BENCH_CPUS="" runs them unpinned.
CPUS = os.environ.get("BENCH_CPUS", "0-3" if (os.cpu_count() or 1) > 6 else "")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


class Camera:
    def __init__(self, work, fourcc, lib):
        self.stats = os.path.join(work, "camera-stats")
        self.control = os.path.join(work, "camera-control")
        os.mkfifo(self.control)
        self.env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                        FAKE_CAMERA_CONTROL=self.control, FAKE_CAMERA_STATS=self.stats,
                        FAKE_CAMERA_FORMAT=fourcc, FAKE_CAMERA_SIZE=f"{WIDTH}x{HEIGHT}",
                        FAKE_CAMERA_FPS=str(FPS), ASAN_OPTIONS="verify_asan_link_order=0")

    def picture_cost(self):
        """(CPU seconds, pictures) the camera has spent inside the server process so far."""
        try:
            os.unlink(self.stats)
        except FileNotFoundError:
            pass
        fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"stats\n")
        os.close(fd)
        deadline = time.monotonic() + 5
        while not os.path.exists(self.stats):
            if time.monotonic() > deadline:
                raise SystemExit("the fake camera did not answer the stats command")
            time.sleep(0.005)
        ns, frames = open(self.stats).read().split()
        return int(ns) / 1e9, int(frames)


class Readers:
    """Stream clients on one selector: they count parts by their boundary and drop the bytes."""

    def __init__(self, port, path, count, headers=""):
        self.sel = selectors.DefaultSelector()
        self.clients = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())
            s.setblocking(False)
            c = {"sock": s, "head": b"", "marker": None, "tail": b"", "parts": 0}
            self.clients.append(c)
            self.sel.register(s, selectors.EVENT_READ, c)
        self.buf = bytearray(1 << 20)

    def run(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            for key, _ in self.sel.select(min(left, 0.5)):
                c = key.data
                n = c["sock"].recv_into(self.buf)
                if n == 0:
                    raise SystemExit("a stream ended during the benchmark")
                data = bytes(self.buf[:n])
                if c["marker"] is None:
                    c["head"] += data
                    if b"\r\n\r\n" not in c["head"]:
                        continue
                    head, _, data = c["head"].partition(b"\r\n\r\n")
                    boundary = head.split(b"boundary=", 1)[1].split(b"\r\n", 1)[0].strip(b'"')
                    c["marker"] = b"--" + boundary + b"\r\n"
                chunk = c["tail"] + data
                c["parts"] += chunk.count(c["marker"])
                c["tail"] = chunk[-(len(c["marker"]) - 1):]

    def parts(self):
        return [c["parts"] for c in self.clients]

    def close(self):
        for c in self.clients:
            c["sock"].close()
        self.sel.close()


def measure(pid, camera, port, path, count, window, headers=""):
    readers = Readers(port, path, count, headers)
    try:
        readers.run(WARMUP)
        parts0, cpu0, cam0, t0 = readers.parts(), cpu_seconds(pid), camera.picture_cost(), time.monotonic()
        readers.run(window)
        parts1, cpu1, cam1, t1 = readers.parts(), cpu_seconds(pid), camera.picture_cost(), time.monotonic()
    finally:
        readers.close()
    frames = [b - a for a, b in zip(parts0, parts1)]
    per_client = sum(frames) / len(frames)
    if per_client == 0:
        raise SystemExit(f"no frames reached the clients of {path}")
    return {
        "fps": per_client / (t1 - t0),
        "min_fps": min(frames) / (t1 - t0),
        "cpu_ms": (cpu1 - cpu0) * 1000 / per_client,
        "camera_ms": (cam1[0] - cam0[0]) * 1000 / per_client,
    }


def post(port, path, body, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, json.dumps(body), headers)
    reply = conn.getresponse()
    reply.read()
    return reply


def pinned(args):
    return ["taskset", "-c", CPUS] + args if CPUS else args


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_tessery(binary, lib, fourcc, window):
    with tempfile.TemporaryDirectory() as work:
        camera = Camera(work, fourcc, lib)
        data = os.path.join(work, "data")
        port = free_port()
        args = [binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port),
                "--log-level", "warn"]
        # First run: set up an account and leave the database; then the capture settings.
        proc = subprocess.Popen(pinned(args), env=camera.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_http(f"http://127.0.0.1:{port}/api/health", proc)
        post(port, "/api/setup/init", {"username": "admin", "password": "bench-password"})
        stop(proc)
        with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
            value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
            value["video"].update({"device": "/dev/video0", "format": fourcc, "width": WIDTH,
                                   "height": HEIGHT, "fps": FPS})
            db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))
        proc = subprocess.Popen(pinned(args), env=camera.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_http(f"http://127.0.0.1:{port}/api/health", proc)
            login = post(port, "/api/auth/login", {"username": "admin", "password": "bench-password"})
            cookie = login.getheader("Set-Cookie").split(";")[0]
            return {n: measure(proc.pid, camera, port, "/api/stream", n, window, f"Cookie: {cookie}\r\n")
                    for n in CLIENTS}
        finally:
            stop(proc)


def run_ustreamer(lib, fourcc, window):
    with tempfile.TemporaryDirectory() as work:
        camera = Camera(work, fourcc, lib)
        port = free_port()
        args = ["ustreamer", "--device", "/dev/video0", "--format", "MJPEG" if fourcc == "MJPG" else fourcc,
                "--resolution", f"{WIDTH}x{HEIGHT}", "--desired-fps", str(FPS),
                "--host", "127.0.0.1", "--port", str(port)]
        proc = subprocess.Popen(pinned(args), env=camera.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_http(f"http://127.0.0.1:{port}/state", proc)
            return {n: measure(proc.pid, camera, port, "/stream", n, window) for n in CLIENTS}
        finally:
            stop(proc)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binary, lib = sys.argv[1], sys.argv[2]
    window = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    if not shutil.which("ustreamer"):
        raise SystemExit("ustreamer is not installed (scripts/install-deps installs it)")
    results = {}
    for fourcc in ("YUYV", "MJPG"):
        results[("tessery", fourcc)] = run_tessery(binary, lib, fourcc, window)
        results[("ustreamer", fourcc)] = run_ustreamer(lib, fourcc, window)

    if CPUS:
        servers = set()
        for part in CPUS.split(","):
            first, _, last = part.partition("-")
            servers.update(range(int(first), int(last or first) + 1))
        rest = set(os.sched_getaffinity(0)) - servers
        if rest:
            os.sched_setaffinity(0, rest)
    print(f"MJPEG stream {WIDTH}x{HEIGHT}, camera at {FPS} fps, {window:.0f} s window after {WARMUP:.0f} s warm-up, "
          f"servers on CPUs {CPUS or 'any'}")
    print("CPU/frame: server process utime+stime per frame delivered to each client; "
          "camera/frame: the fake camera's picture cost inside that figure")
    print(f"{'server':<10} {'source':<6} {'clients':>7} {'fps':>6} {'min fps':>7} "
          f"{'CPU/frame ms':>12} {'camera/frame ms':>15} {'CPU-camera ms':>13}")
    for (name, fourcc), by_clients in results.items():
        for n, r in by_clients.items():
            print(f"{name:<10} {fourcc:<6} {n:>7} {r['fps']:>6.1f} {r['min_fps']:>7.1f} {r['cpu_ms']:>12.2f} "
                  f"{r['camera_ms']:>15.2f} {r['cpu_ms'] - r['camera_ms']:>13.2f}")
    print("ratios:")
    for fourcc in ("YUYV", "MJPG"):
        t, u = results[("tessery", fourcc)], results[("ustreamer", fourcc)]
        for n in CLIENTS:
            whole = t[n]["cpu_ms"] / u[n]["cpu_ms"]
            own_u = u[n]["cpu_ms"] - u[n]["camera_ms"]
            own = (t[n]["cpu_ms"] - t[n]["camera_ms"]) / own_u if own_u > 0 else float("nan")
            print(f"  {fourcc} {n:>2} clients: tessery/ustreamer CPU per frame {whole:.2f} "
                  f"(without the camera's picture cost {own:.2f})")
        for name, r in (("tessery", t), ("ustreamer", u)):
            print(f"  {fourcc} {name}: 32 clients / 1 client CPU per frame "
                  f"{r[32]['cpu_ms'] / r[1]['cpu_ms']:.2f}")


if __name__ == "__main__":
    main()
