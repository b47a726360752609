"""RustDesk roads end to end: the real binary against a fake rendezvous server and relay on
loopback, with our own test peer on the client side of every connection."""
import base64
import json
import select
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

from rustdesk_peer import (Client, FakeRelay, FakeRendezvous, decode_addr, encode_addr, load_modules,
                           udp_and_tcp_port)

DEVICE_ID = "123456789"
RELAY_KEY = "relay-key-1"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return load_modules(tmp_path_factory.mktemp("pb"))


def seed_rustdesk(data, rendezvous_port, relay_port):
    with sqlite3.connect(data / "tessery.db") as db:
        value = json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])
        value["rustdesk"].update({"enabled": True, "rendezvous_server": f"127.0.0.1:{rendezvous_port}",
                                  "relay_server": f"127.0.0.1:{relay_port}", "relay_key": RELAY_KEY,
                                  "device_id": DEVICE_ID, "device_password": "pass1234"})
        db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(value),))


def stored_rustdesk(data):
    with sqlite3.connect(data / "tessery.db") as db:
        return json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])["rustdesk"]


def start_appliance(start_server, tmp_path, rendezvous_port, relay_port):
    data = tmp_path / "data"
    first = start_server(data_dir=data)
    first.wait_for("Server will listen")
    first.stop()
    seed_rustdesk(data, rendezvous_port, relay_port)
    server = start_server(data_dir=data)
    line = server.wait_for("RustDesk TCP listener started on 127.0.0.1:")
    return server, data, int(line.rsplit(":", 1)[1])


@pytest.fixture
def world(pb, start_server, tmp_path):
    rendezvous_pb, _ = pb
    port = udp_and_tcp_port()
    rendezvous = FakeRendezvous(rendezvous_pb, port)
    relay = FakeRelay(rendezvous_pb)
    server, data, listen_port = start_appliance(start_server, tmp_path, port, relay.port)
    assert rendezvous.registered.wait(60), server.log()
    yield rendezvous, relay, server, data, listen_port
    rendezvous.close()
    relay.close()


def handshake(pb, rendezvous, sock):
    challenge = Client(pb[1], sock).key_exchange(rendezvous.signing_pk, DEVICE_ID)
    assert challenge.text_1 == DEVICE_ID
    assert challenge.text_2  # a fresh challenge per connection


def test_registers_and_publishes_its_key(pb, world):
    rendezvous, _, server, data, _ = world
    server.wait_for("Public key registered successfully")
    assert len(rendezvous.signing_pk) == 32
    stored = stored_rustdesk(data)
    # The key the server learnt is the one kept for the next start; secrets never reach the log.
    assert base64.b64decode(stored["signing_public_key"]) == rendezvous.signing_pk
    assert len(base64.b64decode(stored["signing_private_key"])) == 64
    assert stored["private_key"] not in server.log()
    assert stored["signing_private_key"] not in server.log()
    assert "pass1234" not in server.log()


def test_direct_connection(pb, world):
    rendezvous, _, _, _, listen_port = world
    with socket.create_connection(("127.0.0.1", listen_port), timeout=30) as sock:
        handshake(pb, rendezvous, sock)


def test_punch_hole_to_a_listener(pb, world):
    rendezvous, relay, server, _, _ = world
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        addr = encode_addr("127.0.0.1", listener.getsockname()[1])
        request = pb[0].RendezvousMessage()
        request.punch_hole.socket_addr = addr
        request.punch_hole.nat_type = 1
        rendezvous.send(request)
        sent = rendezvous.expect("punch_hole_sent")
        assert (sent.socket_addr, sent.id, sent.version, sent.nat_type) == (addr, DEVICE_ID, "0.2.2", 1)
        assert sent.relay_server == f"127.0.0.1:{relay.port}"
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(30)
            handshake(pb, rendezvous, conn)


def expect_relay(pb, rendezvous, relay, addr, uuid=None):
    conn, first = rendezvous.accepted.get(timeout=30)
    conn.close()
    response = first.relay_response
    assert first.WhichOneof("union") == "relay_response"
    assert (response.socket_addr, response.id, response.version) == (addr, DEVICE_ID, "0.2.2")
    assert response.relay_server == f"127.0.0.1:{relay.port}"
    if uuid is not None:
        assert response.uuid == uuid
    sock, request = relay.accepted.get(timeout=30)
    assert request.request_relay.uuid == response.uuid
    assert request.request_relay.relay_key == RELAY_KEY
    assert request.request_relay.socket_addr == addr
    with sock:
        handshake(pb, rendezvous, sock)


