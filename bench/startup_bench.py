#!/usr/bin/python3
"""Start-up, exit and the memory of a resting server: tessery against nginx in the same run.

- exec -> first HTTP 200 on /api/health, with a fresh data directory and with a set-up one (a user,
  the fake camera configured in MJPEG mode), against nginx serving a static file;
- SIGTERM -> exit (nginx: SIGQUIT, its graceful stop), every run;
- `tessery --version` against `nginx -v`;
- after a login, and while one MJPEG viewer streams: the resident size (VmRSS, and its file-backed
  and anonymous parts) and the shared objects mapped, against nginx's master and worker, and
  which of them belong to the media stack (FFmpeg, GStreamer, our modules): none, in MJPEG mode.

Servers run on BENCH_CPUS (default 0-3, as on the appliance's four-core board), the client on the
others. Three rounds of alternating runs; each figure is the median of the round medians with
their spread.

Usage: startup_bench.py <tessery binary> <libfake_camera.so> [runs per round]
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from server_wait import cpu_list, post, wait_http

CPUS = os.environ.get("BENCH_CPUS", "0-3" if (os.cpu_count() or 1) > 6 else "")
ROUNDS = 3
PASSWORD = "bench-password"


SERVER_CPUS = cpu_list(CPUS) if CPUS else set()
if SERVER_CPUS and set(os.sched_getaffinity(0)) - SERVER_CPUS:
    os.sched_setaffinity(0, set(os.sched_getaffinity(0)) - SERVER_CPUS)


def pin():
    if SERVER_CPUS:
        os.sched_setaffinity(0, SERVER_CPUS)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NGINX_CONF = """worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{ listen 127.0.0.1:{port}; root {dir}/www; location / {{ }} }}
}}
"""


class Tessery:
    def __init__(self, binary, camera_lib, work):
        self.binary = binary
        self.work = work
        control = os.path.join(work, "camera-control")
        os.mkfifo(control)
        self.env = dict(os.environ, LD_PRELOAD=camera_lib,
                        FAKE_CAMERA_ROOT=os.path.join(work, "camera"),
                        FAKE_CAMERA_CONTROL=control, FAKE_CAMERA_FORMAT="MJPG",
                        FAKE_CAMERA_SIZE="1280x720", FAKE_CAMERA_FPS="30")
        self.template = os.path.join(work, "set-up")
        self.prepare(self.template)

    def args(self, data, port):
        return [self.binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port",
                str(port), "--log-level", "error"]

    def prepare(self, data):
        """A data directory after the set-up: one user, the camera in MJPEG mode."""
        port = free_port()
        proc = subprocess.Popen(self.args(data, port), env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_http(f"http://127.0.0.1:{port}/api/health", proc)
        if post(port, "/api/setup/init", {"username": "admin", "password": PASSWORD}).status != 200:
            raise SystemExit("the set-up was refused")
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)
        with sqlite3.connect(os.path.join(data, "tessery.db")) as db:
            row = db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()
            value = json.loads(row[0])
            value["video"].update({"device": "/dev/video0", "format": "MJPG", "width": 1280,
                                   "height": 720, "fps": 30})
            db.execute("UPDATE config SET value = ? WHERE key = 'app_config'",
                       (json.dumps(value),))

    def start(self, set_up):
        data = os.path.join(self.work, f"data-{time.monotonic_ns()}")
        if set_up:
            shutil.copytree(self.template, data)
        port = free_port()
        return self.args(data, port), self.env, port, signal.SIGTERM

    def version(self):
        return [self.binary, "--version"]


class Nginx:
    def __init__(self, work):
        self.work = work

    def start(self, _set_up):
        data = os.path.join(self.work, f"nginx-{time.monotonic_ns()}")
        os.makedirs(os.path.join(data, "www", "api"))
        for d in (self.work, data):
            os.chmod(d, 0o755)  # nginx's worker runs as another user
        with open(os.path.join(data, "www", "api", "health"), "w") as f:
            f.write('{"status":"ok"}')
        port = free_port()
        conf = os.path.join(data, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=data, port=port))
        return ["nginx", "-p", data, "-c", conf], None, port, signal.SIGQUIT

    def version(self):
        return ["nginx", "-v"]


def spawn(args, env):
    return subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=pin)


def await_200(port, proc, start):
    url = f"http://127.0.0.1:{port}/api/health"
    while True:
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    return time.monotonic() - start
        except OSError:
            time.sleep(0.0005)
        if proc.poll() is not None or time.monotonic() - start > 30:
            proc.kill()
            raise SystemExit(f"{url}: no answer (exit status {proc.poll()})")


def stop_time(proc, sig):
    stop = time.monotonic()
    proc.send_signal(sig)
    # A blocking waitpid: Popen.wait with a time-out polls with doubling sleeps, which rounds
    # the exit time up to 3.5, 7.5, 15.5 or 31.5 ms.
    watchdog = threading.Timer(30, proc.kill)
    watchdog.start()
    os.waitpid(proc.pid, 0)
    watchdog.cancel()
    proc.returncode = 0  # reaped above
    return time.monotonic() - stop


def one_run(server, set_up):
    args, env, port, sig = server.start(set_up)
    start = time.monotonic()
    proc = spawn(args, env)
    ready = await_200(port, proc, start)
    return ready, stop_time(proc, sig)


def version_time(args):
    start = time.monotonic()
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   preexec_fn=pin)
    return time.monotonic() - start


MEDIA_STACK = ("libav", "libsw", "libx26", "libvpx", "libgst", "libnice", "libglib-2.0",
               "tessery-ffmpeg", "tessery-webrtc", "memfd:tessery-")


def memory(pids):
    """(VmRSS, RssFile, RssAnon in MB, shared objects mapped, the media stack's among them)
    summed over `pids`."""
    rss = {"VmRSS": 0, "RssFile": 0, "RssAnon": 0}
    objects = set()
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            key = line.split(":")[0]
            if key in rss:
                rss[key] += int(line.split()[1])
        for line in open(f"/proc/{pid}/maps"):
            fields = line.split()
            path = fields[5] if len(fields) > 5 else ""  # a memory file ends in "(deleted)"
            if ".so" in os.path.basename(path):
                objects.add(path)
    media = sorted({os.path.basename(p) for p in objects
                    if os.path.basename(p).startswith(MEDIA_STACK)})
    return (rss["VmRSS"] / 1024, rss["RssFile"] / 1024, rss["RssAnon"] / 1024, len(objects),
            media)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def mjpeg_viewer(port, cookie, stop_event, counts):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api/stream", headers={"Cookie": cookie})
    reply = conn.getresponse()
    while not stop_event.is_set():
        chunk = reply.read1(65536)
        if not chunk:
            break
        counts.append(len(chunk))
    conn.close()


def resting_memory(server, nginx):
    """Memory of a set-up server after a login and with one MJPEG viewer; nginx beside it."""
    args, env, port, sig = server.start(True)
    proc = spawn(args, env)
    await_200(port, proc, time.monotonic())
    login = post(port, "/api/auth/login", {"username": "admin", "password": PASSWORD})
    if login.status != 200:
        raise SystemExit(f"the login was refused: {login.status}")
    cookie = login.getheader("Set-Cookie").split(";")[0]
    time.sleep(1)
    after_login = memory([proc.pid])
    stop_event, counts = threading.Event(), []
    viewer = threading.Thread(target=mjpeg_viewer, args=(port, cookie, stop_event, counts))
    viewer.start()
    time.sleep(3)
    streaming = memory([proc.pid])
    stop_event.set()
    viewer.join()
    stop_time(proc, sig)
    if sum(counts) < 100000:
        raise SystemExit("the MJPEG viewer received almost nothing")

    nargs, nenv, nport, nsig = nginx.start(True)
    nproc = spawn(nargs, nenv)
    await_200(nport, nproc, time.monotonic())
    theirs = memory([nproc.pid] + children(nproc.pid))
    stop_time(nproc, nsig)
    return after_login, streaming, theirs


def summary(rounds):
    """Median of the round medians, and the spread of the round medians."""
    medians = [statistics.median(r) * 1000 for r in rounds]
    return f"{statistics.median(medians):6.1f} ms ({min(medians):.1f}-{max(medians):.1f})"


def main():
    binary, camera_lib = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    if shutil.which("nginx") is None:
        raise SystemExit("nginx is needed as the peer (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory() as work:
        ours = Tessery(binary, camera_lib, work)
        theirs = Nginx(work)
        figures = {}  # name -> list of rounds -> list of values
        for _ in range(ROUNDS):
            this_round = {}
            for _ in range(runs):
                for name, server, set_up in (("tessery fresh", ours, False),
                                             ("tessery set up", ours, True),
                                             ("nginx", theirs, False)):
                    ready, stopped = one_run(server, set_up)
                    this_round.setdefault((name, "ready"), []).append(ready)
                    this_round.setdefault((name, "stop"), []).append(stopped)
                for name, server in (("tessery", ours), ("nginx", theirs)):
                    this_round.setdefault((name, "version"), []).append(
                        version_time(server.version()))
            for key, values in this_round.items():
                figures.setdefault(key, []).append(values)
        memory_figures = resting_memory(ours, theirs)

    print(f"{ROUNDS} rounds of {runs} alternating runs, servers on CPUs {CPUS or 'any'}; "
          "median of the round medians (their spread)")
    print(f"{'':<16}{'exec -> first 200':>26}{'SIGTERM -> exit':>26}{'slowest exit':>14}")
    for name in ("tessery fresh", "tessery set up", "nginx"):
        slowest = max(max(r) for r in figures[(name, "stop")]) * 1000
        print(f"{name:<16}{summary(figures[(name, 'ready')]):>26}"
              f"{summary(figures[(name, 'stop')]):>26}{slowest:>11.1f} ms")
    nginx_ready = statistics.median(
        [statistics.median(r) for r in figures[("nginx", "ready")]])
    for name in ("tessery fresh", "tessery set up"):
        mine = statistics.median([statistics.median(r) for r in figures[(name, "ready")]])
        print(f"{name}: exec -> first 200 {mine / nginx_ready:.2f}x nginx")
    print(f"--version: tessery {summary(figures[('tessery', 'version')])}, "
          f"nginx -v {summary(figures[('nginx', 'version')])}")
    labels = ("tessery after login", "tessery, 1 MJPEG viewer", "nginx (master+worker)")
    print(f"{'':<26}{'VmRSS':>9}{'file':>9}{'anon':>9}{'shared objects':>16}")
    for label, (rss, file_mb, anon, objects, _) in zip(labels, memory_figures):
        print(f"{label:<26}{rss:>6.1f} MB{file_mb:>6.1f} MB{anon:>6.1f} MB{objects:>16}")
    for label, figures in zip(labels[:2], memory_figures):
        print(f"media stack mapped, {label}: {', '.join(figures[4]) or 'none'}")


if __name__ == "__main__":
    main()
