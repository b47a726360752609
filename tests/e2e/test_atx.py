"""ATX power and Wake-on-LAN on the real binary: GPIO chips answered by the LD_PRELOAD shim (the
libgpiod path runs for real), a FIFO as the USB HID relay, a pty pair as the serial relay, and a
local UDP listener compared with Debian's wakeonlan."""
import asyncio
import json
import os
import random
import select
import shutil
import socket
import subprocess
import threading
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
              "reset": {"driver": "gpio", "device": chip, "pin": 4, "active_level": "low"},
              "led": {"enabled": True, "gpio_chip": chip, "gpio_pin": 7, "inverted": False}}
    stored = curl(port, "PATCH", "/api/config/atx", body=config, cookie=sid).json()
    assert stored["power"] == {"driver": "gpio", "device": chip, "pin": 3, "active_level": "high", "baud_rate": 9600}
    assert stored["reset"]["active_level"] == "low"
    status = curl(port, "GET", "/api/atx/status", cookie=sid).json()
    assert status == {"available": True, "backend": "power: yes, reset: yes", "initialized": True,
                      "power_status": "off", "led_supported": True}

    # A regular file is not a device: refused before anything opens it.
    plain = tmp_path / "plain"
    plain.write_text("")
    refused = curl(port, "PATCH", "/api/config/atx", body={"reset": {"device": str(plain)}}, cookie=sid).json()
    assert refused == {"success": False,
                       "message": f"Bad request: reset device '{plain}' is not a character device"}
    # A character device of another kind: the terminal is no GPIO chip, the chip no serial port.
    wrong = [({"power": {"device": relay}}, f"power device '{relay}' is not a GPIO chip"),
             ({"reset": {"driver": "serial", "device": chip}}, f"reset device '{chip}' is not a serial port"),
             ({"led": {"gpio_chip": relay}}, f"led device '{relay}' is not a GPIO chip")]
    for body, message in wrong:
        answer = curl(port, "PATCH", "/api/config/atx", body=body, cookie=sid).json()
        assert answer == {"success": False, "message": f"Bad request: {message}"}, body

    # Each press holds its line at the active level for its length, from the rest level.
    presses = [("short", "Power short press executed", 3, 1, 0.5),
               ("long", "Power long press (force off) executed", 3, 1, 5.0),
               ("reset", "Reset button pressed", 4, 0, 0.5)]
    for action, message, line, active, length in presses:
        before = len(shim_log(tmp_path, line))
        done = curl(port, "POST", "/api/atx/power", body={"action": action}, cookie=sid).json()
        assert done == {"success": True, "message": message}
        changes = shim_log(tmp_path, line)[before:]
        assert [v for v, _ in changes][-2:] == [active, 1 - active], (action, changes)
        held = changes[-1][1] - changes[-2][1]
        assert length <= held < length + 1.0, (action, held)
    assert [v for v, _ in shim_log(tmp_path, 4)][0] == 1  # the low-active line starts released

    # The USB HID relay: the FIFO refuses the feature request, so the reports are plain writes.
    relay_reset = {"reset": {"driver": "usbrelay", "device": str(hidraw), "pin": 2}}
    assert curl(port, "PATCH", "/api/config/atx", body=relay_reset, cookie=sid).json()["reset"]["driver"] == "usbrelay"
    off, on = bytes([0, 0xFD, 2] + [0] * 6), bytes([0, 0xFF, 2] + [0] * 6)
    assert read_exactly(hid_reader, 9) == off  # released when it is set up
    done = curl(port, "POST", "/api/atx/power", body={"action": "reset"}, cookie=sid).json()
    assert done == {"success": True, "message": "Reset button pressed"}
    assert read_exactly(hid_reader, 18) == on + off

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
    server.wait_for("Failed to release GPIO after 3 attempts")
    (tmp_path / "shim" / "fail-set-0").unlink()
    assert server.stop() == 0, server.log()  # shutdown releases everything, sanitizers silent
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
    # Through the loopback interface: the broadcast never leaves this machine.
    assert curl(port, "PATCH", "/api/config/atx", body={"wol_interface": "lo"}, cookie=sid).json()["wol_interface"] == "lo"
    nine, seven = udp_listener(9), udp_listener(7)
    mac = bytes([0x02] + [random.randrange(256) for _ in range(5)])
    text = "-".join(f"{b:02x}" for b in mac)

    sent = curl(port, "POST", "/api/atx/wol", body={"mac_address": text}, cookie=sid).json()
    normal = text.upper().replace("-", ":")
    assert sent == {"success": True, "message": f"WOL packet sent to {normal}"}
    ours = packet_for(nine, mac)
    assert packet_for(seven, mac) == ours
    subprocess.run(["wakeonlan", "-i", "127.0.0.1", "-p", "9", normal], check=True, capture_output=True)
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
    assert server.stop() == 0, server.log()


