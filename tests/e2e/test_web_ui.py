"""The built-in web UI in Debian's Chromium, driven by Playwright (web/e2e/ui.mjs), against the
real binary on the LD_PRELOAD fake camera with raw ptys as the HID gadget's nodes."""
import json
import os
import pathlib
import shutil
import socket
import subprocess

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

    def __init__(self, scenario, base, work, extra_env=None):
        env = dict(os.environ, UDC=UDC, **(extra_env or {}))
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


def run(scenario, base, work, extra_env=None):
    return Driver(scenario, base, work, extra_env).finish()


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
    (bin_dir / "easytier-core").write_text(STAND_IN.replace("SECRET_VAR", "ET_NETWORK_SECRET"))
    (bin_dir / "easytier-core").chmod(0o755)
    # An update service whose release has a wrong hash: the page shows the failed upgrade.
    site_root = tmp_path / "site"
    (site_root / "bin").mkdir(parents=True)
    site = UpdateSite(site_root)
    (site_root / "bin" / "good").write_bytes(b"not a program")
    site.publish("bin/good", "00" * 32, 13)
    port = free_port()
    control = tmp_path / "camera-control"
    os.mkfifo(control)
    env = {
        "TESSERY_PLATFORM_ROOT": str(platform),
        "LD_PRELOAD": lib,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "FAKE_CAMERA_ROOT": str(tmp_path / "camera"),
        "FAKE_CAMERA_FORMAT": "MJPG",
        "FAKE_CAMERA_SIZE": "1280x720",
        "FAKE_CAMERA_FPS": "30",
        "FAKE_CAMERA_CONTROL": str(control),
        "ONDREL_FRONTEND_DIR": None,  # the built-in front-end
        "ONDREL_UPDATE_BASE_URL": site.url,
        "ONDREL_UPDATE_CURRENT_VERSION": "0.1.0",
    }
    servers = []

    def start(gpio=False, camera=None, env_extra=None):
        """`gpio`: GPIO chips under tmp/dev/gpiochip answered by the shim (tests/e2e/test_atx.py).
        `camera`: more settings of the fake camera (a bridge sub-device); `env_extra`: more of the
        server's environment."""
        extra = {**(camera or {}), **(env_extra or {})}
        if gpio:
            shim = os.environ.get("GPIO_SHIM_LIB")
            if not shim:
                pytest.fail("GPIO_SHIM_LIB is not set (run through ctest)")
            for d in ("dev", "shim"):
                (tmp_path / d).mkdir(exist_ok=True)
            extra.update({"LD_PRELOAD": f"{lib}:{shim}", "GPIO_SHIM_PREFIX": str(tmp_path / "dev" / "gpiochip"),
                          "GPIO_SHIM_DIR": str(tmp_path / "shim")})
        server = Server(["--data-dir", str(tmp_path / "data"), "--address", "127.0.0.1",
                         "--http-port", str(port)], env={**env, **extra})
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
    phone = setup.value("phoneSetup")
    assert phone["fits"] and phone["left"] >= 0 and phone["right"] <= 390, phone
    assert setup.value("defaultProblem") == 0
    assert setup.value("mismatch") == {"text": "The passwords do not match", "after": 0}
    assert "need 7 USB endpoints; the controller has 6" in setup.value("fullProblem")
    # The server's refusals in words, without their error kind.
    assert setup.value("overBudget").startswith(
        "OTG selection requires 7 endpoints, but the configured limit is 6: turn off virtual media")
    # The rule is on the page before anything is sent, and the page refuses a short password itself.
    assert setup.value("rule") == "At least 4 characters"
    assert setup.value("refused") == "Password must be at least 4 characters"
    server.wait_for("HID backend initialized: Otg")

    login = run("login", base, work)
    assert login.value("refused") == "Invalid username or password"
    assert "slowed down after wrong passwords" in login.value("slowed")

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
    assert extras.value("upgradeError").startswith("SHA256 mismatch: expected " + "00" * 32)
    # The terminal page's requests wait for ttyd's socket: none fails while it starts.
    assert "ttyd not running" not in server.log()
    assert extras.value("hostname") == socket.gethostname()

    lost = Driver("lostSession", base, work)
    lost.until("session-ended")
    # A login elsewhere ends the page's session under the single-session policy.
    session_of(curl(port_of(server), "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    lost.answer()
    lost.finish()
    assert lost.value("notice").startswith("Logged in elsewhere")
    assert lost.value("socketsOnLogin") == 0

    for name in ["setup", "login", "console", "settings-hid", "settings-stream", "settings-account",
                 "settings-system", "settings-extensions", "terminal", "settings-update",
                 "settings-system-info"]:
        assert (work / f"{name}.png").stat().st_size > 1000, name
    assert not [r for d in (setup, login, settings, extras, lost) for r in d.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def camera_command(tmp_path, line):
    """A command to the fake camera of the server the fixture started (its control FIFO)."""
    fd = os.open(tmp_path / "camera-control", os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def set_up_and_sign_in(start, base, work, sign_in=True, backend="otg", gpio=False, camera=None,
                       env_extra=None):
    """A server set up as the wizard would (keyboard and mice on the gadget), and a browser
    session in the work directory."""
    server = start(gpio=gpio, camera=camera, env_extra=env_extra)
    done = curl(port_of(server), "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret", "video_device": "/dev/video0",
                      "video_format": "MJPEG", "hid_backend": backend, "hid_otg_udc": UDC,
                      "hid_otg_profile": "full_no_consumer", "msd_enabled": False})
    assert done.json()["success"] is True, done.body
    server.wait_for(f"HID backend initialized: {backend.capitalize()}")
    if sign_in:
        run("login", base, work)
    return server


def signed_in_in_h264_mode(ui_server, tmp_path, camera=None):
    """A set-up server streaming WebRTC H.264, and a browser session in the work directory."""
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work, camera=camera)
    switched = curl(port_of(server), "POST", "/api/stream/mode", body={"mode": "h264"},
                    cookie=browser_session(work)).json()
    assert switched["success"] is True, switched
    return server, base, work


def browser_session(work):
    """The session cookie the browser saved in the work directory."""
    return next(c["value"] for c in json.loads((work / "storage.json").read_text())["cookies"]
                if c["name"] == "tessery_session")


def key_downs(data):
    """The keys pressed in a run of keyboard reports."""
    assert len(data) % 8 == 0, data.hex()
    return [data[i + 2] for i in range(0, len(data), 8) if data[i + 2]]


def test_paste_stops_and_names_characters_it_cannot_type(ui_server, tmp_path):
    start, nodes, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    keyboard = nodes[KEYBOARD]
    page = Driver("paste", base, work)
    page.until("stopped")
    typed = key_downs(drain(keyboard))
    # Exactly what the page says it typed, and no key left down.
    said = int(page.value("stopped").split()[2])
    assert 5 <= said < 200 and len(typed) == said, (said, typed)
    page.answer()
    page.until("closed")
    assert 5 <= len(key_downs(drain(keyboard))) < 200
    assert drain(keyboard, quiet=1.0) == b""  # closing the panel ended the typing
    page.answer()
    page.until("refused")
    assert "ï é" in page.value("missing")
    assert drain(keyboard) == b""  # refused before anything was typed
    page.answer()
    page.until("rest")
    assert len(key_downs(drain(keyboard))) == len("nave caf")
    page.answer()
    page.finish()
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_settings_refusals_stay_at_the_field_with_the_typed_value(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    sid = browser_session(work)
    msd = curl(port_of(server), "PATCH", "/api/config/msd", body={"enabled": True}, cookie=sid).json()
    assert msd["enabled"] is True, msd
    page = run("settingsErrors", base, work)
    assert "need 7 USB endpoints; the controller has 6" in page.value("hidProblem")
    advice = ("OTG selection requires 7 endpoints, but the configured limit is 6: turn off virtual media, "
              "the keyboard LEDs or a function (media keys), or choose a larger endpoint budget")
    assert (page.value("hidRefused"), page.value("hidKept"), page.value("hidField")) == (advice, "full", advice)
    shared = "HTTP and HTTPS cannot share port 8080: choose another port for one of them"
    assert (page.value("webRefused"), page.value("webKept"), page.value("webField")) == (shared, "8080", shared)
    bad_host = "Rendezvous server host name is not valid: 'bad host name'"
    assert (page.value("rustdeskRefused"), page.value("rustdeskKept"), page.value("rustdeskField")) == \
        (bad_host, "bad host name:99999", bad_host)
    assert page.value("shellRefused") == "Terminal shell not found or not executable: /no/such/shell"
    assert page.value("shellKept") == "/no/such/shell"
    assert page.value("nameRefused") == "Username must not start or end with a blank"
    assert page.value("notApplied").startswith("Saved, but not applied: "), page.value("notApplied")
    assert page.value("deviceKept") == "/dev/video9"
    # The other way round: virtual media switched on beside a gadget that then cannot fit.
    api = port_of(server)
    assert curl(api, "PATCH", "/api/config/msd", body={"enabled": False}, cookie=sid).json()["enabled"] is False
    hid = curl(api, "PATCH", "/api/config/hid", body={"otg_profile": "full", "otg_keyboard_leds": True}, cookie=sid)
    assert hid.json()["otg_profile"] == "full", hid.body
    msd = curl(api, "PATCH", "/api/config/msd", body={"enabled": True}, cookie=sid).json()
    assert msd == {"success": False, "message": "Bad request: " + advice}, msd
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_phone_screens_and_touch_as_the_mouse(ui_server, tmp_path):
    start, nodes, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work, sign_in=False)
    page = Driver("phone", base, work)
    page.until("touch-ready")
    for n in (nodes[MOUSE_REL], nodes[MOUSE_ABS]):
        drain(n)
    page.answer()

    def near(report, fx, fy):
        return abs(report[1] - fx * 32767) < 400 and abs(report[2] - fy * 32767) < 400

    page.until("tapped")  # a click where the finger touched
    assert near(mouse_abs_reports(drain(nodes[MOUSE_ABS]))[-1], 0.5, 0.5)
    assert drain(nodes[MOUSE_REL]) == bytes([1, 0, 0, 0]) + bytes(4)
    page.answer()
    page.until("long-pressed")  # a right-click
    assert near(mouse_abs_reports(drain(nodes[MOUSE_ABS]))[-1], 0.25, 0.25)
    assert drain(nodes[MOUSE_REL]) == bytes([2, 0, 0, 0]) + bytes(4)
    page.answer()
    page.until("dragged")  # the left button held along the way
    assert near(mouse_abs_reports(drain(nodes[MOUSE_ABS]))[-1], 0.75, 0.5)
    assert drain(nodes[MOUSE_REL]) == bytes([1, 0, 0, 0]) + bytes(4)
    page.answer()
    page.until("scrolled")  # two fingers up: the wheel turns down
    wheel = drain(nodes[MOUSE_REL])
    assert len(wheel) >= 4 and len(wheel) % 4 == 0 and all(wheel[i:i + 4] == bytes([0, 0, 0, 0xFF])
                                                          for i in range(0, len(wheel), 4)), wheel.hex()
    page.answer()
    page.finish()
    assert page.value("loginFits") is True and page.value("consoleFits") is True
    assert page.value("toolbarHeight") < 60
    for section in ("hid", "stream", "web"):
        shown = page.value(f"settings-{section}")
        assert shown["fits"] and shown["navHeight"] < 80 and shown["submitRight"] <= 390, (section, shown)
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_webrtc_console_skips_mjpeg_and_closes_its_session_on_sign_out(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    sid = browser_session(work)
    switched = curl(port_of(server), "POST", "/api/stream/mode", body={"mode": "h264"}, cookie=sid).json()
    assert switched["success"] is True, switched
    page = run("signOut", base, work)
    calls = page.value("calls")
    assert "/api/stream" not in calls, calls  # no MJPEG request before the mode was known
    assert calls.index("/api/webrtc/offer") < calls.index("close 200") < calls.index("/api/auth/logout"), calls
    assert page.value("socketsOnLogin") == 0
    assert server.stop() == 0, server.proc.stderr.read().decode("utf-8", "replace")[:20000]


def test_console_names_why_input_is_unavailable(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work, backend="none")
    page = run("inputReason", base, work)
    assert page.value("input") == \
        "Input: unavailable (no keyboard and mouse back-end is set: Settings, Keyboard and mouse)"
    assert server.stop() == 0, server.log()


def test_a_codec_the_browser_cannot_play_is_said_once_and_not_retried(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    switched = curl(port_of(server), "POST", "/api/stream/mode", body={"mode": "h265"},
                    cookie=browser_session(work)).json()
    assert switched["success"] is True, switched
    page = run("unplayableCodec", base, work)
    assert "video/H265" not in page.value("receivable"), page.value("receivable")
    assert page.value("notice") == "This browser cannot play H.265. Choose another stream mode in Settings, Video"
    assert page.value("calls") == [], page.value("calls")  # neither WebRTC nor MJPEG, in 5 s
    phone = page.value("phoneNotice")
    assert phone["fits"] and phone["left"] >= 0 and phone["right"] <= 390, phone
    assert "WebRTC H265 (this browser cannot play it)" in page.value("modes")
    assert "WebRTC H264" in page.value("modes")
    assert page.value("modeNote").startswith("This browser cannot play H.265")
    assert not [line for line in server.log().splitlines() if "ERROR" in line and "/api/stream" in line]
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_settings_that_cannot_work_are_refused_or_said_not_applied(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work, gpio=True)
    chip = str(tmp_path / "dev" / "gpiochip0")
    page = run("settingsApplied", base, work, {"GPIO_CHIP": chip})
    # Refused before anything is stored, at the field.
    same = f"ATX power and reset cannot share GPIO line 3 of '{chip}'"
    assert (page.value("sameLine"), page.value("sameLineField")) == (same, same)
    missing = f"reset GPIO line 99 does not exist: '{chip}' has lines 0 to 31"
    assert (page.value("noLine"), page.value("noLineField")) == (missing, missing)
    assert page.value("atxNotApplied").startswith("Saved, but not applied: Power LED: "), page.value("atxNotApplied")
    assert page.value("atxSaved") == "Saved"
    sid = browser_session(work)
    api = port_of(server)
    atx = curl(api, "GET", "/api/config/atx", cookie=sid).json()
    assert (atx["power"]["pin"], atx["reset"]["pin"], atx["led"]["gpio_pin"]) == (3, 4, 7), atx
    assert curl(api, "GET", "/api/atx/status", cookie=sid).json()["initialized"] is True

    assert page.value("msdRefused") == "MSD directory '/proc/nope' cannot be used: No such file or directory"
    assert page.value("msdKept") == "/proc/nope"
    assert curl(api, "GET", "/api/config/msd", cookie=sid).json()["msd_dir"] == page.value("storedDir")

    assert page.value("stunPlaceholder") == "stun:stun.l.google.com:19302 (the default)"
    assert page.value("sizeNotApplied") == \
        "Saved, but not applied: The capture device does not offer 1000x700: it captures 1280x720"
    # Marked at the numbers it is about, not at the device the text names.
    size = "The capture device does not offer 1000x700: it captures 1280x720"
    assert page.value("sizeFields") == {"width": size, "height": size, "device": None}
    width = "Width: a whole number from 320 to 7680"
    assert (page.value("emptyWidth"), page.value("emptyWidthField")) == (width, width)
    assert page.value("sizeSaved") == "Saved"
    assert page.value("wol").startswith("Failed to send WOL packet"), page.value("wol")
    # The note of the press went when the next action began, though that one was called off.
    assert "executed" in page.value("pressed")
    assert page.value("notesAfterDismissed") == 0
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_a_bad_usb_id_stays_marked_until_a_good_one_replaces_it(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    page = run("hidIds", base, work)
    assert (page.value("badKept"), page.value("badField")) == ("12345", "Four hexadecimal digits, 0000 to FFFF")
    assert page.value("refused") == "A USB ID is not a hexadecimal number from 0000 to FFFF"
    assert page.value("goodField") is None
    assert (page.value("saved"), page.value("alerts")) == ("Saved", 0)
    hid = curl(port_of(server), "GET", "/api/config/hid", cookie=browser_session(work)).json()
    assert hid["otg_descriptor"]["vendor_id"] == 0x1D6C, hid
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_video_pages_show_the_encoders_of_this_board_the_live_signal_and_the_rtsp_lock(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    api, sid = port_of(server), browser_session(work)
    assert curl(api, "POST", "/api/stream/mode", body={"mode": "h264"}, cookie=sid).json()["success"] is True
    codecs = curl(api, "GET", "/api/stream/codecs", cookie=sid).json()
    have = [b["id"] for b in codecs["backends"]]
    order = ["software", "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m"]
    absent = next(e for e in order if e not in have)
    page = Driver("videoPages", base, work, {"STORED_ABSENT": absent})
    page.until("listed")
    # A back-end this board lacks, stored when the server takes it (a server that refuses it
    # before storing leaves nothing to show).
    stored = curl(api, "PATCH", "/api/config/stream", body={"encoder": absent}, cookie=sid).json()
    extra = stored.get("encoder") == absent
    if not extra:
        absent_now = curl(api, "GET", "/api/config/stream", cookie=sid).json()["encoder"]
        assert absent_now != absent, stored
    page.answer()
    page.finish()
    shown = page.value("encoders")
    listed = [o["value"] for o in shown]
    assert listed[0] == "auto" and [e for e in listed[1:] if e != absent] == [e for e in order if e in have], shown
    assert all(not o["disabled"] for o in shown if o["value"] != absent), shown
    software = next(o for o in shown if o["value"] == "software")
    assert software["text"].startswith("Software (H.264"), software
    if not any(b["is_hardware"] for b in codecs["backends"]):
        assert page.value("noHardware") == "This board has no hardware encoder: WebRTC video is encoded in software."
    if extra:
        names = {"vaapi": "VAAPI", "nvenc": "NVENC", "qsv": "QSV", "amf": "AMF", "rkmpp": "RKMPP", "v4l2m2m": "V4L2 M2M"}
        assert page.value("absent") == {"text": f"{names[absent]} (not on this board)", "disabled": True,
                                         "selected": absent}
        assert page.value("encoderSaved") == "Saved"
        assert curl(api, "GET", "/api/config/stream", cookie=sid).json()["encoder"] == "software"
    else:
        assert page.value("absent") is None and absent not in listed
    assert page.value("signal") == "Signal: present"  # beside the console's live WebRTC capture
    assert page.value("lockBefore") == 0
    assert page.value("lock") == ("Saving turns RTSP on and locks the stream to H.264: the mode list in Settings, "
                                  "Video then leaves out MJPEG, H.265, VP8 and VP9, and a stream in another mode "
                                  "switches to H.264")
    assert page.value("lockH265").startswith("Saving turns RTSP on and locks the stream to H.265: ")
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_refusals_are_said_in_plain_words(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    page = run("plainReasons", base, work)
    assert page.value("ruleBefore") == "At least 4 characters"
    assert page.value("ruleShort") == "At least 4 characters"
    assert page.value("shortRefused") == "Password must be at least 4 characters"
    assert page.value("wrongCurrent") == "Current password is incorrect"
    assert page.value("wrongCurrentField") == "Current password is incorrect"
    assert page.value("easytierRefused") == "EasyTier network name is required"
    assert page.value("easytierField") == "EasyTier network name is required"  # marked at its field
    started = curl(port_of(server), "POST", "/api/extensions/easytier/start", cookie=browser_session(work))
    assert started.json() == {"success": False, "message": "Bad request: EasyTier network name is required"}, started.body
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_a_stored_encoder_this_board_lacks_is_set_aside_at_start_up(ui_server, tmp_path):
    """A configuration restored from another board names a hardware encoder this one lacks."""
    from test_mjpeg_stream import seed
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    start = ui_server[0]
    api = port_of(server)
    have = [b["id"] for b in curl(api, "GET", "/api/stream/codecs", cookie=browser_session(work)).json()["backends"]]
    absent = next(e for e in ["vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m"] if e not in have)
    assert server.stop() == 0, server.log()
    seed(tmp_path / "data", stream={"encoder": absent, "mode": "webrtc"})
    server = start()
    server.wait_for(f"Stored encoder {absent} is not available on this board: WebRTC video uses the automatic "
                    "choice until another one is saved")
    warned = [m for m in server.messages() if m[2].startswith("Stored encoder")]
    assert [level.strip() for level, _, _ in warned] == ["WARN"], warned
    run("login", base, work)  # sessions do not outlive the process
    page = run("webrtcPlays", base, work)
    assert page.value("notices") == 0
    assert page.value("calls") == ["/api/webrtc/offer"], page.value("calls")
    assert "does not support" not in server.log()
    # The stored choice stays for Settings to show, and a mode switch is not refused over it.
    sid = browser_session(work)
    assert curl(port_of(server), "GET", "/api/config/stream", cookie=sid).json()["encoder"] == absent
    switched = curl(port_of(server), "POST", "/api/stream/mode", body={"mode": "h264"}, cookie=sid).json()
    assert switched["success"] is True, switched
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_a_webrtc_console_whose_mode_request_fails_never_asks_for_mjpeg(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = run("webrtcPlays", base, work, {"FAIL_MODE": "1"})
    assert page.value("calls") == ["/api/webrtc/offer"], page.value("calls")
    assert page.value("notices") == 0
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_a_settings_page_open_across_a_server_restart_goes_to_the_login_page(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    page = Driver("settingsAcrossRestart", base, work)
    page.until("restart")
    assert server.stop() == 0, server.log()
    server = start()
    page.answer()
    page.finish()
    assert page.value("notice") == "The server restarted. Please sign in again."
    assert page.value("next") == "/settings/stream"
    assert page.value("socketsOnLogin") == 0
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_reloads_and_refused_forms_log_no_error(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    # The HID socket's routine end is a DEBUG line: shown here, so the test knows the reloads ended.
    server = set_up_and_sign_in(start, base, work, sign_in=False,
                                env_extra={"SPDLOG_LEVEL": "info,tessery::hid::websocket=debug"})
    # Signed in with the right password only: a wrong one is logged on its own terms.
    sid = session_of(curl(port_of(server), "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    cookie = {"name": "tessery_session", "value": sid, "domain": "127.0.0.1", "path": "/", "expires": -1,
              "httpOnly": True, "secure": False, "sameSite": "Lax"}
    (work / "storage.json").write_text(json.dumps({"cookies": [cookie], "origins": []}))
    page = run("reloadsAndRefusals", base, work)
    assert page.value("webRefused") == "HTTP and HTTPS cannot share port 8080: choose another port for one of them"
    assert page.value("easytierRefused") == "EasyTier network name is required"
    server.wait_for("WebSocket HID connection ", count=5)
    server.wait_for("EasyTier network name is required")
    errors = [m for m in server.messages() if m[0] == "ERROR"]
    assert not errors, errors
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()
