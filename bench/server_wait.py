"""Waiting for a benchmarked server to answer and posting to it, shared by the whole-path
benchmarks."""
import http.client
import json
import time
import urllib.request


def wait_http(url, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"{url}: the server ended with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{url} did not answer")


def post(port, path, body, cookie=None):
    """A JSON POST to the server on loopback; the answer, its body read."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, json.dumps(body), headers)
    reply = conn.getresponse()
    reply.read()
    return reply


def cpu_list(text):
    """The CPUs of a list such as "0-3" or "0,2,4-5"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus
