#!/usr/bin/python3
"""The server's memory over event sockets opened and closed: CLIENTS logged-in clients at once,
each in a loop opening /api/ws, subscribing to every topic, reading the first frame (the server's
ping) and closing, against the real binary with no camera. Reports the sockets per second, the
server's anonymous resident memory (RssAnon), threads and descriptors every tenth of the run, and
the growth per socket from the first tenth to the end: a closed socket should leave nothing.

Usage: event_socket_churn_bench.py <tessery binary> [sockets=300000] [clients=16]
"""
import asyncio
import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from server_wait import post, wait_http


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        name, _, value = line.partition(":")
        fields[name] = value.split()[0] if value.split() else ""
    return int(fields["RssAnon"]) / 1024, int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd"))


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + mask
            + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


SUBSCRIBE = masked_frame(1, b'{"type":"subscribe","payload":{"topics":["*"]}}')
CLOSE = masked_frame(8, b"\x03\xe8")


async def client(port, cookie, counter, total):
    while counter[0] < total:
        key = base64.b64encode(os.urandom(16)).decode()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                     f"Sec-WebSocket-Version: 13\r\nCookie: {cookie}\r\n\r\n".encode() + SUBSCRIBE)
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit(f"upgrade refused: {head.splitlines()[0]!r}")
        await reader.read(1)  # the server's first ping: the socket is being served
        writer.write(CLOSE)
        try:
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass
        writer.close()
        counter[0] += 1


async def churn(pid, port, cookie, total, clients):
    counter = [0]
    tasks = [asyncio.create_task(client(port, cookie, counter, total)) for _ in range(clients)]
    start = time.monotonic()
    marks, step = [], total // 10
    while not all(t.done() for t in tasks):
        await asyncio.sleep(0.1)
        if counter[0] >= (len(marks) + 1) * step:
            marks.append((counter[0], time.monotonic() - start, *status(pid)))
            print(f"{marks[-1][0]:>9} sockets {marks[-1][1]:7.1f} s  RssAnon {marks[-1][2]:6.1f} MB  "
                  f"threads {marks[-1][3]:>3}  descriptors {marks[-1][4]:>3}", flush=True)
    for t in tasks:
        t.result()
    return marks


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        args = [binary, "--data-dir", os.path.join(work, "data"), "--address", "127.0.0.1",
                "--http-port", str(port), "--log-level", "warn"]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_http(f"http://127.0.0.1:{port}/api/health", proc)
            post(port, "/api/setup/init", {"username": "admin", "password": "bench-password"})
            login = post(port, "/api/auth/login", {"username": "admin", "password": "bench-password"})
            cookie = login.getheader("Set-Cookie").split(";")[0]
            marks = asyncio.run(churn(proc.pid, port, cookie, total, clients))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)
    first, last = marks[0], marks[-1]
    per_socket = (last[2] - first[2]) * 1024 * 1024 / max(1, last[0] - first[0])
    print(f"event sockets: {last[0]} by {clients} clients at once, {last[0] / last[1]:.0f} a second; "
          f"RssAnon {first[2]:.1f} MB at {first[0]} -> {last[2]:.1f} MB at {last[0]}: "
          f"{per_socket:.1f} bytes per socket; threads {first[3]} -> {last[3]}, "
          f"descriptors {first[4]} -> {last[4]}")


if __name__ == "__main__":
    main()