def test_punch_hole_to_a_closed_port_falls_back_to_relay(pb, world):
    rendezvous, relay, _, _, _ = world
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    addr = encode_addr("127.0.0.1", closed)
    request = pb[0].RendezvousMessage()
    request.punch_hole.socket_addr = addr
    rendezvous.send(request)
    expect_relay(pb, rendezvous, relay, addr)


def test_request_relay(pb, world):
    rendezvous, relay, _, _, _ = world
    addr = encode_addr("192.0.2.10", 40000)
    request = pb[0].RendezvousMessage()
    request.request_relay.uuid = "6a0c7d2e-1111-4222-8333-444455556666"
    request.request_relay.socket_addr = addr
    rendezvous.send(request)
    expect_relay(pb, rendezvous, relay, addr, uuid="6a0c7d2e-1111-4222-8333-444455556666")


def test_fetch_local_addr(pb, world):
    rendezvous, _, _, _, listen_port = world
    addr = encode_addr("192.0.2.11", 40001)
    request = pb[0].RendezvousMessage()
    request.fetch_local_addr.socket_addr = addr
    rendezvous.send(request)
    conn, first = rendezvous.accepted.get(timeout=30)
    with conn:
        assert first.WhichOneof("union") == "local_addr"
        local = first.local_addr
        assert (local.socket_addr, local.id, local.version) == (addr, DEVICE_ID, "0.2.2")
        host, port = decode_addr(local.local_addr)
        assert port == listen_port
        own = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout
        assert f"inet {host}/" in own
        handshake(pb, rendezvous, conn)


def test_mediator_recovers_when_the_server_starts_later(pb, start_server, tmp_path):
    rendezvous_pb, _ = pb
    port = udp_and_tcp_port()
    relay = FakeRelay(rendezvous_pb)
    server, _, _ = start_appliance(start_server, tmp_path, port, relay.port)
    server.wait_for("Rendezvous mediator error", timeout=60)
    rendezvous = FakeRendezvous(rendezvous_pb, port)
    try:
        assert rendezvous.registered.wait(60), server.log()
    finally:
        rendezvous.close()
        relay.close()
    assert server.stop() == 0
    assert "Stopping RustDesk service" in server.log()


def ended_by_server(socks, settle=2):
    """Which of `socks` the server has ended: waits up to a minute for the first, then `settle`
    seconds more for the others."""
    ended = set()
    deadline = time.monotonic() + 60
    while len(ended) < len(socks):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s for s in socks if s not in ended], [], [], left)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                if not ended:
                    deadline = min(deadline, time.monotonic() + settle)
                ended.add(s)
    return [s in ended for s in socks]


def test_listener_follows_the_configured_address(world):
    _, _, server, _, _ = world
    # The server runs with --address 127.0.0.1: no listener on every address, none on IPv6.
    assert "RustDesk TCP listener started on 0.0.0.0" not in server.log()
    assert "RustDesk TCP listener started on [::]" not in server.log()


def test_idle_and_unfinished_connections_shut_no_peer_out(pb, world):
    rendezvous, _, server, _, listen_port = world
    log_start = len(server.lines)
    held = []
    try:
        # Unfinished frames of almost 4 MiB from several addresses: what they may hold in all is
        # bounded, so the ones past it are closed while the first ones stay.
        unfinished = []
        for i in range(8):
            sock = socket.create_connection(("127.0.0.1", listen_port), timeout=30,
                                            source_address=(f"127.0.0.{10 + i}", 0))
            unfinished.append(sock)
            try:
                sock.sendall(bytes([0xFE, 0xFF, 0xFF]) + b"x" * (3 * 1024 * 1024))
            except OSError:
                pass  # closed by the server while sending
        held += unfinished
        closed = ended_by_server(unfinished)
        assert 1 <= closed.count(True) < len(unfinished), closed

        # Idle connections past every bound, from this address and from others: the oldest silent
        # ones make room, so a real peer still gets in, from here as well.
        for i in range(40):
            held.append(socket.create_connection(("127.0.0.1", listen_port), timeout=30))
            held.append(socket.create_connection(("127.0.0.1", listen_port), timeout=30,
                                                 source_address=(f"127.0.0.{20 + i % 10}", 0)))
        with socket.create_connection(("127.0.0.1", listen_port), timeout=30) as sock:
            handshake(pb, rendezvous, sock)
    finally:
        for sock in held:
            sock.close()

    # A burst of connections that come and go does not write a few lines each.
    for _ in range(200):
        socket.create_connection(("127.0.0.1", listen_port), timeout=30).close()
    time.sleep(1)
    with socket.create_connection(("127.0.0.1", listen_port), timeout=30) as sock:
        handshake(pb, rendezvous, sock)
    lines = server.lines[log_start:]
    for text in ("Accepted direct connection from", "New connection from", "closed"):
        assert len([l for l in lines if text in l]) < 40, (text, len(lines))