def write_tree(root, files, links=()):
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    for path, target in links:
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / path)


def usb_device(path, **attrs):
    return {f"{path}/{name}": text for name, text in attrs.items()}


# A board with a UDC, two GPIO chips, a relay board and a plain HID node, two serial adapters, and
# on the USB bus a root hub, a capture stick with two nodes (interface directory below it) and a
# device whose attributes mostly cannot be read.
FULL_FILES = {
    "dev/gpiochip1": "", "dev/gpiochip0": "", "dev/hidraw0": "", "dev/hidraw1": "",
    "dev/ttyUSB0": "", "dev/ttyACM1": "", "dev/null": "",
    "sys/class/udc/fe980000.usb/state": "not attached\n",
    "sys/class/hidraw/hidraw0/device/uevent": "HID_ID=0003:000016C0:000005DF\nHID_NAME=usbrelay2\n",
    "sys/class/hidraw/hidraw1/device/uevent": "HID_ID=0003:0000046D:0000C52B\n",
    **usb_device("sys/devices/usb1", busnum="1\n", devnum="1\n", idVendor="1d6b\n", idProduct="0002\n",
                 product="xHCI Host Controller\n", speed="480\n", authorized="1\n"),
    **usb_device("sys/devices/usb1/1-1", busnum="1\n", devnum="5\n", idVendor="534d\n",
                 idProduct="2109\n", product="USB Video\n", manufacturer="MACROSILICON\n",
                 speed="480\n", authorized="abc\n"),
    "sys/devices/usb1/1-1/1-1:1.0/bInterfaceClass": "0e\n",
    **usb_device("sys/devices/usb2/2-1", busnum="+2\n", devnum="3\n", authorized="1\n"),
    "sys/bus/usb/drivers/usb/bind": "",
}
FULL_LINKS = [
    ("sys/bus/usb/devices/usb1", "../../../devices/usb1"),
    ("sys/bus/usb/devices/1-1", "../../../devices/usb1/1-1"),
    ("sys/bus/usb/devices/1-1:1.0", "../../../devices/usb1/1-1/1-1:1.0"),
    ("sys/bus/usb/devices/2-1", "../../../devices/usb2/2-1"),
    ("sys/devices/usb1/driver", "../../bus/usb/drivers/usb"),
    ("sys/devices/usb1/1-1/driver", "../../../bus/usb/drivers/usb"),
    ("sys/class/video4linux/video0/device", "../../../devices/usb1/1-1/1-1:1.0"),
    ("sys/class/video4linux/video1/device", "../../../devices/usb1/1-1/1-1:1.0"),
]

