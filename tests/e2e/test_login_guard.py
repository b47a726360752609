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


def login_request(password, cookie=""):
    body = json.dumps({"username": "admin", "password": password}).encode()
    head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n" % len(body))
    if cookie:
        head += b"Cookie: " + cookie.encode() + b"\r\n"
    return head + b"\r\n" + body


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


def rtsp_options(port, user, password, source=None):
    """The status of an RTSP OPTIONS request with Basic credentials, and seconds it took."""
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0) if source else None) as sock:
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
        fifth = time.monotonic()
        assert login(port, "wrong")[0]["message"] == WRONG
    # A delay counts from the last failure, which the server took after that attempt began: a
    # request between them shortens the next attempt's own wait, so the wait is measured from there.
    assert rtsp_options(rtsp_port, "u", "p")[0] == 200
    sixth = time.monotonic()
    answer, _ = login(port, "wrong")
    waited = time.monotonic() - fifth
    assert answer["message"] == WRONG and waited >= 0.9, waited  # still slowed down
    assert rtsp_options(rtsp_port, "u", "p")[0] == 200
    answer, _ = login(port, "wrong")
    waited = time.monotonic() - sixth
    assert answer["message"] == WRONG and waited >= 1.9, waited  # and the count went on

    answer, took = login(port, "secret")
    assert answer["success"] is True and took >= 3.9, took  # waits its delay, then clears

    # The other way round: the web user's password clears none of the RTSP password's failures.
    for _ in range(5):
        fifth = time.monotonic()
        assert rtsp_options(rtsp_port, "u", "wrong")[0] == 401
    answer, took = login(port, "secret")
    assert answer["success"] is True and took < 0.9, took
    status, _ = rtsp_options(rtsp_port, "u", "wrong")
    waited = time.monotonic() - fifth
    assert status == 401 and waited >= 0.9, waited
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
    seventh = time.monotonic()
    answer, took = login(port, "wrong", site[6])
    assert answer["message"] == WRONG and took >= 1.9, took
    # Another /64 is another client; and IPv6 at all does not make one client of everybody.
    answer, took = login(port, "secret", other_site)
    assert answer["success"] is True and took < 0.9, took
    # The site's delay, counted from its last failure (the login between shortens the wait), then
    # cleared.
    answer, _ = login(port, "secret", site[7])
    waited = time.monotonic() - seventh
    assert answer["success"] is True and waited >= 3.9, waited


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
        # Checked behind one check per busy address, after a wait for the secret's turn when
        # the burst came to the server just before it (at most 20 s).
        assert took < 2 + 20, took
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


IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
IPV6_FREEBIND = 78


def add_local_route(prefix):
    """Makes every address of `prefix` local on the namespace's loopback device, so a test binds
    thousands of IPv6 sources without adding each one."""
    if not in_private_namespace():
        pytest.skip("adds a route to the loopback device: runs only inside scripts/in-netns")
    subprocess.run(["ip", "-6", "route", "replace", "local", prefix, "dev", "lo"], check=True,
                   capture_output=True, timeout=10)


