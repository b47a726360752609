"""NBD virtual media end to end without the kernel driver.

nbdkit serves a disk image and a small relay carries its stream over /api/ws/msd/nbd, as the
browser would; a fake nbd-client built on nbdsh plays the kernel on the other side of the bridge:
it reads the size from the handshake into the fake /sys, waits until the LUN presents the device
and then reads and writes through the bridge.
"""
import asyncio
import json
import os
import socket
import stat
import subprocess
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, wait_ready
from test_virtual_media import LUN, UDC, gadget_tree

DISK_SIZE = 4 * 1024 * 1024

FAKE_CLIENT = """#!/bin/sh
# nbd-client as the bridge starts it: -b 4096 -B 1048576 -u SOCKET DEVICE, or -d DEVICE.
echo "$@" >> "{t}/nbd-client.log"
# Releasing the device clears its size, as the kernel does.
[ "$1" = "-d" ] && echo 0 > "{t}/root/sys/block/nbd0/size" && exit 0
mode=$(cat "{t}/mode")
[ "$mode" = "never" ] && echo $$ > "{t}/never.pid" && exec sleep 60
while [ "$mode" = "hold" ] && [ ! -e "{t}/go" ]; do sleep 0.05; done
# nbdsh runs on the system's python3, which has the nbd module.
PATH=/usr/bin:$PATH NBD_DEVICE="$7" exec nbdsh -u "nbd+unix:///?socket=$6" -c "exec(open('{t}/kernel.py').read())"
"""

# Runs inside nbdsh with its handle `h`, connected through the bridge.
KERNEL = """
import os, time
t = {t!r}
dev = os.environ['NBD_DEVICE']
mode = open(t + '/mode').read().strip()
if mode == 'nosize':
    time.sleep(60)
open(t + '/root/sys/block/nbd0/size', 'w').write('%d\\n' % (h.get_size() // 512))
lun = t + '/root/' + {lun!r} + '/file'
while open(lun).read().strip() != dev:
    time.sleep(0.05)
disk = open(t + '/disk.img', 'rb').read()
assert h.pread(65536, 0) == disk[:65536]
# Larger than the bridge's read buffer: the reply crosses it in several pieces.
assert h.pread(3 << 20, 512 * 1024) == disk[512 * 1024:512 * 1024 + (3 << 20)]
h.pwrite(b'\\xaa' * 4096, 1 << 20)
h.pwrite(bytes(range(256)) * 8192, 2 << 20)
h.flush()
open(t + '/result', 'w').write('ok')
time.sleep(1)  # past the bridge's settle pause, so the attachment is reported complete
"""