DEVICE_TREES = [
    ("empty", {"dev/.keep": ""}, [], False, {
        "/api/devices": {"video": [], "serial": [], "audio": [], "udc": [],
                         "extensions": {"ttyd_available": False, "rustdesk_available": True}},
        "/api/devices/usb": [],
        "/api/devices/atx": {"gpio_chips": [], "usb_relays": [], "serial_ports": []},
    }),
    ("full", FULL_FILES, FULL_LINKS, True, {
        "/api/devices": {
            "video": [{"path": "/dev/video0", "name": "Fake Camera", "driver": "uvcvideo",
                       "usb_bus": "1", "has_signal": True}],
            "serial": [], "audio": [], "udc": [{"name": "fe980000.usb"}],
            "extensions": {"ttyd_available": False, "rustdesk_available": True}},
        "/api/devices/usb": [
            {"bus_num": 1, "dev_num": 1, "id_vendor": "1d6b", "id_product": "0002",
             "product": "xHCI Host Controller", "speed": "480", "authorized": True, "driver": "usb"},
            {"bus_num": 1, "dev_num": 5, "id_vendor": "534d", "id_product": "2109", "product": "USB Video",
             "manufacturer": "MACROSILICON", "speed": "480", "driver": "usb", "video_device": "VIDEO"},
            {"bus_num": 2, "dev_num": 3, "id_vendor": "", "id_product": "", "authorized": True},
        ],
        "/api/devices/atx": {"gpio_chips": ["/dev/gpiochip0", "/dev/gpiochip1"], "usb_relays": ["/dev/hidraw0"],
                             "serial_ports": ["/dev/ttyACM1", "/dev/ttyUSB0"]},
    }),
]


def host_serial_ports(listing):
    """Serial ports the machine itself has (udev sees the real ones); the tree adds the rest."""
    return [p for p in listing if not p.startswith(("/dev/ttyUSB", "/dev/ttyACM"))]


@pytest.mark.parametrize("name,files,links,camera,expected", DEVICE_TREES, ids=[t[0] for t in DEVICE_TREES])
def test_device_listings_over_a_platform_tree(start_server, tmp_path, name, files, links, camera, expected):
    root = tmp_path / "root"
    write_tree(root, files, links)
    env = {"TESSERY_PLATFORM_ROOT": str(root)}
    if camera:
        lib = os.environ.get("FAKE_CAMERA_LIB")
        if not lib:
            pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
        env.update({"LD_PRELOAD": lib, "ASAN_OPTIONS": "verify_asan_link_order=0",
                    "FAKE_CAMERA_ROOT": str(root), "FAKE_CAMERA_SIZE": "1280x720"})
    server, port, sid = logged_in(start_server, env)

    devices = curl(port, "GET", "/api/devices", cookie=sid).json()
    assert list(devices) == ["video", "serial", "audio", "udc", "extensions"]
    for video in devices["video"]:
        assert [f["format"] for f in video["formats"]] and all(f["resolutions"] for f in video["formats"])
        del video["formats"]
    host = [entry["path"] for entry in devices["serial"]]
    assert all(entry["name"] == entry["path"].rsplit("/", 1)[1] for entry in devices["serial"])
    devices["serial"] = []
    assert devices == expected["/api/devices"]

    usb = curl(port, "GET", "/api/devices/usb", cookie=sid).json()
    for entry in usb:
        if entry.get("video_device"):
            # One device, two capture nodes: one of them is named.
            assert entry["video_device"] in ("/dev/video0", "/dev/video1")
            entry["video_device"] = "VIDEO"
    assert usb == expected["/api/devices/usb"]

    atx = curl(port, "GET", "/api/devices/atx", cookie=sid).json()
    assert atx["serial_ports"] == sorted(set(atx["serial_ports"]))
    atx["serial_ports"] = [p for p in atx["serial_ports"] if p not in host_serial_ports(host)]
    assert atx == expected["/api/devices/atx"]
    assert curl(port, "GET", "/api/devices/atx").status == 401
    assert server.stop() == 0, server.log()


