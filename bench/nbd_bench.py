#!/usr/bin/python3
"""The NBD bridge of the real binary against nbdkit directly, in the same run.

nbdkit's memory plugin is the disk; nbdcopy --connections=1 copies a file into it and the disk
out to null:, once straight against nbdkit's socket, once through the bridge: the fake
nbd-client that the server starts execs nbdcopy on the bridge socket, and a relay (python3-
websockets) plays the browser between /api/ws/msd/nbd and nbdkit. The relay is part of the
bridged path, as the browser is on the device.

Usage: nbd_bench.py <tessery binary> [MiB] [rounds]
"""
import asyncio
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

from msd_bench import cpu_seconds, curl, free_port, gadget_tree
from server_wait import wait_http

FAKE_CLIENT = """#!/bin/sh
export PATH=/usr/bin:$PATH
echo "$@" >> "{w}/nbd-client.log"
# The kernel's device loses its size when it is released.
[ "$1" = "-d" ] && echo 0 > "{w}/platform/sys/block/nbd0/size" && exit 0
echo $(( {size} / 512 )) > "{w}/platform/sys/block/nbd0/size"
echo $$ > "{w}/client.pid"
date +%s.%N > "{w}/client.start"
if [ "$(cat {w}/direction)" = "write" ]; then
  exec nbdcopy --connections=1 --no-extents "{w}/payload.img" "nbd+unix:///?socket=$6"
fi
exec nbdcopy --connections=1 --no-extents "nbd+unix:///?socket=$6" null:
"""


def start_tessery(binary, work, size):
    root, data, bin_dir = (os.path.join(work, d) for d in ("platform", "data", "bin"))
    gadget_tree(root)
    open(os.path.join(root, "dev", "nbd0"), "wb").close()
    os.makedirs(os.path.join(root, "sys/block/nbd0"))
    with open(os.path.join(root, "sys/block/nbd0/size"), "w") as f:
        f.write("0\n")
    os.makedirs(bin_dir)
    client = os.path.join(bin_dir, "nbd-client")
    with open(client, "w") as f:
        f.write(FAKE_CLIENT.format(w=work, size=size))
    os.chmod(client, 0o755)
    env = dict(os.environ, TESSERY_PLATFORM_ROOT=root, PATH=f"{bin_dir}:{os.environ['PATH']}")
    port = free_port()
    args = [binary, "--data-dir", data, "--http-port", str(port), "--address", "127.0.0.1"]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}/api"
    wait_http(f"{base}/health", proc)
    body = {"username": "admin", "password": "secret", "hid_backend": "otg", "hid_otg_udc": "fe980000.usb",
            "msd_enabled": True}
    curl("-H", "Content-Type: application/json", "-d", json.dumps(body), f"{base}/setup/init")
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"{base}/health", proc)
    time.sleep(1)
    headers = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json",
                              "-d", '{"username":"admin","password":"secret"}', f"{base}/auth/login"],
                             capture_output=True, text=True, check=True).stdout
    sid = next(line.split("=", 1)[1].split(";")[0] for line in headers.splitlines()
               if line.lower().startswith("set-cookie:") and "tessery_session=" in line)
    return proc, port, sid


async def relay(port, sid, nbd_socket):
    url = f"ws://127.0.0.1:{port}/api/ws/msd/nbd"
    async with websockets.connect(url, extra_headers=[("Cookie", f"tessery_session={sid}")],
                                  max_size=None, compression=None) as ws:
        reader, writer = await asyncio.open_unix_connection(nbd_socket, limit=4 << 20)

        async def to_server():
            while data := await reader.read(1 << 20):
                await ws.send(data)

        pump = asyncio.create_task(to_server())
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    writer.write(message)
                    await writer.drain()
        except websockets.ConnectionClosed:
            pass
        finally:
            pump.cancel()
            writer.close()


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def bridged(work, port, sid, nbd_socket, direction):
    """Seconds from nbdcopy's start to its end, through the bridge."""
    with open(os.path.join(work, "direction"), "w") as f:
        f.write(direction)
    for name in ("client.pid", "client.start"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))
    answer = json.loads(curl("-H", f"Cookie: tessery_session={sid}", "-H", "Content-Type: application/json",
                             "-d", json.dumps({"mode": "nbd", "file_size": 1}),
                             f"http://127.0.0.1:{port}/api/msd/connect"))
    assert answer["success"], answer
    result = {}

    async def run():
        task = asyncio.create_task(relay(port, sid, nbd_socket))
        while not os.path.exists(os.path.join(work, "client.start")):
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.01)
        pid = int(open(os.path.join(work, "client.pid")).read())
        while not ended(pid):
            await asyncio.sleep(0.001)
        result["end"] = time.time()
        await task

    asyncio.run(asyncio.wait_for(run(), 600))
    # The browser's socket drops as the relay ends; the storage is released just after.
    while json.loads(curl("-H", f"Cookie: tessery_session={sid}",
                          f"http://127.0.0.1:{port}/api/msd/status"))["state"]["connected"]:
        time.sleep(0.05)
    start = float(open(os.path.join(work, "client.start")).read())
    return result["end"] - start


def direct(work, nbd_socket, direction):
    uri = f"nbd+unix:///?socket={nbd_socket}"
    src, dst = (os.path.join(work, "payload.img"), uri) if direction == "write" else (uri, "null:")
    t0 = time.time()
    subprocess.run(["nbdcopy", "--connections=1", "--no-extents", src, dst], check=True)
    return time.time() - t0


def main():
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="nbd-bench-")
    procs = []
    try:
        size = mib << 20
        with open(os.path.join(work, "payload.img"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        nbd_socket = os.path.join(work, "nbdkit.sock")
        procs.append(subprocess.Popen(["nbdkit", "-f", "-U", nbd_socket, "memory", str(size)]))
        tessery, port, sid = start_tessery(binary, work, size)
        procs.append(tessery)
        while not os.path.exists(nbd_socket):
            time.sleep(0.01)
        times = {}
        for direction in ("write", "read"):
            for _ in range(rounds):
                times.setdefault(("direct", direction), []).append(direct(work, nbd_socket, direction))
                cpu0 = cpu_seconds([tessery.pid, os.getpid()])
                server0 = cpu_seconds([tessery.pid])
                times.setdefault(("bridge", direction), []).append(bridged(work, port, sid, nbd_socket, direction))
                times.setdefault(("server cpu", direction), []).append(cpu_seconds([tessery.pid]) - server0)
                times.setdefault(("relay cpu", direction), []).append(
                    cpu_seconds([tessery.pid, os.getpid()]) - cpu0 - times[("server cpu", direction)][-1])
        med = statistics.median
        print(f"disk: {mib} MiB (nbdkit memory), nbdcopy --connections=1, rounds: {rounds} (medians)")
        for direction in ("write", "read"):
            d, b = med(times[("direct", direction)]), med(times[("bridge", direction)])
            print(f"{direction:5}  nbdkit direct {mib / d:8.1f} MB/s   through the bridge {mib / b:8.1f} MB/s"
                  f"   ratio {d / b:.2f}   CPU per MB: server {med(times[('server cpu', direction)]) / mib * 1000:.2f} ms,"
                  f" browser relay {med(times[('relay cpu', direction)]) / mib * 1000:.2f} ms")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
