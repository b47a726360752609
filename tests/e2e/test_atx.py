"""ATX power and Wake-on-LAN on the real binary: GPIO chips answered by the LD_PRELOAD shim (the
libgpiod path runs for real), a FIFO as the USB HID relay, a pty pair as the serial relay, and a
local UDP listener compared with Debian's wakeonlan."""
import asyncio
import json
import os
import random
import select
import socket
import subprocess
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, wait_ready


def shim_env(tmp_path):
    lib = os.environ.get("GPIO_SHIM_LIB")
    if not lib:
        pytest.fail("GPIO_SHIM_LIB is not set (run through ctest)")
    (tmp_path / "dev").mkdir(exist_ok=True)
    (tmp_path / "shim").mkdir(exist_ok=True)
    return {
        "LD_PRELOAD": lib,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "GPIO_SHIM_PREFIX": str(tmp_path / "dev" / "gpiochip"),
        "GPIO_SHIM_DIR": str(tmp_path / "shim"),
        "GPIO_SHIM_CHARDEV": str(tmp_path / "dev" / "hidraw"),
    }


def logged_in(start_server, env):
    server = start_server(env=env)
    wait_ready(server)
    port = port_of(server)
    assert curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"}).json()["success"]
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    return server, port, sid


def shim_log(tmp_path, line):
    """(value, seconds) of every value the shim's chip line took, in order."""
    path = tmp_path / "shim" / "log"
    if not path.exists():
        return []
    out = []
    for row in path.read_text().splitlines():
        chip, offset, value, ns = row.split()
        if chip == "gpiochip0" and int(offset) == line:
            out.append((int(value), int(ns) / 1e9))
    return out


def read_exactly(fd, n, timeout=10):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            data += os.read(fd, n - len(data))
    return data


def test_presses_reach_gpio_relays_and_the_led_is_read(start_server, tmp_path):
    env = shim_env(tmp_path)
    chip = str(tmp_path / "dev" / "gpiochip0")
    hidraw = tmp_path / "dev" / "hidraw0"
    os.mkfifo(hidraw)
    hid_reader = os.open(hidraw, os.O_RDONLY | os.O_NONBLOCK)
    master, slave = os.openpty()
    relay = os.ttyname(slave)
    server, port, sid = logged_in(start_server, env)

    config = {"enabled": True,
              "power": {"driver": "gpio", "device": chip, "pin": 3, "active_level": "high"},
              "reset": {"driver": "usbrelay", "device": str(hidraw), "pin": 2},
              "led": {"enabled": True, "gpio_chip": chip, "gpio_pin": 7, "inverted": False}}
    stored = curl(port, "PATCH", "/api/config/atx", body=config, cookie=sid).json()
    assert stored["power"] == {"driver": "gpio", "device": chip, "pin": 3, "active_level": "high", "baud_rate": 9600}
    assert stored["reset"]["driver"] == "usbrelay"
    status = curl(port, "GET", "/api/atx/status", cookie=sid).json()
    assert status == {"available": True, "backend": "power: yes, reset: yes", "initialized": True,
                      "power_status": "off", "led_supported": True}

    # A regular file is not a device: refused before anything opens it.
    plain = tmp_path / "plain"
    plain.write_text("")
    refused = curl(port, "PATCH", "/api/config/atx", body={"reset": {"device": str(plain)}}, cookie=sid).json()
    assert refused == {"success": False,
                       "message": f"Bad request: reset device '{plain}' is not a character device"}

    for action, message in [("short", "Power short press executed"), ("reset", "Reset button pressed")]:
        done = curl(port, "POST", "/api/atx/power", body={"action": action}, cookie=sid).json()
        assert done == {"success": True, "message": message}
    changes = shim_log(tmp_path, 3)
    assert [v for v, _ in changes] == [0, 1, 0]
    held = changes[2][1] - changes[1][1]
    assert 0.5 <= held < 1.5, held
    reports = read_exactly(hid_reader, 27)
    off, on = bytes([0, 0xFD, 2] + [0] * 6), bytes([0, 0xFF, 2] + [0] * 6)
    assert reports == off + on + off  # the FIFO refuses the feature request: plain writes

    unknown = curl(port, "POST", "/api/atx/power", body={"action": "Short"}, cookie=sid).json()
    assert unknown["message"] == "Bad request: Unknown ATX action: Short. Valid actions: short, long, reset"

    # The LED line: status, and the device-info events of the event socket.
    (tmp_path / "shim" / "gpiochip0-7.in").write_text("1")
    assert curl(port, "GET", "/api/atx/status", cookie=sid).json()["power_status"] == "on"

    async def watch():
        seen = []
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/ws",
                                      extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["system.device_info"]}}))
            while not seen or seen[-1]["power_on"] is not False:
                message = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if message.get("event") != "system.device_info":
                    continue
                seen.append(message["data"]["atx"])
                if len(seen) == 1:
                    (tmp_path / "shim" / "gpiochip0-7.in").write_text("0")
        return seen

    seen = asyncio.run(watch())
    assert seen[0]["power_on"] is True and seen[0]["initialized"] is True
    assert seen[-1]["power_on"] is False  # the LED watch reported the change

    # The serial relay on a pty: the exact frames on the peer.
    serial = {"power": {"driver": "serial", "device": relay, "pin": 3, "baud_rate": 9600}}
    assert curl(port, "PATCH", "/api/config/atx", body=serial, cookie=sid).json()["power"]["device"] == relay
    assert read_exactly(master, 4) == bytes([0xA0, 0x03, 0x00, 0xA3])
    assert curl(port, "POST", "/api/atx/power", body={"action": "short"}, cookie=sid).json()["success"]
    assert read_exactly(master, 8) == bytes([0xA0, 0x03, 0x01, 0xA4, 0xA0, 0x03, 0x00, 0xA3])

    # A release that fails is an error, never a success.
    back = {"power": {"driver": "gpio", "device": chip, "pin": 3}}
    assert curl(port, "PATCH", "/api/config/atx", body=back, cookie=sid).json()["power"]["driver"] == "gpio"
    (tmp_path / "shim" / "fail-set-0").write_text("")
    failed = curl(port, "POST", "/api/atx/power", body={"action": "short"}, cookie=sid).json()
    assert failed == {"success": False, "message": "Internal error: GPIO release failed: Input/output error"}
    assert "Failed to release GPIO after 3 attempts" in server.log()
    (tmp_path / "shim" / "fail-set-0").unlink()
    os.close(hid_reader)
    os.close(master)
    os.close(slave)


