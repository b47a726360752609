"""Bad input sent to the running server over raw sockets: a request may end its own connection,
never the server, and the server keeps serving afterwards."""
import asyncio
import concurrent.futures
import json
import os
import resource
import socket
import ssl
import subprocess
import time

import pytest
import websockets

from api_client import port_of, wait_ready
from server_process import free_port


def chunked_get(trailers):
    return (b"GET /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
            trailers + b"\r\n")


def chunked_post(chunks):
    return (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + chunks)


# (case, request bytes, the status the server answers with)
CASES = [
    ("small trailer", chunked_get(b"X-Check: 1\r\n"), 200),
    ("trailer name of 65,534 bytes", chunked_get(b"X" * 65534 + b": 1\r\n"), 431),
    ("trailer value of 65,534 bytes", chunked_get(b"X: " + b"a" * 65534 + b"\r\n"), 431),
    ("trailer value of 200,000 bytes", chunked_get(b"X: " + b"a" * 200000 + b"\r\n"), 431),
    ("many short trailers", chunked_get(b"".join(b"X-%d: %s\r\n" % (i, b"a" * 1000) for i in range(200))), 431),
    ("trailers on a body the handler reads", chunked_post(b"2\r\n{}\r\n0\r\nX: " + b"a" * 65534 + b"\r\n\r\n"), 431),
    ("header block too large", b"GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
    ("chunk size that is no number", chunked_post(b"zz\r\n{}\r\n0\r\n\r\n"), 400),
]


def exchange(sock, request, timeout=20):
    """Sends the request and reads until the server closes or one whole response has come; the
    status of the first response, or None when the connection ended without one."""
    sock.settimeout(timeout)
    try:
        sock.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may answer and close before it has read all of it
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(rest) >= length[0]:
                break
        try:
            got = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, socket.timeout):
            break
        if not got:
            break
        data += got
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data.split(b" ", 2)[1])


def health(port, tls=False):
    sock = connect(port, tls)
    try:
        return exchange(sock, b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    finally:
        sock.close()


def connect(port, tls=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if not tls:
        return sock
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock)


def alive(server):
    assert server.proc.poll() is None, "the server ended:\n" + server.log()


@pytest.fixture(params=["http", "https"])
def serving(request, start_server):
    if request.param == "http":
        server = start_server()
        wait_ready(server)
        return server, port_of(server), False
    port = free_port()
    server = start_server("--enable-https", "--https-port", str(port))
    server.wait_for("Starting HTTPS server")
    deadline = time.monotonic() + 30
    while health(port, True) != 200:
        alive(server)
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.1)
    return server, port, True


def test_each_bad_request_ends_its_own_connection_only(serving):
    server, port, tls = serving
    for name, request, status in CASES:
        sock = connect(port, tls)
        try:
            got = exchange(sock, request)
        finally:
            sock.close()
        alive(server)
        assert got == status, name
        assert health(port, tls) == 200, name
    code = server.stop()
    stderr = server.proc.stderr.read().decode("utf-8", "replace")
    assert code == 0 and "runtime error" not in stderr, stderr + server.log()


def test_serves_again_once_descriptors_free_up(start_server):
    limit = 96

    def low_descriptor_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    server = start_server(preexec_fn=low_descriptor_limit)
    wait_ready(server)
    port = port_of(server)
    held = []
    try:
        # More connections than descriptors: the ones past the server's connection limit wait in
        # the listen queue, and the descriptors the process needs for itself stay free.
        for _ in range(limit + 40):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        server.wait_for("Connection limit reached")
        time.sleep(1)  # several back-off rounds
        alive(server)
    finally:
        for sock in held:
            sock.close()
    deadline = time.monotonic() + 30
    while health(port) != 200:
        alive(server)
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.2)
    # Several rounds again, then a clean stop: a sanitizer report would end the process first.
    for _ in range(3):
        assert health(port) == 200
    code = server.stop()
    stderr = server.proc.stderr.read().decode("utf-8", "replace")
    assert code == 0, stderr + server.log()
    assert "runtime error" not in stderr and "Sanitizer" not in stderr, stderr


def post_json(port, path, body, cookie=None, source="127.0.0.1"):
    """(status, body text) of one POST with a raw JSON body."""
    head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n")
    if cookie:
        head += f"Cookie: tessery_session={cookie}\r\n"
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    try:
        sock.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            got = sock.recv(65536)
            if not got:
                break
            data += got
    finally:
        sock.close()
    head, _, text = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), text.decode("utf-8", "replace")


