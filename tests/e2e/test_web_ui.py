"""The built-in web UI in Debian's Chromium, driven by Playwright (web/e2e/ui.mjs), against the
real binary on the LD_PRELOAD fake camera with raw ptys as the HID gadget's nodes."""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from api_client import curl, port_of, session_of, wait_ready
from server_process import Server, free_port
from test_extensions import STAND_IN
from test_hid_websocket import UDC, gadget_tree
from test_update import UpdateSite

WEB = pathlib.Path(__file__).resolve().parents[2] / "web"
KEYBOARD, MOUSE_REL, MOUSE_ABS = 0, 1, 2


def key(usage=0, modifiers=0):
    return bytes([modifiers, 0, usage, 0, 0, 0, 0, 0])


RELEASED = key()
HELLO = (key(0, 0x02) + key(0x0B, 0x02) + key(0, 0x02) + RELEASED
         + key(0x08) + RELEASED + key(0x0F) + RELEASED + key(0x0F) + RELEASED + key(0x12) + RELEASED)


class Driver:
    """One run of a scenario of ui.mjs: its report lines, answered where it waits."""

    def __init__(self, scenario, base, work):
        env = dict(os.environ, UDC=UDC)
        self.proc = subprocess.Popen(["node", str(WEB / "e2e" / "ui.mjs"), scenario, base, str(work)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, cwd=WEB)
        self.reports = []

    def until(self, name=None):
        """Reads reports up to the wait for `name`, or to the end when `name` is None."""
        for line in self.proc.stdout:
            report = json.loads(line)
            self.reports.append(report)
            assert "error" not in report, report["error"] + "\n" + "\n".join(map(str, self.reports))
            if name and report.get("wait") == name:
                return
        assert name is None, f"the page ended before {name}: {self.reports}"
        assert self.proc.wait(60) == 0, self.proc.stderr.read()

    def answer(self):
        self.proc.stdin.write("ok\n")
        self.proc.stdin.flush()

    def value(self, field):
        return next(r[field] for r in self.reports if field in r)

    def finish(self):
        self.until(None)
        return self


def run(scenario, base, work):
    return Driver(scenario, base, work).finish()


def mouse_abs_reports(data):
    assert len(data) % 6 == 0, data.hex()
    return [(data[i], int.from_bytes(data[i + 1:i + 3], "little"), int.from_bytes(data[i + 3:i + 5], "little"))
            for i in range(0, len(data), 6)]


def drain(node, quiet=0.3):
    """Everything the node got until it was quiet for `quiet` seconds."""
    data = b""
    while True:
        try:
            data += node.read(1, timeout=quiet)
        except AssertionError:
            return data


@pytest.fixture
def ui_server(tmp_path):
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    lib = os.environ.get("FAKE_CAMERA_LIB")
    if not lib:
        pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
    platform = tmp_path / "platform"
    nodes = gadget_tree(platform)
    # The companion programs: the ttyd stand-in behind the terminal page, a gostc stand-in.
    bin_dir = platform / "usr" / "bin"
    bin_dir.mkdir(parents=True)
    os.symlink(pathlib.Path(__file__).resolve().parent.parent / "fakes" / "ttyd_stand_in.py", bin_dir / "ttyd")
    (bin_dir / "gostc").write_text(STAND_IN.replace("SECRET_VAR", "GOSTC_KEY"))
    (bin_dir / "gostc").chmod(0o755)
    # An update service whose release has a wrong hash: the page shows the failed upgrade.
    site_root = tmp_path / "site"
    (site_root / "bin").mkdir(parents=True)
    site = UpdateSite(site_root)
    (site_root / "bin" / "good").write_bytes(b"not a program")
    site.publish("bin/good", "00" * 32, 13)
    port = free_port()
    env = {
        "TESSERY_PLATFORM_ROOT": str(platform),
        "LD_PRELOAD": lib,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "FAKE_CAMERA_ROOT": str(tmp_path / "camera"),
        "FAKE_CAMERA_FORMAT": "MJPG",
        "FAKE_CAMERA_SIZE": "1280x720",
        "FAKE_CAMERA_FPS": "30",
        "ONDREL_FRONTEND_DIR": None,  # the built-in front-end
        "ONDREL_UPDATE_BASE_URL": site.url,
        "ONDREL_UPDATE_CURRENT_VERSION": "0.1.0",
    }
    servers = []

    def start():
        server = Server(["--data-dir", str(tmp_path / "data"), "--address", "127.0.0.1",
                         "--http-port", str(port)], env=env)
        servers.append(server)
        wait_ready(server)
        return server

    yield start, nodes, f"http://127.0.0.1:{port}"
    for s in servers:
        print(s.log())  # shown by pytest when the test failed
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
    for n in nodes:
        n.close()
    site.close()


def test_web_ui_end_to_end(ui_server, tmp_path):
    start, nodes, base = ui_server
    server = start()
    page = curl(port_of(server), "GET", "/")
    if "Frontend not built yet" in page.body:
        pytest.fail("the binary has no built-in front-end: build web/ first (`make test-build`)")
    work = tmp_path / "ui"
    work.mkdir()

    setup = run("setup", base, work)
    assert setup.value("refused") == "Bad request: Password must be at least 4 characters"
    server.wait_for("HID backend initialized: Otg")

    login = run("login", base, work)
    assert login.value("refused") == "Authentication failed: Invalid username or password"

    console = Driver("console", base, work)
    console.until("typed")
    assert console.value("picture")["width"] == 1280
    typed = drain(nodes[KEYBOARD])
    while typed.startswith(RELEASED) and not typed.startswith(HELLO):
        typed = typed[len(RELEASED):]  # a release of everything when the screen takes the focus
    assert typed == HELLO, typed.hex()
    for n in (nodes[MOUSE_REL], nodes[MOUSE_ABS]):
        drain(n)  # the release of everything the page sent when it took the focus
    console.answer()

    console.until("clicked")
    # The pointer goes to the centre, the button goes down and up there (on the relative
    # function, which carries the buttons), then the pointer goes to the corner.
    reports = mouse_abs_reports(drain(nodes[MOUSE_ABS]))
    assert all(abs(x - 16384) < 300 and abs(y - 16384) < 300 for _, x, y in reports[:-1]), reports
    assert reports[-1][1] < 300 and reports[-1][2] < 300, reports
    assert drain(nodes[MOUSE_REL]) == bytes([1, 0, 0, 0]) + bytes(4)
    console.answer()

    console.until("blurred")
    assert nodes[KEYBOARD].read(16) == key(0x04) + RELEASED
    console.answer()

    console.until("ctrl-alt-del")
    assert nodes[KEYBOARD].read(48) == (key(0, 0x01) + key(0, 0x05) + key(0x4C, 0x05) + key(0, 0x05)
                                        + key(0, 0x01) + RELEASED)
    console.answer()

    console.until("pasted")
    assert nodes[KEYBOARD].read(80) == (key(0, 0x02) + key(0x0B, 0x02) + key(0, 0x02) + RELEASED
                                        + key(0x0C) + RELEASED
                                        + key(0, 0x02) + key(0x1E, 0x02) + key(0, 0x02) + RELEASED)
    console.answer()

    console.until("caps-on")
    os.write(nodes[KEYBOARD].master, b"\x02")  # the host turns Caps Lock on
    console.answer()
    console.finish()

    settings = run("settings", base, work)
    assert settings.value("product") == "Bench KVM"
    product = tmp_path / "platform/sys/kernel/config/usb_gadget/tessery/strings/0x409/product"
    assert product.read_text().strip() == "Bench KVM"
    assert settings.value("fps") == "25"  # read back from the server after the reload

    extras = run("extras", base, work)
    assert extras.value("gostcState") == "stopped"
    assert "relay.lan:443" in extras.value("gostcLogs")
    assert "ui-s3cret" not in extras.value("gostcLogs") + server.log()
    assert extras.value("terminalPage") == "terminal"
    assert (extras.value("currentVersion"), extras.value("latestVersion"), extras.value("notes")) == \
        ("0.1.0", "0.3.0", 2)
    assert extras.value("upgradeError").startswith("Internal error: SHA256 mismatch: expected " + "00" * 32)
    assert extras.value("hostname") == socket.gethostname()

    lost = Driver("lostSession", base, work)
    lost.until("session-ended")
    # A login elsewhere ends the page's session under the single-session policy.
    session_of(curl(port_of(server), "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    lost.answer()
    lost.finish()
    assert lost.value("notice").startswith("Logged in elsewhere")

    for name in ["setup", "login", "console", "settings-hid", "settings-stream", "settings-account",
                 "settings-system", "settings-extensions", "terminal", "settings-update",
                 "settings-system-info"]:
        assert (work / f"{name}.png").stat().st_size > 1000, name
    assert not [r for d in (setup, login, settings, extras, lost) for r in d.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()