def test_usb_reset_switches_authorized_off_and_on(start_server, tmp_path):
    root = tmp_path / "root"
    write_tree(root, {**FULL_FILES, "sys/devices/usb1/1-1/authorized": "1\n"}, FULL_LINKS)
    # The reset's own writes, in order, through a FIFO in place of the attribute.
    authorized = root / "sys/devices/usb1/1-1/authorized"
    authorized.unlink()
    os.mkfifo(authorized)
    (root / "sys/devices/usb2/2-1/authorized").unlink()
    server, port, sid = logged_in(start_server, {"TESSERY_PLATFORM_ROOT": str(root)})

    writes = []

    def read_writes():
        for _ in range(2):
            with open(authorized, "rb") as fifo:
                writes.append((fifo.read(), time.monotonic()))

    reader = threading.Thread(target=read_writes)
    reader.start()
    done = curl(port, "POST", "/api/devices/usb/reset", body=[1, 5], cookie=sid)
    reader.join(10)
    assert done.body == '{"message":"USB device 1-5 reset successfully","success":true}'
    assert [w for w, _ in writes] == [b"0", b"1"]
    assert writes[1][1] - writes[0][1] >= 0.29

    (root / "sys/devices/usb1/authorized").unlink()
    (root / "sys/devices/usb1/authorized").mkdir()  # a write the kernel refuses
    cases = [
        ({"bus_num": 1, "dev_num": 9, "x": 0}, 200,
         {"success": False, "message": "IO error: USB reset failed for device 1-9: USB device 1-9 not found in sysfs"}),
        ({"bus_num": 2, "dev_num": 3}, 200,
         {"success": False,
          "message": "IO error: USB reset failed for device 2-3: device 2-3 has no authorized attribute"}),
        ({"bus_num": 1, "dev_num": 1}, 200,
         {"success": False, "message": "IO error: USB reset failed for device 1-1: Is a directory"}),
        ({"bus_num": 1}, 422, "Failed to deserialize the JSON body into the target type: missing field `dev_num`"),
        ({"bus_num": 1, "dev_num": 4294967296}, 422,
         "Failed to deserialize the JSON body into the target type: dev_num: expected an unsigned 32-bit integer"),
        ('{"bus_num": 1, "bus_num": 2, "dev_num": 1}', 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `bus_num`"),
        ("[1]", 422, "Failed to deserialize the JSON body into the target type: expected an array of 2 elements"),
    ]
    for body, status, answer in cases:
        reply = curl(port, "POST", "/api/devices/usb/reset", body=body, cookie=sid)
        assert reply.status == status, body
        assert (reply.json() if isinstance(answer, dict) else reply.body) == answer, body
    assert server.stop() == 0, server.log()


def test_power_panel_in_the_browser(start_server, tmp_path):
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    env = dict(shim_env(tmp_path), ONDREL_FRONTEND_DIR=None)
    chip = str(tmp_path / "dev" / "gpiochip0")
    server, port, sid = logged_in(start_server, env)
    config = {"enabled": True, "wol_interface": "lo",
              "power": {"driver": "gpio", "device": chip, "pin": 3},
              "reset": {"driver": "gpio", "device": chip, "pin": 4},
              "led": {"enabled": True, "gpio_chip": chip, "gpio_pin": 7}}
    assert curl(port, "PATCH", "/api/config/atx", body=config, cookie=sid).json()["enabled"] is True
    work = tmp_path / "ui"
    work.mkdir()
    cookie = {"name": "tessery_session", "value": sid, "domain": "127.0.0.1", "path": "/", "expires": -1,
              "httpOnly": True, "secure": False, "sameSite": "Lax"}
    (work / "storage.json").write_text(json.dumps({"cookies": [cookie], "origins": []}))
    nine = udp_listener(9)

    page = Driver("power", f"http://127.0.0.1:{port}", work)
    page.until("pressed")
    assert page.value("short") == "Power short press executed"
    assert [v for v, _ in shim_log(tmp_path, 3)] == [0, 1, 0]
    (tmp_path / "shim" / "gpiochip0-7.in").write_text("1")
    page.answer()
    page.until("release-fails")
    assert page.value("reset") == "Reset button pressed"
    assert [v for v, _ in shim_log(tmp_path, 4)] == [0, 1, 0]
    (tmp_path / "shim" / "fail-set-0").write_text("")
    page.answer()
    page.finish()
    # The reason in words, without the error kind.
    assert page.value("failed") == "GPIO release failed: Input/output error"
    # A short press asks first only while the LED says the machine is on.
    assert page.value("dialogs") == ["Press the reset button of the machine?",
                                     "The machine is on: a press of its power button may shut it down. Press it?"]
    assert page.value("invalidDisabled") is True
    assert page.value("wol") == "WOL packet sent to 02:00:5E:10:20:30"
    assert page.value("history") == "02:00:5E:10:20:30"
    assert packet_for(nine, bytes.fromhex("02005e102030"))[:6] == b"\xff" * 6
    assert not [r for r in page.reports if "pageerror" in r]
    nine.close()
