"""An independent RustDesk test peer: framing, address mangling, the fake rendezvous server and
relay, and the client side of the key exchange. Message modules come from our own .proto files
through protoc."""
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

import nacl.bindings as sodium
import nacl.utils

PROTO_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "src", "rustdesk", "proto")


def load_modules(out_dir):
    subprocess.run(["protoc", f"--python_out={out_dir}", f"-I{PROTO_DIR}", "rendezvous.proto", "message.proto"],
                   check=True)
    sys.path.insert(0, str(out_dir))
    import message_pb2  # noqa: E402
    import rendezvous_pb2  # noqa: E402
    return rendezvous_pb2, message_pb2


def frame(body):
    n = len(body)
    size = 1 if n <= 0x3F else 2 if n <= 0x3FFF else 3 if n <= 0x3FFFFF else 4
    return ((n << 2) | (size - 1)).to_bytes(size, "little") + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended inside a frame")
        data += chunk
    return data


def read_frame(sock):
    b0 = recv_exact(sock, 1)
    k = b0[0] & 3
    header = b0 + (recv_exact(sock, k) if k else b"")
    return recv_exact(sock, int.from_bytes(header, "little") >> 2)


def encode_addr(host, port, stamp=None):
    """The rendezvous protocol's mangled IPv4 form."""
    tm = (int(time.time() * 1_000_000) if stamp is None else stamp) & 0xFFFFFFFF
    ip = int.from_bytes(socket.inet_aton(host), "little")
    v = ((ip + tm) << 49) | (tm << 17) | ((tm & 0xFFFF) + port)
    return v.to_bytes(16, "little").rstrip(b"\0")


def decode_addr(data):
    if len(data) == 18:
        return socket.inet_ntop(socket.AF_INET6, data[:16]), int.from_bytes(data[16:], "little")
    n = int.from_bytes(data.ljust(16, b"\0"), "little")
    tm = (n >> 17) & 0xFFFFFFFF
    ip = ((n >> 49) - tm) & 0xFFFFFFFF
    return socket.inet_ntoa(ip.to_bytes(4, "little")), (n - tm) & 0xFFFF


def udp_and_tcp_port():
    """A port number free for both UDP and TCP on loopback."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            with socket.socket() as t:
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


class FakeRendezvous:
    """UDP registration plus the TCP side that receives RelayResponse and LocalAddr frames."""

    def __init__(self, pb, port):
        self.pb = pb
        self.port = port
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", port))
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", port))
        self.tcp.listen(16)
        self.signing_pk = None
        self.appliance = None
        self.received = queue.Queue()   # every RendezvousMessage from the appliance over UDP
        self.accepted = queue.Queue()   # (socket, first framed RendezvousMessage)
        self.registered = threading.Event()
        self._stop = False
        threading.Thread(target=self._serve_udp, daemon=True).start()
        threading.Thread(target=self._serve_tcp, daemon=True).start()

    def _serve_udp(self):
        while not self._stop:
            try:
                data, addr = self.udp.recvfrom(65535)
            except OSError:
                return
            m = self.pb.RendezvousMessage.FromString(data)
            self.appliance = addr
            self.received.put(m)
            reply = self.pb.RendezvousMessage()
            arm = m.WhichOneof("union")
            if arm == "register_pk":
                self.signing_pk = m.register_pk.pk
                reply.register_pk_response.result = 0
                reply.register_pk_response.keep_alive = 30
            elif arm == "register_id":
                reply.register_id_response.request_pk = self.signing_pk is None
                if self.signing_pk is not None:
                    self.registered.set()
            else:
                continue
            self.udp.sendto(reply.SerializeToString(), addr)

    def _serve_tcp(self):
        while not self._stop:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            conn.settimeout(30)
            first = self.pb.RendezvousMessage.FromString(read_frame(conn))
            self.accepted.put((conn, first))

    def send(self, message):
        self.udp.sendto(message.SerializeToString(), self.appliance)

    def expect(self, arm, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            m = self.received.get(timeout=max(0.1, deadline - time.monotonic()))
            if m.WhichOneof("union") == arm:
                return getattr(m, arm)

    def close(self):
        self._stop = True
        self.udp.close()
        self.tcp.close()


class FakeRelay:
    def __init__(self, pb):
        self.pb = pb
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(30)
            self.accepted.put((conn, self.pb.RendezvousMessage.FromString(read_frame(conn))))

    def close(self):
        self.sock.close()


class Client:
    """The client side of a peer session on an established stream."""

    def __init__(self, msg_pb, sock):
        self.pb = msg_pb
        self.sock = sock
        self.key = None
        self.tx = 0
        self.rx = 0

    def key_exchange(self, signing_pk, device_id):
        first = self.pb.PeerMessage.FromString(read_frame(self.sock))
        assert first.WhichOneof("union") == "signed_id"
        idpk = self.pb.IdPk.FromString(sodium.crypto_sign_open(first.signed_id.id, signing_pk))
        assert idpk.id == device_id
        pk, sk = sodium.crypto_box_keypair()
        self.key = nacl.utils.random(32)
        hello = self.pb.PeerMessage()
        hello.public_key.asymmetric_value = pk
        hello.public_key.symmetric_value = sodium.crypto_box(self.key, bytes(24), idpk.pk, sk)
        self.sock.sendall(frame(hello.SerializeToString()))
        challenge = self.receive()
        assert challenge.WhichOneof("union") == "hash"
        return challenge.hash

    def send(self, message, corrupt=False):
        body = message.SerializeToString()
        if self.key is not None:
            if not corrupt:
                self.tx += 1
            sealed = sodium.crypto_secretbox(body, (self.tx + (1 if corrupt else 0)).to_bytes(8, "little")
                                             + bytes(16), self.key)
            body = sealed[:-1] + bytes([sealed[-1] ^ 0x55]) if corrupt else sealed
        self.sock.sendall(frame(body))

    def plain_exchange(self):
        """The peer sends no key: the session stays unsealed."""
        first = self.pb.PeerMessage.FromString(read_frame(self.sock))
        assert first.WhichOneof("union") == "signed_id"
        hello = self.pb.PeerMessage()
        hello.public_key.SetInParent()
        self.sock.sendall(frame(hello.SerializeToString()))
        challenge = self.receive()
        assert challenge.WhichOneof("union") == "hash"
        return challenge.hash

    def login(self, challenge, password, proof=None):
        import hashlib
        if proof is None:
            h1 = hashlib.sha256(password.encode() + challenge.text_1.encode()).digest()
            proof = hashlib.sha256(h1 + challenge.text_2.encode()).digest()
        m = self.pb.PeerMessage()
        m.login_request.text_1 = "user"
        m.login_request.password = proof
        m.login_request.text_4 = "555000111"
        m.login_request.text_5 = "test-peer"
        self.send(m)

    def receive(self):
        body = read_frame(self.sock)
        if self.key is not None:
            self.rx += 1
            body = sodium.crypto_secretbox_open(body, self.rx.to_bytes(8, "little") + bytes(16), self.key)
        return self.pb.PeerMessage.FromString(body)


class Reader:
    """Receives every message of a session on its own thread, so the appliance's writes never
    stall; the test takes what it waits for from the queue."""

    def __init__(self, client):
        self.client = client
        self.messages = queue.Queue()
        self.closed = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                self.messages.put(self.client.receive())
        except (EOFError, OSError):
            self.closed.set()

    def expect(self, pick, timeout=30):
        """The first message for which `pick` returns something; the others are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.messages.get(timeout=max(0.1, deadline - time.monotonic()))
            got = pick(m)
            if got is not None:
                return got
