"""The HID socket end to end: a temporary gadget tree, raw ptys as /dev/hidg0..3, the real binary."""
import asyncio
import os
import select
import time
import tty

import websockets

from api_client import curl, port_of, session_of, wait_ready

UDC = "fe980000.usb"


class Node:
    """A raw pty whose slave stands in for one hidg node; the test holds the master."""

    def __init__(self, link):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        os.symlink(os.ttyname(self.slave), link)

    def read(self, n, timeout=3.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"wanted {n} bytes, got {data.hex()}")
            if select.select([self.master], [], [], left)[0]:
                data += os.read(self.master, n - len(data))
        return data

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def gadget_tree(root):
    for d in ["sys/kernel/config/usb_gadget", f"sys/class/udc/{UDC}", "dev", "proc", "sys/module/libcomposite"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "sys/class/udc" / UDC / "state").write_text("configured\n")
    (root / "proc/mounts").write_text(f"configfs {root}/sys/kernel/config configfs rw 0 0\n")
    return [Node(str(root / "dev" / f"hidg{i}")) for i in range(4)]


async def hid_session(port, sid, nodes):
    uri = f"ws://127.0.0.1:{port}/api/ws/hid"
    async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
        assert await asyncio.wait_for(ws.recv(), 5) == b"\x00"  # back-end available
        await ws.send(bytes([0x01, 0x00, 0x04, 0x02]))  # A down with left shift
        assert nodes[0].read(8) == bytes([0x02, 0, 0x04, 0, 0, 0, 0, 0])
        await ws.send(bytes([0x01, 0x01, 0x04, 0x00]))  # A up
        assert nodes[0].read(8) == bytes(8)
        await ws.send(bytes([0x02, 0x00, 0x05, 0x00, 0xFD, 0xFF, 0x00]))  # move by (5, -3)
        assert nodes[1].read(4) == bytes([0x00, 0x05, 0xFD, 0x00])
        await ws.send(bytes([0x02, 0x01, 0x34, 0x12, 0x02, 0x01, 0x00]))  # absolute (0x1234, 0x0102)
        assert nodes[2].read(6) == bytes([0x00, 0x34, 0x12, 0x02, 0x01, 0x00])
        await ws.send("text is refused")
        assert await asyncio.wait_for(ws.recv(), 5) == b"\x02"
        await ws.send(bytes([0x01, 0x00, 0x05, 0x00]))  # B held while the socket closes
        assert nodes[0].read(8) == bytes([0, 0, 0x05, 0, 0, 0, 0, 0])
    # Closing the socket releases whatever was held.
    assert nodes[0].read(8) == bytes(8)


def test_hid_socket_types_moves_and_releases(start_server, tmp_path):
    root = tmp_path / "platform"
    nodes = gadget_tree(root)
    try:
        server = start_server(env={"TESSERY_PLATFORM_ROOT": str(root)})
        wait_ready(server)
        port = port_of(server)
        setup = curl(port, "POST", "/api/setup/init",
                     body={"username": "admin", "password": "secret", "hid_backend": "otg",
                           "hid_otg_udc": UDC, "hid_otg_keyboard_leds": True, "msd_enabled": False})
        assert setup.json()["success"] is True, setup.body
        sid = session_of(curl(port, "POST", "/api/auth/login",
                              body={"username": "admin", "password": "secret"}))

        status = curl(port, "GET", "/api/hid/status", cookie=sid).json()
        assert status["backend"] == "otg" and status["available"] is True, status

        asyncio.run(hid_session(port, sid, nodes))

        # The host turns Caps Lock on: the LED byte comes back through the keyboard node.
        os.write(nodes[0].master, b"\x02")
        deadline = time.monotonic() + 5
        while True:
            leds = curl(port, "GET", "/api/hid/status", cookie=sid).json()["led_state"]
            if leds["caps_lock"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert leds == {"num_lock": False, "caps_lock": True, "scroll_lock": False,
                        "compose": False, "kana": False}

        reset = curl(port, "POST", "/api/hid/reset", cookie=sid)
        assert reset.json() == {"success": True, "message": "HID state reset"}
        check = curl(port, "GET", "/api/hid/otg/self-check", cookie=sid)
        assert check.status == 200 and check.json()["hid_backend"] == "Otg", check.body
        refused = curl(port, "PATCH", "/api/config/hid", cookie=sid, body={"ch9329_baudrate": 4800})
        assert refused.json()["message"].startswith("Bad request: Invalid baudrate")
        patched = curl(port, "PATCH", "/api/config/hid", cookie=sid,
                       body={"otg_descriptor": {"product": "Bench KVM"}})
        assert patched.json()["otg_descriptor"]["product"] == "Bench KVM", patched.body
        assert patched.json()["otg_descriptor"]["manufacturer"] == "Tessery"
        assert curl(port, "GET", "/api/config/hid", cookie=sid).body == patched.body
        strings = root / "sys/kernel/config/usb_gadget/tessery/strings/0x409/product"
        assert strings.read_text().strip() == "Bench KVM"
        server.wait_for("HID backend reloaded successfully: Otg")

        # No report bytes in the log: typed text may be a password.
        assert not any("04 00 00" in line or "[2, 0, 4" in line for line in server.lines)
        assert server.stop() == 0
    finally:
        for n in nodes:
            n.close()
