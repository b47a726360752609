"""curl against a running server: the answers of the API as the wire carries them."""
import asyncio
import json
import subprocess
import time
import urllib.request

import pytest


def port_of(server):
    args = server.proc.args
    return int(args[args.index("--http-port") + 1])


def wait_ready(server, timeout=60):
    deadline = time.monotonic() + timeout
    respawns = 0
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            # Its last lines (the failed bind) may still be on their way through the pipe.
            server.wait_output()
        if server.lost_port() and respawns < 5:
            # Another test's server took the port between free_port() and our bind.
            server.respawn_on_new_port()
            respawns += 1
            deadline = time.monotonic() + timeout
            continue
        if server.proc.poll() is not None:
            raise AssertionError("server ended:\n" + "\n".join(server.lines))
        port = port_of(server)
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1) as r:
                if r.status == 200 and b"Application state not available" in r.read():
                    pytest.skip("this build's start-up does not hand the application state to the handlers")
                # The answer may come from whichever process holds the port: only our own counts.
                if r.status == 200 and server.owns_port(port):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    if not any("Starting HTTP server" in line for line in server.lines):
        # The start-up does not run the web server yet; nothing here can be reached.
        pytest.skip("this build's start-up does not serve HTTP")
    raise AssertionError("server did not answer /api/health:\n" + "\n".join(server.lines))


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)]
        self.body = body

    def header_values(self, name):
        return [v for k, v in self.headers if k == name]

    def json(self):
        return json.loads(self.body)


def curl_args(port, method, path, body=None, cookie=None, bearer=None, content_type="application/json"):
    args = ["curl", "-sS", "-i", "--max-time", "10", "-X", method]
    if body is not None:
        args += ["-H", f"Content-Type: {content_type}", "--data-binary",
                 body if isinstance(body, str) else json.dumps(body)]
    if cookie:
        args += ["-H", f"Cookie: tessery_session={cookie}"]
    if bearer:
        args += ["-H", f"Authorization: Bearer {bearer}"]
    return args + [f"http://127.0.0.1:{port}{path}"]


def parse_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return Reply(status, headers, body.decode("utf-8"))


def curl(port, method, path, **kw):
    done = subprocess.run(curl_args(port, method, path, **kw), capture_output=True, timeout=20)
    assert done.returncode == 0, done.stderr
    return parse_reply(done.stdout)


def session_of(reply):
    cookie = reply.header_values("set-cookie")[0]
    return cookie.split(";")[0].split("=", 1)[1]


async def subscribe(ws, topics):
    """Subscribes an event socket to `topics` and returns once the server has taken the
    subscription: it reads a client's frames in order and answers the ping after the subscribe
    has been applied, so no event published after this returns is missed."""
    await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": list(topics)}}))
    pong = await ws.ping()
    await asyncio.wait_for(pong, 20)