def arrays(depth):
    return b"[" * depth + b"]" * depth


def objects(depth):
    return b'{"a":' * depth + b"1" + b"}" * depth


# (case, body, status, a text the answer holds)
JSON_CASES = [
    ("arrays 128 deep", arrays(128), 422, "expected an object"),
    ("arrays 129 deep", arrays(129), 400, "recursion limit exceeded"),
    ("objects 129 deep", objects(129), 400, "recursion limit exceeded"),
    ("arrays filling the 2 MiB body", arrays(1024 * 1024 - 1), 400, "recursion limit exceeded"),
    ("arrays 129 deep inside the login", b'{"username":"a","password":"b","x":' + arrays(128) + b"}",
     400, "recursion limit exceeded"),
]


def test_json_nesting_is_refused_while_parsing(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    for name, body, status, text in JSON_CASES:
        got, answer = post_json(port, "/api/auth/login", body)
        assert (got, text in answer) == (status, True), (name, answer[:200])
    alive(server)


def login(port, password, source="127.0.0.1"):
    body = ('{"username":"admin","password":"%s"}' % password).encode()
    started = time.monotonic()
    status, answer = post_json(port, "/api/auth/login", body, source=source)
    assert status == 200, answer
    return '"success":true' in answer, time.monotonic() - started


def test_failed_logins_slow_the_address_down_until_a_success(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    status, answer = post_json(port, "/api/setup/init", b'{"username":"admin","password":"secret"}')
    assert status == 200 and '"success":true' in answer, answer
    for _ in range(5):  # the free attempts
        assert login(port, "wrong")[0] is False
    ok, took = login(port, "wrong")
    assert not ok and took >= 0.9, took
    ok, took = login(port, "wrong")
    assert not ok and took >= 1.9, took  # twice the wait
    ok, took = login(port, "secret")
    assert ok and took >= 3.9, took  # the right password waits its turn too, then clears the address
    for _ in range(5):
        assert login(port, "wrong")[0] is False
    assert login(port, "secret")[0] is True


TOO_MANY = "Too many login attempts, try again in a few seconds"


def set_up(server):
    wait_ready(server)
    port = port_of(server)
    status, answer = post_json(port, "/api/setup/init", b'{"username":"admin","password":"secret"}')
    assert status == 200 and '"success":true' in answer, answer
    return port


def logins_at_once(port, password, n):
    """(status, body) of n logins sent together, each on its own connection."""
    body = ('{"username":"admin","password":"%s"}' % password).encode()
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(lambda _: post_json(port, "/api/auth/login", body), range(n)))


def test_right_passwords_sent_together_all_succeed(start_server):
    port = set_up(start_server())
    answers = logins_at_once(port, "secret", 40)
    assert all(status == 200 and '"success":true' in body for status, body in answers), answers


def test_a_right_password_after_mistakes_is_never_answered_as_wrong(start_server):
    port = set_up(start_server())
    for _ in range(6):
        assert login(port, "wrong")[0] is False
    ok, took = login(port, "secret")
    assert ok and took >= 1.9, took  # it waited out the delay of the sixth failure
    for _ in range(6):
        assert login(port, "wrong")[0] is False
    # Past the failures the attempts take turns and only a few may wait: the others are told so.
    answers = logins_at_once(port, "secret", 8)
    assert any('"success":true' in body for _, body in answers), answers
    for status, body in answers:
        assert "Invalid username or password" not in body, answers
        if '"success":true' not in body:
            assert (status, json.loads(body)) == (429, {"success": False, "message": TOO_MANY})


def change_password(port, cookie, current, new="newsecret"):
    body = json.dumps({"current_password": current, "new_password": new}).encode()
    started = time.monotonic()
    status, answer = post_json(port, "/api/auth/password", body, cookie=cookie)
    assert status == 200, answer
    return json.loads(answer), time.monotonic() - started


def test_guessing_the_current_password_slows_down_like_logins(start_server):
    port = set_up(start_server())
    cookie = session(port)
    wrong = {"success": False, "message": "Authentication failed: Current password is incorrect"}
    for _ in range(5):  # the free attempts
        assert change_password(port, cookie, "guess")[0] == wrong
    answer, took = change_password(port, cookie, "guess")
    assert answer == wrong and took >= 0.9, took
    # The failures count for the address's logins too, and the other way round.
    ok, took = login(port, "wrong")
    assert not ok and took >= 1.9, took
    answer, took = change_password(port, cookie, "secret")
    assert answer["success"] is True and took >= 3.9, (answer, took)
    assert login(port, "newsecret")[0] is True


def close_waiting(port):
    """The server's connections on `port` whose client has closed its side."""
    done = subprocess.run(["ss", "-Htn", "state", "close-wait", f"( sport = :{port} )"],
                          capture_output=True, text=True, timeout=10)
    return len(done.stdout.splitlines())


def wait_no_close_wait(port):
    deadline = time.monotonic() + 5
    while close_waiting(port) > 0:
        assert time.monotonic() < deadline, close_waiting(port)
        time.sleep(0.1)


def send_login(port, password, source):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    body = ('{"username":"admin","password":"%s"}' % password).encode()
    sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    return sock


def answered(sock, timeout):
    """The whole answer once the server has sent it and closed, or None meanwhile."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            got = sock.recv(65536)
            if not got:
                return data.decode()
            data += got
    except socket.timeout:
        return None


def test_waiting_logins_hold_no_connection_and_end_with_their_client(start_server):
    limit = 96

    def low_descriptor_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    server = start_server(preexec_fn=low_descriptor_limit)
    wait_ready(server)
    port = port_of(server)
    status, answer = post_json(port, "/api/setup/init", b'{"username":"admin","password":"secret"}')
    assert status == 200 and '"success":true' in answer, answer
    # Enough addresses that their waiting logins outnumber the connection cap, which is what
    # the descriptor limit leaves after the process's own descriptors and a reserve of 32.
    cap = limit - len(os.listdir(f"/proc/{server.proc.pid}/fd")) - 32
    sources = [f"127.0.0.{2 + i}" for i in range(cap // 4 + 2)]

    def slow_down(source):
        for _ in range(6):  # past the free failures: the next attempt from there waits 2 s
            assert login(port, "wrong", source)[0] is False

    with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
        list(pool.map(slow_down, sources))

    # Five at once from each address: four wait, the fifth is refused at once, and told why.
    bursts = {source: [send_login(port, "wrong", source) for _ in range(5)] for source in sources}
    time.sleep(0.5)
    waiting = []
    for source, socks in bursts.items():
        bodies = [answered(sock, 0.01) for sock in socks]
        refused = [body for body in bodies if body is not None]
        assert len(refused) == 1 and refused[0].startswith("HTTP/1.1 429 ") and \
            TOO_MANY in refused[0], (source, bodies)
        waiting += [sock for sock, body in zip(socks, bodies) if body is None]
    assert len(waiting) > cap
    try:
        assert health(port) == 200, "the waiting logins hold the connection cap"
    finally:
        for socks in bursts.values():
            for sock in socks:
                sock.close()
    # Their clients went: the server drops them now, not when their turn would have come.
    wait_no_close_wait(port)
    assert health(port) == 200
    assert login(port, "secret", sources[0])[0] is True


def test_event_socket_messages_do_not_flood_the_log(start_server):
    # The socket's own lines are below INFO: shown here, to be counted.
    server = start_server(env={"SPDLOG_LEVEL": "info,tessery::web::ws=trace"})
    wait_ready(server)
    port = port_of(server)
    post_json(port, "/api/setup/init", b'{"username":"admin","password":"secret"}')

    async def flood(sid):
        uri = f"ws://127.0.0.1:{port}/api/ws"
        async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
            for i in range(300):
                await ws.send("not json")
                await ws.send('{"type":"subscribe","payload":{"topics":["no.such.topic"]}}')

    asyncio.run(flood(session(port)))
    server.wait_for("Event WebSocket ended: the client disconnected")
    log = server.log()
    for text in ("Failed to handle client message", "Client subscribed to topics",
                 "Client subscribed to unknown topic"):
        assert 1 <= log.count(text) <= 10, (text, log.count(text))


def session(port):
    body = b'{"username":"admin","password":"secret"}'
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        data = b""
        while True:
            got = sock.recv(65536)
            if not got:
                break
            data += got
    finally:
        sock.close()
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"set-cookie: tessery_session="):
            return line.split(b"=", 1)[1].split(b";")[0].decode()
    raise AssertionError(data)
