#!/usr/bin/python3
"""MJPEG delivery on the LD_PRELOAD fake camera: tessery against ustreamer, in one run.

For each picture size, source format (YUYV: the streamer encodes JPEG; MJPEG: frames pass
through) and number of concurrent clients: frames per second delivered to each client and CPU time of the server
process per delivered frame, from /proc/<pid>/stat (utime + stime) over the same window for both
programs. Both run the same fake camera inside their own process, so its picture cost is in both
figures; it is read from the camera itself (FAKE_CAMERA_STATS) and shown in a column of its own,
never subtracted silently. Each round starts both programs afresh, one after the other; the
ratios are taken within a round, then the median and the spread over the rounds.

Usage: mjpeg_stream_bench.py <tessery binary> <fake camera library> [window seconds] [rounds]
Environment: MJPEG_BENCH_SIZES (default 1920x1080), MJPEG_BENCH_FORMATS (default YUYV,MJPG),
MJPEG_BENCH_CLIENTS (default 1,32).
"""
import json
import os
import selectors
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from server_wait import post, wait_http

FPS = 30
SIZES = [tuple(map(int, size.split("x")))
         for size in os.environ.get("MJPEG_BENCH_SIZES", "1920x1080").split(",")]
FORMATS = os.environ.get("MJPEG_BENCH_FORMATS", "YUYV,MJPG").split(",")
CLIENTS = tuple(int(n) for n in os.environ.get("MJPEG_BENCH_CLIENTS", "1,32").split(","))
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
    def __init__(self, work, fourcc, lib, size):
        self.stats = os.path.join(work, "camera-stats")
        self.control = os.path.join(work, "camera-control")
        os.mkfifo(self.control)
        self.env = dict(os.environ, LD_PRELOAD=lib, FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                        FAKE_CAMERA_CONTROL=self.control, FAKE_CAMERA_STATS=self.stats,
                        FAKE_CAMERA_FORMAT=fourcc, FAKE_CAMERA_SIZE=f"{size[0]}x{size[1]}",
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


def pinned(args):
    return ["taskset", "-c", CPUS] + args if CPUS else args


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_tessery(binary, lib, fourcc, size, window):
    with tempfile.TemporaryDirectory() as work:
        camera = Camera(work, fourcc, lib, size)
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
            value["video"].update({"device": "/dev/video0", "format": fourcc, "width": size[0],
                                   "height": size[1], "fps": FPS})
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


def run_ustreamer(lib, fourcc, size, window):
    with tempfile.TemporaryDirectory() as work:
        camera = Camera(work, fourcc, lib, size)
        port = free_port()
        args = ["ustreamer", "--device", "/dev/video0", "--format", "MJPEG" if fourcc == "MJPG" else fourcc,
                "--resolution", f"{size[0]}x{size[1]}", "--desired-fps", str(FPS),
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
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if not shutil.which("ustreamer"):
        raise SystemExit("ustreamer is not installed (scripts/install-deps installs it)")
    if CPUS:
        servers = set()
        for part in CPUS.split(","):
            first, _, last = part.partition("-")
            servers.update(range(int(first), int(last or first) + 1))
        rest = set(os.sched_getaffinity(0)) - servers
        if rest:
            os.sched_setaffinity(0, rest)  # the readers, never on the servers' CPUs
    # results[(size, fourcc)][name][clients] is one measurement per round.
    results = {}
    for _ in range(rounds):
        for size in SIZES:
            for fourcc in FORMATS:
                by_name = results.setdefault((size, fourcc), {"tessery": {}, "ustreamer": {}})
                for name, r in (("tessery", run_tessery(binary, lib, fourcc, size, window)),
                                ("ustreamer", run_ustreamer(lib, fourcc, size, window))):
                    for n, m in r.items():
                        by_name[name].setdefault(n, []).append(m)

    med = statistics.median
    spread = lambda xs: f"{min(xs):.2f}-{max(xs):.2f}"
    print(f"MJPEG stream, camera at {FPS} fps, {window:.0f} s window after {WARMUP:.0f} s warm-up, "
          f"{rounds} rounds (medians), servers on CPUs {CPUS or 'any'}")
    print("CPU/frame: server process utime+stime per frame delivered to each client; "
          "camera/frame: the fake camera's picture cost inside that figure")
    print(f"{'size':<9} {'server':<10} {'source':<6} {'clients':>7} {'fps':>6} {'min fps':>7} "
          f"{'CPU/frame ms':>12} {'camera/frame ms':>15} {'CPU-camera ms':>13}")
    for ((w, h), fourcc), by_name in results.items():
        for name, by_clients in by_name.items():
            for n, runs in by_clients.items():
                cpu, cam = med([r["cpu_ms"] for r in runs]), med([r["camera_ms"] for r in runs])
                print(f"{w}x{h:<5} {name:<10} {fourcc:<6} {n:>7} {med([r['fps'] for r in runs]):>6.1f} "
                      f"{min(r['min_fps'] for r in runs):>7.1f} {cpu:>12.2f} {cam:>15.2f} "
                      f"{cpu - cam:>13.2f}")
    print("ratios tessery/ustreamer, CPU per delivered frame (median, spread over rounds):")
    for ((w, h), fourcc), by_name in results.items():
        t, u = by_name["tessery"], by_name["ustreamer"]
        for n in CLIENTS:
            whole = [a["cpu_ms"] / b["cpu_ms"] for a, b in zip(t[n], u[n])]
            own = [(a["cpu_ms"] - a["camera_ms"]) / (b["cpu_ms"] - b["camera_ms"])
                   for a, b in zip(t[n], u[n]) if b["cpu_ms"] > b["camera_ms"]]
            print(f"  {w}x{h} {fourcc} {n:>2} clients: {med(whole):.2f} ({spread(whole)}); "
                  f"without the camera's picture cost "
                  f"{med(own) if own else float('nan'):.2f} ({spread(own) if own else '-'})")


if __name__ == "__main__":
    main()