def udp_listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", port))
    except OSError as e:
        pytest.skip(f"UDP port {port} cannot be bound here: {e}")
    s.settimeout(10)
    return s


def packet_for(s, mac):
    """The first datagram whose first address copy is `mac` (other runs may broadcast too)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        data = s.recv(2048)
        if data[6:12] == mac:
            return data
    raise AssertionError("no magic packet for the address")


def test_wake_on_lan_matches_wakeonlan_and_keeps_history(start_server, tmp_path):
    server, port, sid = logged_in(start_server, {})
    nine, seven = udp_listener(9), udp_listener(7)
    mac = bytes([0x02] + [random.randrange(256) for _ in range(5)])
    text = "-".join(f"{b:02x}" for b in mac)

    sent = curl(port, "POST", "/api/atx/wol", body={"mac_address": text}, cookie=sid).json()
    normal = text.upper().replace("-", ":")
    assert sent == {"success": True, "message": f"WOL packet sent to {normal}"}
    ours = packet_for(nine, mac)
    assert packet_for(seven, mac) == ours
    subprocess.run(["wakeonlan", "-i", "255.255.255.255", "-p", "9", normal], check=True, capture_output=True)
    assert packet_for(nine, mac) == ours and len(ours) == 102

    rows = subprocess.run(["sqlite3", str(tmp_path / "data" / "tessery.db"),
                           "SELECT mac_address FROM wol_history"], capture_output=True, text=True, check=True)
    assert rows.stdout.split() == [normal]
    history = curl(port, "GET", "/api/atx/wol/history?limit=0", cookie=sid).json()["history"]
    assert [h["mac_address"] for h in history] == [normal] and history[0]["updated_at"] > 1_600_000_000
    bad = curl(port, "GET", "/api/atx/wol/history?limit=x", cookie=sid)
    assert bad.status == 400 and bad.body.startswith("Failed to deserialize query string")
    wrong = curl(port, "POST", "/api/atx/wol", body={"mac_address": "aabbccddee"}, cookie=sid).json()
    assert wrong == {"success": False, "message": "Configuration error: Invalid MAC address format: AABBCCDDEE"}
    nine.close()
    seven.close()


def test_device_listings_over_a_platform_tree(start_server, tmp_path):
    root = tmp_path / "root"
    for d in ["dev", "sys/class/udc/fe980000.usb", "sys/class/hidraw/hidraw0/device",
              "sys/class/hidraw/hidraw1/device"]:
        (root / d).mkdir(parents=True)
    for name in ["gpiochip1", "gpiochip0", "hidraw0", "hidraw1", "ttyUSB0", "ttyACM1", "null"]:
        (root / "dev" / name).write_text("")
    (root / "sys/class/hidraw/hidraw0/device/uevent").write_text("HID_ID=0003:000016C0:000005DF\nHID_NAME=usbrelay2\n")
    (root / "sys/class/hidraw/hidraw1/device/uevent").write_text("HID_ID=0003:0000046D:0000C52B\n")
    server, port, sid = logged_in(start_server, {"TESSERY_PLATFORM_ROOT": str(root)})

    atx = curl(port, "GET", "/api/devices/atx", cookie=sid).json()
    assert atx["gpio_chips"] == ["/dev/gpiochip0", "/dev/gpiochip1"]
    assert atx["usb_relays"] == ["/dev/hidraw0"]
    assert {"/dev/ttyACM1", "/dev/ttyUSB0"} <= set(atx["serial_ports"])
    assert atx["serial_ports"] == sorted(set(atx["serial_ports"]))

    devices = curl(port, "GET", "/api/devices", cookie=sid).json()
    assert list(devices) == ["video", "serial", "audio", "udc", "extensions"]
    assert devices["udc"] == [{"name": "fe980000.usb"}]
    assert devices["extensions"] == {"ttyd_available": False, "rustdesk_available": True}
    assert curl(port, "GET", "/api/devices/atx").status == 401
