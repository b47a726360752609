"""The test-only web server (the real router, layers and listeners) and curl helpers."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebServer:
    def __init__(self, args, env=None):
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.update(env or {})
        self.proc = subprocess.Popen([os.environ["WEB_TEST_SERVER"], *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no log line with {text!r}; got:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise


@pytest.fixture
def web_server(tmp_path):
    servers = []

    def start(*args, https=False, data_dir=None, wait=True, env=None, port=None):
        port = port or free_port()
        data = data_dir or tmp_path / "data"
        argv = ["--data-dir", str(data), *args]
        argv += ["--https-port" if https else "--http-port", str(port)]
        if https:
            argv.append("--enable-https")
        if "--address" not in args:
            argv += ["--address", "127.0.0.1"]
        server = WebServer(argv, env=env)
        server.port = port
        server.base = f"{'https' if https else 'http'}://127.0.0.1:{port}"
        servers.append(server)
        if wait:
            server.wait_for("server on")
        return server

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())


def curl(url, *args, data=None):
    """Runs curl and returns the last response's status, headers (lower-case names) and body."""
    proc = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args, url], input=data,
                          capture_output=True, timeout=20)
    if proc.returncode != 0:
        raise AssertionError(f"curl failed ({proc.returncode}): {proc.stderr.decode()}")
    raw = proc.stdout
    # Skip interim answers (100 Continue) and keep the final head.
    while True:
        head, _, rest = raw.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        if status != 100:
            break
        raw = rest
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return Reply(status, headers, rest)


def login(base, *args):
    reply = curl(base + "/api/auth/login", "-X", "POST", *args)
    assert reply.status == 200
    cookie = reply.header("set-cookie")
    return re.search(r"tessery_session=([0-9a-f-]{36})", cookie).group(1)