def crowd(port, sources, stop, concurrency=200, rate=400, passes=1, deadline=60, counts=None,
          request=None):
    """One wrong login from each of `sources` in turn (`passes` times over), `concurrency` at a
    time and at most `rate` a second, until all went, `stop` is set or `deadline` seconds passed.
    Gives how many were answered as checked and wrong, refused unchecked (429), and otherwise
    (in `counts` as they come, when given). A source listed K times in a row sends K at once."""
    if counts is None:
        counts = {}
    counts.update({"wrong": 0, "busy": 0, "other": 0})
    selector = selectors.DefaultSelector()
    request = request or login_request("wrong")
    pending = iter([source for _ in range(passes) for source in sources])
    open_count = 0
    sent = 0
    began = time.monotonic()
    end = began + deadline

    def start(source):
        family = socket.AF_INET6 if ":" in source else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
        else:
            sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
        sock.bind((source, 0))
        sock.setblocking(False)
        sock.connect_ex(("::1" if family == socket.AF_INET6 else "127.0.0.1", port))
        selector.register(sock, selectors.EVENT_WRITE, [b"", False])

    def finish(sock, data):
        selector.unregister(sock)
        sock.close()
        head, _, body = data.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1] if head.startswith(b"HTTP/") else b""
        text = body.decode("utf-8", "replace")
        if status == b"200" and WRONG in text:
            counts["wrong"] += 1
        elif status == b"429":
            counts["busy"] += 1
        else:
            counts["other"] += 1

    exhausted = False
    while (open_count or not exhausted) and time.monotonic() < end:
        while (not exhausted and open_count < concurrency and not stop.is_set()
               and sent < rate * (time.monotonic() - began + 0.1)):
            source = next(pending, None)
            if source is None:
                exhausted = True
                break
            start(source)
            open_count += 1
            sent += 1
        if stop.is_set():
            exhausted = True
        for key, _ in selector.select(timeout=0.1):
            sock, state = key.fileobj, key.data
            try:
                if not state[1]:
                    sock.send(request)
                    state[1] = True
                    selector.modify(sock, selectors.EVENT_READ, state)
                    continue
                got = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                got = b""
            if got:
                state[0] += got
                continue
            finish(sock, state[0])
            open_count -= 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return counts


def run_crowd(port, sources, **options):
    """The crowd in a thread: gives the thread, its stop flag and its counts as they come."""
    import threading
    stop = threading.Event()
    result = {"wrong": 0, "busy": 0, "other": 0}
    thread = threading.Thread(target=lambda: crowd(port, sources, stop, counts=result, **options))
    thread.start()
    return thread, stop, result


def login_with_cookie(port, source, cookie):
    """A right login from `source` carrying `cookie` (may be empty): (status, answer, set-cookie
    values)."""
    with connect(port, source) as sock:
        sock.sendall(login_request("secret", cookie))
        data = b""
        while got := sock.recv(65536):
            data += got
    head, _, text = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    cookies = [line.split(":", 1)[1].strip() for line in lines if line.lower().startswith("set-cookie:")]
    return int(lines[0].split(" ", 2)[1]), text.decode("utf-8", "replace"), cookies


def redfishtool_as(port, mode, *args):
    done = subprocess.run(["redfishtool", "-r", f"127.0.0.1:{port}", "-S", "Never", "-T", "60",
                           "-A", mode, "-u", "admin", "-p", "secret", *args],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def test_a_crowd_of_addresses_keeps_out_nobody_who_logged_in_before(set_up_server):
    raise_descriptor_limit()
    server, port = set_up_server(redfish={"enabled": True})
    # The browser logs in once and keeps the proof it is given; Redfish clients log in once from
    # their address.
    status, text, cookies = login_with_cookie(port, "127.0.0.1", "")
    assert status == 200 and json.loads(text)["success"] is True, text
    proofs = [c.split(";", 1)[0] for c in cookies if c.startswith("tessery_login_proof=")]
    proof = proofs[0] if proofs else ""
    for mode in ("Basic", "Session"):
        code, out = redfishtool_as(port, mode, "Systems")
        assert code == 0, out

    sources = [f"127.{20 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in range(5000)]
    thread, stop, counts = run_crowd(port, sources, passes=3, deadline=90)
    try:
        time.sleep(3)  # the crowd has filled every queue by now
        for round in range(5):
            # From an address of its own, so that only the browser's proof can vouch for it.
            status, text, _ = login_with_cookie(port, f"127.9.9.{round + 1}", proof)
            assert status == 200 and json.loads(text)["success"] is True, (round, status, text)
            for mode in ("Basic", "Session"):
                code, out = redfishtool_as(port, mode, "Systems")
                assert code == 0, (round, mode, out)
            time.sleep(1)
        assert thread.is_alive(), "the crowd ended before the checks did"
    finally:
        stop.set()
        thread.join()
    assert counts["wrong"] + counts["busy"] > 1000, counts
    assert len(proofs) == 1, cookies
    assert proof.split("=", 1)[1] not in server.log(), "the proof was logged"


@pytest.mark.parametrize("family", ["ipv6", "ipv4"])
def test_a_crowd_of_addresses_guesses_a_few_times_a_minute(set_up_server, family):
    """4,300 /64s of one /48, or 4,200 IPv4 addresses, each guessing once after an address that
    guessed 7 times: the checks of the password over all of them stay within the bound, and the
    address that guessed is not handed its free guesses back."""
    raise_descriptor_limit()
    if family == "ipv6":
        add_local_route("2001:db8:48::/48")
        guesser = "2001:db8:47::5"
        add_loopback_addresses([guesser])
        sources = [f"2001:db8:48:{i:x}::1" for i in range(4300)]
        _, port = set_up_server(address="::")
    else:
        guesser = "127.0.0.5"
        sources = [f"127.{40 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in range(4200)]
        _, port = set_up_server()
    for _ in range(7):
        assert login(port, "wrong", guesser)[0]["message"] == WRONG
    import threading
    started = time.monotonic()
    counts = crowd(port, sources, threading.Event(), deadline=40)
    took = time.monotonic() - started
    # The burst (30), then one each interval (10 s), with room for those already checking.
    assert counts["wrong"] <= 30 + took / 10 + 8, (counts, took)
    assert counts["other"] == 0, counts
    # Two more guesses: the second waits out the delay of 8 failures, or is refused unchecked.
    answers = []
    for _ in range(2):
        began = time.monotonic()
        with connect(port, guesser) as sock:
            sock.sendall(login_request("wrong"))
            status, text = read_answer(sock)
        answers.append((status, time.monotonic() - began))
    assert not all(status == 200 and took < 3.5 for status, took in answers), answers


def test_wrong_and_abandoned_logins_are_counted_not_logged_as_errors(set_up_server):
    server, port = set_up_server()
    for _ in range(5):  # the free failures
        assert login(port, "wrong", "127.0.0.7")[0]["message"] == WRONG
    # The next one waits out its delay; its client goes meanwhile.
    with connect(port, "127.0.0.7") as sock:
        sock.sendall(login_request("wrong"))
        time.sleep(0.2)
    time.sleep(1.5)
    assert login(port, "secret", "127.0.0.7")[0]["success"] is True
    errors = [line for line in server.lines if "ERROR" in line and any(
        word in line.lower() for word in ("password", "cancelled", "login", "/api/auth"))]
    assert errors == [], errors
    reports = [line for line in server.lines if "Login guard:" in line]
    assert reports and all(" WARN " in line for line in reports), reports


def first_login_after(port, sources, within):
    """Right logins, one at a time from each of `sources` (new to the server), until one gets
    in: the seconds that took, or fails once `within` seconds passed."""
    began = time.monotonic()
    for source in sources:
        status, text, _ = login_with_cookie(port, source, "")
        if status == 200:
            assert json.loads(text)["success"] is True, text
            return time.monotonic() - began
        assert status == 429, (status, text)
        assert time.monotonic() - began < within, f"refused for {within} s after the crowd"
        time.sleep(1)
    raise AssertionError("ran out of sources")


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_side_by_side_guesses_stay_within_the_bound_and_leave_no_lock_out(set_up_server, family):
    """Each fresh IPv4 address, or a fresh /48, sends 8 wrong logins at once. The checks over all
    of them stay within the bound (a burst of 30, then one per 10 s), and within a minute of the
    crowd's end a right login from an address new to the server gets in (the schedule is the
    secret's, whatever the family: checked once)."""
    raise_descriptor_limit()
    import threading
    if family == "ipv6":
        add_local_route("fd5a::/16")
        sources = [f"fd5a:{i:x}::{k + 1}" for i in range(1, 3000) for k in range(8)]
        _, port = set_up_server(address="::")
    else:
        sources = [f"127.{60 + i // 62500}.{i // 250 % 250}.{1 + i % 250}"
                   for i in range(3000) for _ in range(8)]
        _, port = set_up_server()
    stop = threading.Event()
    timer = threading.Timer(10, stop.set)
    started = time.monotonic()
    timer.start()
    try:
        # The last ones may wait for a turn of their address and then for one of the secret.
        counts = crowd(port, sources, stop, deadline=45)
    finally:
        timer.cancel()
    took = time.monotonic() - started
    assert counts["wrong"] + counts["busy"] > 1000, counts
    assert counts["wrong"] <= 30 + took / 10 + 8, (counts, took)
    assert counts["other"] == 0, counts
    if family == "ipv4":
        # The crowd's answers are in: the server counted its last guess by now.
        right = [f"127.250.0.{i}" for i in range(1, 91)]
        assert first_login_after(port, right, within=60) < 60


def test_the_owners_places_hold_through_a_crowd(set_up_server):
    """While a crowd of addresses uses the bound up: the owner's script, from an address that
    logged in before, gets in although 200 RTSP viewers logged in since; the owner's browser gets
    in with its proof from an address shared with guessers; and a copy of that proof carried by
    wrong logins from fresh addresses is worth a few guesses only."""
    raise_descriptor_limit()
    import threading
    rtsp_port = free_port()
    server, port = set_up_server(rtsp={"enabled": True, "bind": "127.0.0.1", "port": rtsp_port,
                                       "path": "live", "username": "u", "password": "p"})
    server.wait_for("RTSP service listening on 127.0.0.1:")
    status, text, cookies = login_with_cookie(port, "127.0.0.2", "")  # the browser
    assert status == 200 and json.loads(text)["success"] is True, text
    proof = next(c.split(";", 1)[0] for c in cookies if c.startswith("tessery_login_proof="))
    assert login(port, "secret", "127.0.0.1")[0]["success"] is True  # the script
    for i in range(200):
        assert rtsp_options(rtsp_port, "u", "p", f"127.0.1.{i + 1}")[0] == 200

    sources = [f"127.{20 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in range(20000)]
    thread, stop, counts = run_crowd(port, sources, deadline=120)
    guessing = threading.Event()
    guessed = []
    try:
        deadline = time.monotonic() + 30
        while counts["busy"] == 0:  # the crowd used the bound up
            assert time.monotonic() < deadline and thread.is_alive(), counts
            time.sleep(0.1)
        for round in range(5):
            answer, _ = login(port, "secret", "127.0.0.1")
            assert answer["success"] is True, (round, answer)

        def guess():
            while not guessing.is_set():
                with connect(port, "127.0.0.2") as sock:
                    sock.sendall(login_request("wrong"))
                    guessed.append(read_answer(sock)[0])
        guessers = [threading.Thread(target=guess) for _ in range(8)]
        for guesser in guessers:
            guesser.start()
        try:
            deadline = time.monotonic() + 60
            while len(guessed) < 8:  # the address has failed past its free guesses
                assert time.monotonic() < deadline, guessed
                time.sleep(0.1)
            for round in range(5):
                status, text, _ = login_with_cookie(port, "127.0.0.2", proof)
                assert status == 200 and json.loads(text)["success"] is True, (round, status, text)
        finally:
            guessing.set()
            for guesser in guessers:
                guesser.join()

        copied = crowd(port, [f"127.0.3.{i + 1}" for i in range(10) for _ in range(5)],
                       threading.Event(), request=login_request("wrong", proof))
        assert thread.is_alive(), "the crowd ended before the checks did"
    finally:
        stop.set()
        thread.join()
    assert copied["wrong"] <= 3 + 3, copied
    assert copied["wrong"] + copied["busy"] == 50, copied


def test_a_key_file_that_is_no_regular_file_holds_nothing_up(set_up_server, tmp_path):
    """A FIFO where the login proofs' key belongs: the server starts, logs in, and ends on
    SIGINT; the FIFO is left as it was."""
    server, port = set_up_server()
    assert server.stop() == 0, server.log()
    key = tmp_path / "data" / "login-proof.key"
    key.unlink()
    os.mkfifo(key)
    server = Server(["--data-dir", str(tmp_path / "data"), "--address", "127.0.0.1",
                     "--http-port", str(port)])
    try:
        wait_serving(server, "127.0.0.1", port)
        server.wait_for("login-proof.key is not a regular file")
        status, text, cookies = login_with_cookie(port, "127.0.0.1", "")
        assert status == 200 and json.loads(text)["success"] is True, text
        assert any(c.startswith("tessery_login_proof=") for c in cookies), cookies
        assert server.stop() == 0, server.log()
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
    assert key.is_fifo()
