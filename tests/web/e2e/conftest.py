"""The test-only web server (the real router, layers and listeners) and curl helpers."""
import os
import sys
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "e2e"))
from server_process import Server, free_port  # noqa: E402


class WebServer(Server):
    """The test-only web server: the real router, layers and listeners with stand-in routes."""

    def __init__(self, args, env=None):
        super().__init__(args, env=env, binary=os.environ["WEB_TEST_SERVER"])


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
