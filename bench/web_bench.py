#!/usr/bin/python3
"""The web path of the real binary against nginx serving the same bytes, in the same run.

Two routes: GET /api/health (public) and GET /api/auth/check with a session cookie (the
authentication layer, the session look-up and the user's name, as the web UI asks for it). nginx
serves each answer as a static file, and the authenticated one a second time behind a check of the
session cookie (a `map` on it, answering 401 without it), the peer that does the same work. Both servers run on the same few CPUs, wrk on the others.
For each: requests per second with 64 connections, and CPU time of the server per request
(utime + stime of all its processes) with 64 connections and with one. Also the server's
resident memory after the first login.

Usage: web_bench.py <tessery binary> [rounds] [seconds per measurement]
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from server_wait import cpu_list, wait_http

# As on the appliance's board (4 cores). BENCH_CPUS="" runs everything unpinned.
CPUS = os.environ.get("BENCH_CPUS", "0-3" if (os.cpu_count() or 1) > 6 else "")
TICK = os.sysconf("SC_CLK_TCK")
ROUTES = ("/api/health", "/api/auth/check")


SERVER_CPUS = cpu_list(CPUS) if CPUS else set()
CLIENT_CPUS = set(os.sched_getaffinity(0)) - SERVER_CPUS
WORKERS = len(SERVER_CPUS) or 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(args):
    return ["taskset", "-c", CPUS] + args if CPUS else args


def client(args):
    if SERVER_CPUS and CLIENT_CPUS:
        return ["taskset", "-c", ",".join(map(str, sorted(CLIENT_CPUS)))] + args
    return args


def process_tree(pid):
    pids = [pid]
    for p in pids:
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    pids.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def cpu_seconds(pid):
    total = 0
    for p in process_tree(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def request(port, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    reply = conn.getresponse()
    data = reply.read()
    return reply, data


def stop(proc, sig=signal.SIGTERM):
    proc.send_signal(sig)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wrk(pid, url, connections, seconds, cookie=None, headers=()):
    """(requests per second, server CPU microseconds per request)."""
    threads = min(connections, WORKERS)
    args = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s"]
    if cookie:
        args += ["-H", f"Cookie: {cookie}"]
    for header in headers:
        args += ["-H", header]
    cpu0 = cpu_seconds(pid)
    out = subprocess.run(client(args + [url]), capture_output=True, text=True, check=True).stdout
    cpu1 = cpu_seconds(pid)
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"wrk saw failures on {url}:\n{out}")
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return rate, (cpu1 - cpu0) * 1e6 / max(total, 1)


NGINX_CONF = """worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type application/json;
  map $cookie_tessery_session $tessery_known {{ "{session}" 1; default 0; }}
  server {{ listen 127.0.0.1:{port}; root {dir}/www; location / {{ }} }}
  server {{
    listen 127.0.0.1:{checked_port}; root {dir}/www;
    location / {{ if ($tessery_known = 0) {{ return 401; }} }}
  }}
}}
"""
CHECKED = "nginx+cookie"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (scripts/install-deps installs it)")

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # nginx's workers run as another user
        port, nginx_port, checked_port = free_port(), free_port(), free_port()
        args = [binary, "--data-dir", os.path.join(work, "data"), "--address", "127.0.0.1",
                "--http-port", str(port), "--log-level", "warn"]
        ours = subprocess.Popen(pinned(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nginx = None
        try:
            wait_http(f"http://127.0.0.1:{port}/api/health", ours)
            rss_idle = rss_mb(ours.pid)
            request(port, "POST", "/api/setup/init", {"username": "admin", "password": "bench-password"})
            login, _ = request(port, "POST", "/api/auth/login",
                               {"username": "admin", "password": "bench-password"})
            cookie = login.getheader("Set-Cookie").split(";")[0]
            time.sleep(1)
            rss_login = rss_mb(ours.pid)

            for path in ROUTES:
                reply, body = request(port, "GET", path, cookie=cookie)
                if reply.status != 200:
                    raise SystemExit(f"{path}: {reply.status}")
                file = os.path.join(work, "www", path.lstrip("/"))
                os.makedirs(os.path.dirname(file), exist_ok=True)
                with open(file, "wb") as f:
                    f.write(body)
            with open(os.path.join(work, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(workers=WORKERS, dir=work, port=nginx_port,
                                          checked_port=checked_port,
                                          session=cookie.split("=", 1)[1]))
            nginx = subprocess.Popen(pinned(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_http(f"http://127.0.0.1:{nginx_port}/api/health", nginx)

            # Each round measures both servers back to back, so a load from elsewhere on the
            # machine touches both alike; the ratios are taken within a round.
            results = {}
            for _ in range(rounds):
                for path in ROUTES:
                    for conns in (64, 1):
                        t = wrk(ours.pid, f"http://127.0.0.1:{port}{path}", conns, seconds, cookie)
                        n = wrk(nginx.pid, f"http://127.0.0.1:{nginx_port}{path}", conns, seconds)
                        results.setdefault((path, conns, "nginx"), []).append((t, n))
                        if path != "/api/auth/check":
                            continue
                        c = wrk(nginx.pid, f"http://127.0.0.1:{checked_port}{path}", conns, seconds,
                                cookie)
                        results.setdefault((path, conns, CHECKED), []).append((t, c))
            rss_after = rss_mb(ours.pid)
        finally:
            if nginx:
                stop(nginx, signal.SIGQUIT)
            stop(ours)

    print(f"web path, servers on CPUs {CPUS or 'any'} ({WORKERS} workers), wrk on the others; "
          f"{rounds} rounds of {seconds} s; medians, ratios taken within each round")
    print(f"{'route':<16} {'conns':>5} {'peer':<12} {'tessery req/s':>13} {'peer req/s':>10} "
          f"{'ratio':>6} {'spread':>11} {'tessery CPU µs/req':>18} {'peer CPU µs/req':>15} "
          f"{'CPU ratio':>9} {'spread':>11}")
    for (path, conns, peer), runs in results.items():
        med = lambda xs: statistics.median(xs)
        rate_t = med([t[0] for t, _ in runs])
        rate_n = med([n[0] for _, n in runs])
        cpu_t = med([t[1] for t, _ in runs])
        cpu_n = med([n[1] for _, n in runs])
        ratios = [t[0] / n[0] for t, n in runs]
        cpu_ratios = [t[1] / n[1] for t, n in runs]
        spread = lambda xs: f"{min(xs):.2f}-{max(xs):.2f}"
        print(f"{path:<16} {conns:>5} {peer:<12} {rate_t:>13.0f} {rate_n:>10.0f} "
              f"{med(ratios):>6.2f} {spread(ratios):>11} {cpu_t:>18.1f} {cpu_n:>15.1f} "
              f"{med(cpu_ratios):>9.2f} {spread(cpu_ratios):>11}")
    print(f"tessery RSS: {rss_idle:.1f} MB before login, {rss_login:.1f} MB after login, "
          f"{rss_after:.1f} MB after the load")


if __name__ == "__main__":
    main()