# The file-action messages as a RustDesk peer's own schema has them, in a package of their own.
PEER_FILE_ACTIONS = """
syntax = "proto3";
package peer;
message FileRemoveDir { int32 id = 1; string path = 2; bool recursive = 3; }
message FileRename { int32 id = 1; string path = 2; string new_name = 3; }
message FileAction { oneof union { FileRemoveDir remove_dir = 5; FileRename rename = 10; } }
message Message { oneof union { FileAction file_action = 17; } }
"""


def test_file_actions_read_as_the_peer_wrote_them(pb, tmp_path):
    (tmp_path / "peer_file_actions.proto").write_text(PEER_FILE_ACTIONS)
    subprocess.run(["protoc", f"--python_out={tmp_path}", f"-I{tmp_path}", "peer_file_actions.proto"],
                   check=True)
    sys.path.insert(0, str(tmp_path))
    import peer_file_actions_pb2 as peer

    sent = peer.Message()
    sent.file_action.remove_dir.id = 7
    sent.file_action.remove_dir.path = "/srv/old"
    sent.file_action.remove_dir.recursive = True
    ours = pb[1].PeerMessage.FromString(sent.SerializeToString())
    assert ours.file_action.WhichOneof("action") == "item_5"
    remove = ours.file_action.item_5
    assert (remove.id, remove.path, remove.recursive) == (7, "/srv/old", True)
    assert len(remove.ListFields()) == 3  # nothing was left as an unknown field

    sent = peer.Message()
    sent.file_action.rename.id = 8
    sent.file_action.rename.path = "/srv/a"
    sent.file_action.rename.new_name = "b"
    ours = pb[1].PeerMessage.FromString(sent.SerializeToString())
    assert ours.file_action.WhichOneof("action") == "item_10"
    assert (ours.file_action.item_10.value_1, ours.file_action.item_10.text_2,
            ours.file_action.item_10.text_3) == (8, "/srv/a", "b")


def test_a_start_without_an_id_server_says_why_in_chromium(start_server, tmp_path):
    import os
    import shutil
    from api_client import curl, port_of, session_of, wait_ready
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    assert curl(port, "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret"}).json()["success"] is True
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    # The API's answer says why it does not run.
    answer = curl(port, "POST", "/api/config/rustdesk/start", cookie=sid).json()
    assert answer == {"success": False,
                      "message": "Configuration error: Failed to start RustDesk service: no ID server is set"}

    work = tmp_path / "ui"
    work.mkdir()
    cookie = {"name": "tessery_session", "value": sid, "domain": "127.0.0.1", "path": "/", "expires": -1,
              "httpOnly": True, "secure": False, "sameSite": "Lax"}
    (work / "storage.json").write_text(json.dumps({"cookies": [cookie], "origins": []}))
    page = Driver("rustdeskIncomplete", f"http://127.0.0.1:{port}", work).finish()
    assert page.value("before") == "stopped"
    assert page.value("refused") == "Failed to start RustDesk service: no ID server is set", page.reports
    assert page.value("field") == page.value("refused")
    assert (page.value("started"), page.value("after")) == (0, "stopped")
    assert not [r for r in page.reports if "pageerror" in r], page.reports
    # The log says why too, and nothing says it started.
    server.wait_for("RustDesk configuration is incomplete: no ID server is set")
    assert not [l for l in server.lines if "RustDesk service started" in l]
