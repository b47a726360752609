"""What the pages say, in Debian's Chromium driven by Playwright (web/e2e/ui.mjs) against the real
binary with the fake camera: restarts asked for from the settings, sessions that end while a
page shows, what a first user sees of the console and of Settings, Web, and a WebRTC console
that plays again once the capture is back."""
import os
import subprocess
import time

import pytest

from api_client import curl, port_of, session_of
from conftest import tessery_bin
from test_mjpeg_stream import seed
from test_web_ui import (Driver, browser_session, camera_command, run, set_up_and_sign_in,
                         signed_in_in_h264_mode, ui_server)  # noqa: F401 (a fixture)


def signed_in(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    return set_up_and_sign_in(start, base, work), base, work


@pytest.mark.parametrize("section", ["web", "system"])
def test_both_restart_buttons_lead_to_the_login_page_once_the_server_is_back(ui_server, tmp_path, section):
    server, base, work = signed_in(ui_server, tmp_path)
    page = Driver("restartButton", base, work, {"SECTION": section})
    server.wait_for("System restart requested via API", timeout=60)
    server.wait_for("Starting HTTP server on", count=2, timeout=120)
    back = time.time()  # the restarted process listens
    page.finish()
    assert page.value("waiting").startswith("Restarting"), page.reports
    login = page.value("login")
    print(f"{section}: the login page {login['at'] / 1000 - back:.2f} s after the server listened again")
    assert login["at"] / 1000 - back < 20, login  # within seconds, however busy the machine
    assert login["next"] == f"/settings/{section}"
    assert page.value("notice") == "The server restarted. Please sign in again."
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def set_password(tmp_path):
    """`tessery user set-password`: another process changes the password on the same database."""
    done = subprocess.run([tessery_bin(), "--data-dir", str(tmp_path / "data"), "user", "set-password"],
                          input=b"newpass1\nnewpass1\n", capture_output=True, timeout=60,
                          env={**os.environ, "NO_COLOR": "1"})
    assert done.returncode == 0, done.stderr


# Pages that held no event socket of their own, each with another way its session ends.
@pytest.mark.parametrize("section,how,said", [
    ("rtsp", "login", "Logged in elsewhere"),
    ("audio", "password", "The password was changed"),
    ("atx", "restart", "The server restarted"),
    ("msd", "expiry", "Your session expired"),
])
def test_a_settings_page_goes_to_the_login_page_saying_why_its_session_ended(ui_server, tmp_path, section, how, said):
    start, _, base = ui_server
    server, base, work = signed_in(ui_server, tmp_path)
    extra = {"SECTION": section}
    if how == "expiry":
        assert server.stop() == 0, server.log()
        seed(tmp_path / "data", auth={"session_timeout_secs": 20})
        server = start()
        extra["SIGN_IN"] = "1"
    page = Driver("sessionEnded", base, work, extra)
    page.until("end")
    if how == "login":
        session_of(curl(port_of(server), "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    elif how == "password":
        set_password(tmp_path)
    elif how == "restart":
        assert server.stop() == 0, server.log()
        server = start()
    page.answer()  # an expiry comes by itself
    page.finish()
    assert page.value("notice") == f"{said}. Please sign in again."
    assert page.value("next") == f"/settings/{section}"
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_the_console_fits_shows_the_decoded_rate_and_settings_say_where_the_server_listens(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = run("firstLook", base, work)
    assert page.value("laptopRows") == 1  # the toolbar in one row at 1440 px
    assert int(page.value("fps").split()[1]) > 0, page.value("fps")
    phone = page.value("phone")
    assert phone["settings"] and phone["signOut"] and phone["wide"], phone
    port = port_of(server)
    # The fixture's command line says --address 127.0.0.1 --http-port; the stored setting is 0.0.0.0:8080.
    assert page.value("listening").startswith(f"Listening now on 127.0.0.1:{port}, not on the stored 0.0.0.0:8080"), \
        page.value("listening")
    web = curl(port, "GET", "/api/config/web", cookie=browser_session(work)).json()
    assert web["listening"] == [f"127.0.0.1:{port}"], web
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_a_reloaded_webrtc_console_tries_at_once_when_the_capture_is_back(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = Driver("webrtcTryAfterRecovery", base, work)
    page.until("unplug")
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")  # right after a refused offer: the next try waits at least 3 s
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    after = page.value("after")
    back = after["capture"][0][0]  # the first state the page hears: the device is back
    before = max(t for t in after["tries"] if t < back)
    following = min((t for t in after["tries"] if t >= back), default=None)
    assert following is not None, after
    print(f"capture back {back - before} ms after the refused try; next try {following - back} ms after it")
    # At once, where a try that only guesses waits until 3 s after the one before.
    assert following - back < 1000, after
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()
