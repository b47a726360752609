"""Password guessing against the real binary: each secret counts its own failures (the RTSP
viewer's password clears none of the web user's), IPv6 clients count by their /64, and a burst of
wrong logins from many addresses neither starves a right login nor lets a database time-out
through. Servers and clients stay on loopback, and the test addresses live on the loopback device
of the test's own network namespace."""
import base64
import json
import os
import resource
import selectors
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import Server
from server_process import free_port
from test_bad_input import post_json
from test_mjpeg_stream import seed

TOO_MANY = "Too many login attempts, try again in a few seconds"
WRONG = "Authentication failed: Invalid username or password"


def in_private_namespace():
    return os.environ.get("TESSERY_NETNS") == "isolated"


def add_loopback_addresses(addresses):
    """Puts the test's IPv6 addresses on the namespace's loopback device."""
    if not in_private_namespace():
        pytest.skip("adds addresses to the loopback device: runs only inside scripts/in-netns")
    for address in addresses:
        subprocess.run(["ip", "-6", "address", "replace", f"{address}/64", "dev", "lo", "nodad"],
                       check=True, capture_output=True, timeout=10)


def bracketed(host):
    return f"[{host}]" if ":" in host else host


def wait_serving(server, host, port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert server.proc.poll() is None, server.log()
        try:
            with urllib.request.urlopen(f"http://{bracketed(host)}:{port}/api/health", timeout=1) as r:
                if r.status == 200 and any("Starting HTTP server on" in line and f":{port}" in line
                                           for line in server.lines):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("server did not answer /api/health:\n" + server.log())


@pytest.fixture
def set_up_server(tmp_path):
    """A set-up server (user admin, password "secret") listening on `address`; `sections` are
    stored in its configuration before it starts. Gives the server and its port."""
    servers = []

    def start(address="127.0.0.1", **sections):
        data = tmp_path / "data"
        port = free_port()
        first = Server(["--data-dir", str(data), "--address", "127.0.0.1", "--http-port", str(port)])
        servers.append(first)
        wait_serving(first, "127.0.0.1", port)
        status, answer = post_json(port, "/api/setup/init",
                                   b'{"username":"admin","password":"secret"}')
        assert status == 200 and '"success":true' in answer, answer
        assert first.stop() == 0, first.log()
        if sections:
            seed(data, **sections)
        server = Server(["--data-dir", str(data), "--address", address, "--http-port", str(port)])
        servers.append(server)
        wait_serving(server, "::1" if ":" in address else "127.0.0.1", port)
        return server, port

    yield start
    for server in servers:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()


def connect(port, source):
    host = "::1" if ":" in source else "127.0.0.1"
    return socket.create_connection((host, port), timeout=30, source_address=(source, 0))


def login_request(password):
    body = json.dumps({"username": "admin", "password": password}).encode()
    return (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def read_answer(sock):
    data = b""
    while True:
        got = sock.recv(65536)
        if not got:
            break
        data += got
    head, _, text = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), text.decode("utf-8", "replace")


def login(port, password, source="127.0.0.1"):
    """(the answer's JSON, seconds it took)."""
    started = time.monotonic()
    with connect(port, source) as sock:
        sock.sendall(login_request(password))
        status, text = read_answer(sock)
    assert status == 200, (status, text)
    return json.loads(text), time.monotonic() - started


def rtsp_options(port, user, password):
    """The status of an RTSP OPTIONS request with Basic credentials, and seconds it took."""
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"OPTIONS rtsp://127.0.0.1:{port}/live RTSP/1.0\r\nCSeq: 1\r\n"
                     f"Authorization: Basic {token}\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            got = sock.recv(4096)
            assert got, data
            data += got
    return int(data.split(b" ", 2)[1]), time.monotonic() - started


def test_the_rtsp_password_clears_none_of_the_web_logins_failures(set_up_server):
    rtsp_port = free_port()
    server, port = set_up_server(rtsp={"enabled": True, "bind": "127.0.0.1", "port": rtsp_port,
                                       "path": "live", "username": "u", "password": "p"})
    server.wait_for("RTSP service listening on 127.0.0.1:")
    for _ in range(5):  # the web login's free failures
        assert login(port, "wrong")[0]["message"] == WRONG
    assert rtsp_options(rtsp_port, "u", "p")[0] == 200
    answer, took = login(port, "wrong")
    assert answer["message"] == WRONG and took >= 0.9, took  # still slowed down
    assert rtsp_options(rtsp_port, "u", "p")[0] == 200
    answer, took = login(port, "wrong")
    assert answer["message"] == WRONG and took >= 1.9, took  # and the count went on

    answer, took = login(port, "secret")
    assert answer["success"] is True and took >= 3.9, took  # waits its delay, then clears

    # The other way round: the web user's password clears none of the RTSP password's failures.
    for _ in range(5):
        assert rtsp_options(rtsp_port, "u", "wrong")[0] == 401
    answer, took = login(port, "secret")
    assert answer["success"] is True and took < 0.9, took
    status, took = rtsp_options(rtsp_port, "u", "wrong")
    assert status == 401 and took >= 0.9, took
    status, took = rtsp_options(rtsp_port, "u", "p")
    assert status == 200 and took >= 1.9, took  # waits its delay, then clears the RTSP count
    status, took = rtsp_options(rtsp_port, "u", "wrong")
    assert status == 401 and took < 0.9, took


def test_ipv6_clients_count_by_their_slash_64(set_up_server):
    site = [f"fd00:6::{i:x}" for i in range(1, 9)]
    other_site = "fd00:6:0:1::1"
    add_loopback_addresses(site + [other_site])
    _, port = set_up_server(address="::")
    for source in site[:5]:  # the free failures, each from a fresh address of one /64
        assert login(port, "wrong", source)[0]["message"] == WRONG
    answer, took = login(port, "wrong", site[5])
    assert answer["message"] == WRONG and took >= 0.9, took
    answer, took = login(port, "wrong", site[6])
    assert answer["message"] == WRONG and took >= 1.9, took
    # Another /64 is another client; and IPv6 at all does not make one client of everybody.
    answer, took = login(port, "secret", other_site)
    assert answer["success"] is True and took < 0.9, took
    answer, took = login(port, "secret", site[7])
    assert answer["success"] is True and took >= 3.9, took  # the site's delay, then cleared


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip(f"needs 4096 descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))


def burst_round(port, sources, right_source, per_source=64, linger=3):
    """Sends `per_source` wrong logins from each of `sources`, each on its own connection, then
    one right login from `right_source`. Gives the right login's answer, the seconds from its
    sending to its answer, and the answers the burst got until `linger` seconds later (the rest
    wait out their address's delay; their connections are closed then)."""
    burst = []
    for source in sources:
        for _ in range(per_source):
            sock = connect(port, source)
            sock.sendall(login_request("wrong"))
            burst.append(sock)
    started = time.monotonic()
    right = connect(port, right_source)
    right.sendall(login_request("secret"))
    with right:
        status, text = read_answer(right)
    took = time.monotonic() - started
    answers = []
    selector = selectors.DefaultSelector()
    pending = {}
    for sock in burst:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
        pending[sock] = b""
    deadline = time.monotonic() + linger
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            try:
                got = sock.recv(65536)
            except BlockingIOError:
                continue
            if got:
                pending[sock] += got
                continue
            selector.unregister(sock)
            head, _, body = pending.pop(sock).partition(b"\r\n\r\n")
            answers.append((int(head.split(b" ", 2)[1]), body.decode("utf-8", "replace")))
            sock.close()
    for sock in pending:
        sock.close()
    selector.close()
    return (status, text), took, answers


def check_burst(port, sources, right_source):
    (status, text), took, answers = burst_round(port, sources, right_source)
    expected = {200: {"success": False, "message": WRONG},
                429: {"success": False, "message": TOO_MANY}}
    for got, body in answers:
        assert got in expected and json.loads(body) == expected[got], (got, body)
    answer = json.loads(text)
    if status == 429:
        assert answer == {"success": False, "message": TOO_MANY}
    else:
        assert status == 200 and answer == {"success": True, "message": None}, (status, text)
        assert took < 2, took
    return status, took


def test_a_burst_from_many_addresses_starves_no_right_login(set_up_server):
    raise_descriptor_limit()
    _, port = set_up_server()
    for round in range(2):
        sources = [f"127.0.{10 + round}.{i}" for i in range(1, 17)]
        check_burst(port, sources, f"127.0.{10 + round}.200")


def test_a_burst_from_many_ipv6_sites_starves_no_right_login(set_up_server):
    raise_descriptor_limit()
    sources = [f"fd00:4:0:{i:x}::1" for i in range(1, 17)]
    right = "fd00:4:0:99::1"
    add_loopback_addresses(sources + [right])
    _, port = set_up_server(address="::")
    check_burst(port, sources, right)