def curl_json(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True, timeout=90)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def nbd_server(start_server, tmp_path):
    root = tmp_path / "root"
    gadget_tree(root)
    (root / "dev" / "nbd0").write_bytes(b"")
    (root / "sys/block/nbd0").mkdir(parents=True)
    (root / "sys/block/nbd0/size").write_text("0\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    client = bin_dir / "nbd-client"
    client.write_text(FAKE_CLIENT.format(t=tmp_path))
    client.chmod(0o755)
    modprobe = bin_dir / "modprobe"
    modprobe.write_text(f'#!/bin/sh\necho "$@" >> "{tmp_path}/modprobe.log"\n')
    modprobe.chmod(0o755)
    (tmp_path / "kernel.py").write_text(KERNEL.format(t=str(tmp_path), lun=LUN))
    (tmp_path / "mode").write_text("normal")
    disk = tmp_path / "disk.img"
    disk.write_bytes(os.urandom(DISK_SIZE))
    nbdkit = subprocess.Popen(["nbdkit", "-f", "-U", str(tmp_path / "nbdkit.sock"), "file", str(disk)])

    env = {"TESSERY_PLATFORM_ROOT": str(root), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    data = tmp_path / "data"
    first = start_server(env=env, data_dir=data)
    wait_ready(first)
    setup = curl(port_of(first), "POST", "/api/setup/init",
                 body={"username": "admin", "password": "secret", "hid_backend": "otg",
                       "hid_otg_udc": UDC, "msd_enabled": True})
    assert setup.json()["success"] is True, setup.body
    assert first.stop() == 0
    server = start_server(env=env, data_dir=data)
    wait_ready(server)
    server.wait_for("MSD controller initialized")
    port = port_of(server)
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    deadline = time.monotonic() + 10
    while not (tmp_path / "nbdkit.sock").exists():
        assert time.monotonic() < deadline, "nbdkit did not start"
        time.sleep(0.05)
    yield server, tmp_path, port, sid
    nbdkit.terminate()
    nbdkit.wait(10)


def api(port, sid):
    return f"http://127.0.0.1:{port}/api", ["-H", f"Cookie: tessery_session={sid}"]


async def browser(port, sid, nbd_socket):
    """Plays the browser: the WebSocket carries nbdkit's stream both ways. Text messages it got."""
    texts = []
    url = f"ws://127.0.0.1:{port}/api/ws/msd/nbd"
    async with websockets.connect(url, extra_headers=[("Cookie", f"tessery_session={sid}")],
                                  max_size=None) as ws:
        reader, writer = await asyncio.open_unix_connection(str(nbd_socket))

        async def to_server():
            while data := await reader.read(1 << 20):
                await ws.send(data)

        pump = asyncio.create_task(to_server())
        try:
            async for message in ws:
                if isinstance(message, str):
                    texts.append(message)
                else:
                    writer.write(message)
                    await writer.drain()
        except websockets.ConnectionClosed:
            pass  # the server drops the socket when the bridge gives up before relaying
        finally:
            pump.cancel()
            writer.close()
    return texts


def run_browser(port, sid, t):
    return asyncio.run(asyncio.wait_for(browser(port, sid, t / "nbdkit.sock"), 90))


def connect_nbd(base, auth, **extra):
    return curl_json(*auth, "-H", "Content-Type: application/json",
                     "-d", json.dumps({"mode": "nbd", "file_size": DISK_SIZE, **extra}), f"{base}/msd/connect")


def client_runs(t):
    return [line.split() for line in (t / "nbd-client.log").read_text().splitlines()]


def test_reads_and_writes_cross_the_bridge(nbd_server):
    server, t, port, sid = nbd_server
    base, auth = api(port, sid)
    assert connect_nbd(base, auth, file_size=None) == {
        "success": False, "message": "Bad request: file_size required for nbd mode"}
    dev = str(t / "root/dev/nbd0")
    answer = connect_nbd(base, auth)
    assert answer == {"success": True, "message": "NBD session started, connect via WebSocket",
                      "nbd_session": {"nbd_device": dev, "file_size": DISK_SIZE, "cdrom": True}}
    assert connect_nbd(base, auth)["message"] == "Internal error: Already connected. Disconnect first."
    status = curl_json(*auth, f"{base}/msd/nbd/status")
    assert status == {"active": True, "session": answer["nbd_session"]}
    assert not (t / "modprobe.log").exists(), "nbd0 exists: the module counts as loaded"

    texts = run_browser(port, sid, t)
    assert texts == []
    assert (t / "result").exists(), server.log()
    image = (t / "disk.img").read_bytes()
    assert image[1 << 20:(1 << 20) + 4096] == b"\xaa" * 4096
    assert image[2 << 20:(2 << 20) + (2 << 20)] == bytes(range(256)) * 8192

    runs = client_runs(t)
    start = [r for r in runs if r[0] != "-d"]
    assert len(start) == 1 and start[0][:5] == ["-b", "4096", "-B", "1048576", "-u"] and start[0][6] == dev
    assert runs[-1] == ["-d", dev], "the teardown releases the device"
    server.wait_for("LUN configured successfully, NBD bridge fully operational")
    server.wait_for("nbd-client connection closed")
    server.wait_for("NBD WebSocket bridge cleanup complete")
    assert (t / "root" / LUN / "file").read_text().strip() == ""
    state = curl_json(*auth, f"{base}/msd/status")["state"]
    assert (state["mode"], state["connected"]) == ("none", False)
    assert curl_json(*auth, f"{base}/msd/nbd/status") == {"active": False, "session": None}
    assert not os.path.exists(os.path.dirname(start[0][5])), "the private socket directory is gone"


def test_lun_attributes_while_attached(nbd_server):
    server, t, port, sid = nbd_server
    base, auth = api(port, sid)
    (t / "mode").write_text("hold")
    connect_nbd(base, auth, cdrom=False)

    async def check():
        task = asyncio.create_task(browser(port, sid, t / "nbdkit.sock"))
        while not (t / "nbd-client.log").exists() or len(client_runs(t)) < 2:
            await asyncio.sleep(0.05)
        (t / "go").write_text("")
        lun = t / "root" / LUN
        while (lun / "file").read_text().strip() != str(t / "root/dev/nbd0"):
            await asyncio.sleep(0.05)
        attrs = {name: (lun / name).read_text().strip() for name in ["cdrom", "ro", "removable", "nofua"]}
        assert attrs == {"cdrom": "0", "ro": "1", "removable": "1", "nofua": "1"}
        return await task

    assert asyncio.run(asyncio.wait_for(check(), 90)) == []
    assert (t / "result").read_text() == "ok"


def test_a_foreign_local_connection_is_refused(nbd_server):
    server, t, port, sid = nbd_server
    base, auth = api(port, sid)
    (t / "mode").write_text("hold")
    connect_nbd(base, auth)

    async def intrude():
        task = asyncio.create_task(browser(port, sid, t / "nbdkit.sock"))
        while not (t / "nbd-client.log").exists() or len(client_runs(t)) < 2:
            await asyncio.sleep(0.05)
        path = client_runs(t)[-1][5]
        while not os.path.exists(path):
            await asyncio.sleep(0.05)
        mode = stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)
        assert mode == 0o700, oct(mode)
        # Same user, wrong process: turned away without a byte, and the real client still gets in.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as intruder:
            intruder.connect(path)
            intruder.settimeout(10)
            assert intruder.recv(100) == b""
        (t / "go").write_text("")
        return await task

    assert asyncio.run(asyncio.wait_for(intrude(), 90)) == []
    assert (t / "result").read_text() == "ok"
    server.wait_for("Refused NBD bridge connection from pid")


def test_accept_time_out_keeps_the_session_for_another_try(nbd_server):
    server, t, port, sid = nbd_server
    base, auth = api(port, sid)
    (t / "mode").write_text("never")
    connect_nbd(base, auth)
    began = time.monotonic()
    assert run_browser(port, sid, t) == []
    assert time.monotonic() - began >= 9.5
    server.wait_for("Timed out waiting for nbd-client to connect (10s)")
    assert curl_json(*auth, f"{base}/msd/nbd/status")["active"] is True
    assert curl_json(*auth, f"{base}/msd/status")["state"]["mode"] == "nbd"

    # The session waits for the browser again; its new client replaces the sleeping one.
    (t / "mode").write_text("normal")
    assert run_browser(port, sid, t) == []
    assert (t / "result").read_text() == "ok"
    assert curl_json(*auth, f"{base}/msd/nbd/status")["active"] is False
    assert not os.path.exists(f"/proc/{(t / 'never.pid').read_text().strip()}"), "the first client was ended"


def test_device_that_never_gets_a_size(nbd_server):
    server, t, port, sid = nbd_server
    base, auth = api(port, sid)
    (t / "mode").write_text("nosize")
    connect_nbd(base, auth)
    texts = run_browser(port, sid, t)
    dev = str(t / "root/dev/nbd0")
    assert texts == [f"ERROR:NBD device not ready: Internal error: NBD device {dev} "
                     "did not become ready within 30 seconds"]
    server.wait_for("NBD WebSocket bridge cleanup complete")
    assert client_runs(t)[-1] == ["-d", dev]
    assert curl_json(*auth, f"{base}/msd/status")["state"]["connected"] is False
