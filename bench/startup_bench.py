#!/usr/bin/python3
"""Time from exec to the first HTTP 200 on /api/health with no devices, and from SIGTERM to exit;
the time of `--version`. nginx serving a static file is measured in the same run, alternating
with ours (its exit after SIGQUIT, its graceful stop; `nginx -v` for the version).

Usage: startup_bench.py <tessery binary> [runs]
"""
import os
import shutil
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


def tessery_command(binary, data, port):
    return [binary, "--data-dir", data, "--address", "127.0.0.1", "--http-port", str(port),
            "--log-level", "error"], signal.SIGTERM


def nginx_command(data, port):
    os.chmod(data, 0o755)  # nginx's worker runs as another user
    os.makedirs(os.path.join(data, "www", "api"))
    with open(os.path.join(data, "www", "api", "health"), "w") as f:
        f.write('{"status":"ok"}')
    conf = os.path.join(data, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=data, port=port))
    return ["nginx", "-p", data, "-c", conf], signal.SIGQUIT


def version_time(args):
    start = time.monotonic()
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def one_run(command):
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        args, stop_signal = command(data, port)
        start = time.monotonic()
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        proc.send_signal(stop_signal)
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
    have_nginx = shutil.which("nginx") is not None
    ours, theirs, our_version, their_version = [], [], [], []
    for _ in range(runs):
        ours.append(one_run(lambda data, port: tessery_command(binary, data, port)))
        our_version.append(version_time([binary, "--version"]))
        if have_nginx:
            theirs.append(one_run(nginx_command))
            their_version.append(version_time(["nginx", "-v"]))

    def line(name, results, versions):
        ready = [r for r, _ in results]
        stop = [s for _, s in results]
        print(f"{name:<8} exec -> first 200: median {statistics.median(ready) * 1000:6.1f} ms "
              f"({min(ready) * 1000:.1f}-{max(ready) * 1000:.1f}); stop -> exit: median "
              f"{statistics.median(stop) * 1000:5.1f} ms ({min(stop) * 1000:.1f}-"
              f"{max(stop) * 1000:.1f}); version: median {statistics.median(versions) * 1000:5.1f} ms")

    print(f"{runs} runs, fresh data directory each, alternating")
    line("tessery", ours, our_version)
    if have_nginx:
        line("nginx", theirs, their_version)
        ratio = statistics.median([a[0] / b[0] for a, b in zip(ours, theirs)])
        print(f"exec -> first 200, tessery/nginx: {ratio:.2f}")


if __name__ == "__main__":
    main()
