"""The places of RustDesk peers that have not logged in, under a crowd of guessers from many
loopback addresses: the real binary, a fake rendezvous server, and our own test peers."""
import random
import socket
import threading
import time

import pytest

from rustdesk_peer import Client, FakeRelay, FakeRendezvous, Reader, load_modules, udp_and_tcp_port
from test_rustdesk import DEVICE_ID, seed_rustdesk

PASSWORD = "pass1234"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return load_modules(tmp_path_factory.mktemp("pb"))


class World:
    def __init__(self, pb, server, rendezvous, listen_port):
        self.pb = pb[1]
        self.server = server
        self.rendezvous = rendezvous
        self.listen_port = listen_port

    def connect(self, source="127.0.0.1", timeout=30):
        sock = socket.create_connection(("127.0.0.1", self.listen_port), timeout=timeout,
                                        source_address=(source, 0))
        client = Client(self.pb, sock)
        try:
            challenge = client.key_exchange(self.rendezvous.signing_pk, DEVICE_ID)
        except BaseException:
            sock.close()
            raise
        return client, challenge


@pytest.fixture
def appliance(pb, start_server, tmp_path):
    """Starts the appliance with the environment given; yields the world."""
    rendezvous_pb, _ = pb
    port = udp_and_tcp_port()
    rendezvous = FakeRendezvous(rendezvous_pb, port)
    relay = FakeRelay(rendezvous_pb)

    def start(env=None):
        data = tmp_path / "data"
        first = start_server(data_dir=data)
        first.wait_for("Server will listen")
        first.stop()
        seed_rustdesk(data, port, relay.port)
        server = start_server(data_dir=data, env=env)
        line = server.wait_for("RustDesk TCP listener started on 127.0.0.1:")
        assert rendezvous.registered.wait(60), server.log()
        return World(pb, server, rendezvous, int(line.rsplit(":", 1)[1]))

    yield start
    rendezvous.close()
    relay.close()


def login_response(m):
    return m.login_response if m.WhichOneof("union") == "login_response" else None


class Guesser(threading.Thread):
    """A peer from one address that sends wrong passwords on its connection for as long as it is
    answered, and connects again when it is closed."""

    def __init__(self, world, source, stop):
        super().__init__(daemon=True)
        self.world, self.source, self.stop = world, source, stop
        self.sock = None
        self.answered = 0
        self.connections = 0

    def run(self):
        while not self.stop.is_set():
            try:
                client, challenge = self.world.connect(self.source, timeout=300)
                self.sock = client.sock
                self.connections += 1
                while not self.stop.is_set():
                    client.login(challenge, "not-the-password")
                    while login_response(client.receive()) is None:
                        pass
                    self.answered += 1
            except Exception:  # closed or refused by the server, or stopped by the test
                pass
            finally:
                if self.sock is not None:
                    self.sock.close()
                    self.sock = None
            self.stop.wait(0.05)

    def end(self):
        sock = self.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def owner_logs_in(world, within=30):
    """True once the owner's client, trying again whenever it is turned away, logged in."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            client, challenge = world.connect(timeout=10)
        except (OSError, EOFError):
            time.sleep(0.2)
            continue
        with client.sock:
            try:
                client.login(challenge, PASSWORD)
                while (response := login_response(client.receive())) is None:
                    pass
            except (OSError, EOFError):
                time.sleep(0.2)
                continue
            assert response.WhichOneof("result") == "peer_info", response
            return True
    return False


SLOWED = "Please try 1 minute later"


def answer_to_password(world, source, password=PASSWORD):
    """"peer_info", or the error a login with `password` from `source` is answered; None when the
    server turned the connection away."""
    try:
        client, challenge = world.connect(source, timeout=60)
    except (OSError, EOFError):
        return None
    with client.sock:
        try:
            client.login(challenge, password)
            while (response := login_response(client.receive())) is None:
                pass
        except (OSError, EOFError):
            return None
    result = response.WhichOneof("result")
    return result if result == "peer_info" else response.error


CROWDS = {
    # Eight addresses with four guessing connections each take every place; one more connection
    # from each of them and eight more addresses press on past the bounds.
    "8 addresses": [f"127.0.0.{10 + a}" for a in range(8) for _ in range(5)]
                   + [f"127.0.0.{30 + a}" for a in range(8)],
    # As many addresses as places, four guessing connections each.
    "32 addresses": [f"127.0.{1 + a}.{10 + a}" for a in range(32) for _ in range(4)],
}


@pytest.mark.parametrize("crowd_name", list(CROWDS))
def test_the_owner_gets_in_through_a_crowd_of_guessers(appliance, crowd_name):
    world = appliance()
    # The owner's client logged in from its address before the crowd came.
    assert owner_logs_in(world)
    stop = threading.Event()
    crowd = [Guesser(world, source, stop) for source in CROWDS[crowd_name]]
    try:
        for g in crowd:
            g.start()
        deadline = time.monotonic() + 60
        while sum(g.answered > 0 for g in crowd) < 32 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert sum(g.answered > 0 for g in crowd) >= 32, [g.answered for g in crowd]
        time.sleep(2)

        for attempt in range(5):
            assert owner_logs_in(world), f"attempt {attempt}: the owner never logged in"
        # The right password from an address new to the server may go unchecked while the crowd
        # guesses: it is then answered as a slowed login, never as a wrong password.
        answers = [answer_to_password(world, "127.0.0.99") for _ in range(5)]
        assert not [a for a in answers if a not in ("peer_info", SLOWED, None)], answers
    finally:
        stop.set()
        for g in crowd:
            g.end()
        for g in crowd:
            g.join(30)
    lines = world.server.lines
    assert any("closed to make room: its logins failed" in l for l in lines)
    assert not [l for l in lines if "Bad file descriptor" in l]


def test_a_peer_not_logged_in_by_the_deadline_is_closed(appliance):
    world = appliance(env={"TESSERY_RUSTDESK_LOGIN_SECS": "4"})
    # Every deadline runs from its connection, so the time is taken before the first one.
    started = time.monotonic()
    owner, challenge = world.connect()
    owner.login(challenge, PASSWORD)
    reader = Reader(owner)
    assert reader.expect(login_response).WhichOneof("result") == "peer_info"

    # Guessing, asking for the password again and again, or sending nothing more after the key
    # exchange: none of them keeps the connection past the deadline.
    guesser, guess = world.connect("127.0.0.20")
    asking, ask = world.connect("127.0.0.21")
    quiet, _ = world.connect("127.0.0.22")
    closed = {"guesser": closed_while_trying(guesser, guess, "wrong", started),
              "asking": closed_while_trying(asking, ask, "", started, pause=0.5)}
    quiet.sock.settimeout(60)
    try:
        closed["quiet"] = quiet.sock.recv(1) == b""
    except socket.timeout:
        closed["quiet"] = False
    except OSError:
        closed["quiet"] = True
    assert closed == {"guesser": True, "asking": True, "quiet": True}

    # The peer that logged in stays past the deadline: its own probe is still answered.
    assert time.monotonic() - started >= 4
    probe = world.pb.PeerMessage()
    probe.delay_probe.stamp = 777
    probe.delay_probe.flag = True
    owner.send(probe)
    reader.expect(lambda m: m.delay_probe if m.WhichOneof("union") == "delay_probe"
                  and m.delay_probe.stamp == 777 else None, timeout=10)
    assert not reader.closed.is_set()
    for c in (owner, guesser, asking, quiet):
        c.sock.close()
    assert "no login within the time limit" in world.server.log()


def closed_while_trying(client, challenge, password, started, pause=0.0):
    """True when the server closes the connection while the peer keeps trying to log in, False when
    it is still answered a minute on."""
    client.sock.settimeout(60)
    try:
        while time.monotonic() - started < 60:
            client.login(challenge, password)
            while login_response(client.receive()) is None:
                pass
            time.sleep(pause)
    except socket.timeout:
        return False
    except (OSError, EOFError):
        return True
    return False


def test_a_peer_that_leaves_while_its_login_waits_is_closed_cleanly(appliance):
    world = appliance()
    # Its own connection's wait after a failure: a second wrong password waits, and the peer goes.
    for _ in range(3):
        client, challenge = world.connect("127.0.0.40")
        with client.sock:
            client.login(challenge, "wrong")
            assert login_response(client.receive()).WhichOneof("result") == "error"
            client.login(challenge, "wrong")
    # Its address's wait: after a few failures from one address each attempt from there waits,
    # on a fresh connection as well.
    for _ in range(8):
        client, challenge = world.connect("127.0.0.41")
        with client.sock:
            client.login(challenge, "wrong")
            client.sock.settimeout(0.3)
            try:
                client.receive()
            except socket.timeout:
                pass  # it waits: the peer goes now
    time.sleep(2)
    assert owner_logs_in(world)
    bad = [l for l in world.server.lines if "Bad file descriptor" in l]
    assert not bad, bad


class Squatter(threading.Thread):
    """A peer from one address that holds one connection and never sends a password: it opens a
    new one before the server's three seconds of grace are up, after the key exchange or sending
    nothing at all."""

    def __init__(self, world, source, exchange, stop):
        super().__init__(daemon=True)
        self.world, self.source, self.exchange, self.stop = world, source, exchange, stop
        self.held = 0
        self.sock = None

    def run(self):
        while not self.stop.is_set():
            try:
                if self.exchange:
                    self.sock = self.world.connect(self.source, timeout=60)[0].sock
                else:
                    self.sock = socket.create_connection(("127.0.0.1", self.world.listen_port),
                                                         timeout=60, source_address=(self.source, 0))
                self.held += 1
                self.stop.wait(random.uniform(1.0, 2.5))
            except (OSError, EOFError, AssertionError):  # turned away or closed by the server
                self.stop.wait(0.05)
            finally:
                if self.sock is not None:
                    self.sock.close()
                    self.sock = None


def test_the_owner_gets_in_through_a_young_crowd_that_sends_no_password(appliance):
    world = appliance()
    # The owner's client logged in from its address before the crowd came.
    assert owner_logs_in(world)
    stop = threading.Event()
    # Forty addresses, more than there are places: half do the key exchange, half send nothing.
    crowd = [Squatter(world, f"127.0.{1 + a}.{10 + a}", a % 2 == 0, stop) for a in range(40)]
    try:
        for s in crowd:
            s.start()
        # Every place is taken: the crowd itself is turned away.
        world.server.wait_for("Too many connections waiting for login", timeout=60)

        # Each round meets a crowd that has opened new connections since the last one.
        answers = []
        for _ in range(20):
            opened = sum(s.held for s in crowd)
            deadline = time.monotonic() + 60
            while sum(s.held for s in crowd) < opened + 10 and time.monotonic() < deadline:
                time.sleep(0.05)
            answers.append(answer_to_password(world, "127.0.0.1"))
        assert answers == ["peer_info"] * 20, answers
    finally:
        stop.set()
        for s in crowd:
            s.join(30)
    assert sum(s.held for s in crowd) >= 40 + 20 * 10, [s.held for s in crowd]
    assert any("closed to make room: a client that logged in before came" in l
               or "closed to make room: it sent nothing" in l for l in world.server.lines)
