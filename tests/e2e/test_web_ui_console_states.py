"""How the console follows the capture's state, in Debian's Chromium driven by Playwright
(web/e2e/ui.mjs) against the real binary with the fake camera: a device lost and back, a signal
that goes and comes, settings saved under open consoles, and consoles reloaded meanwhile."""
import time

import pytest

from api_client import curl, port_of
from test_web_ui import (Driver, browser_session, camera_command, set_up_and_sign_in,
                         signed_in_in_h264_mode, ui_server)  # noqa: F401 (a fixture)


def test_picture_says_when_the_device_is_lost_and_comes_back_by_itself(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    page = Driver("signalLoss", base, work)
    page.until("unplug")
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")
    assert page.value("notice").startswith("Capture device lost (/dev/video0)")
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    assert page.value("recovered") is True
    assert server.stop() == 0, server.log()


def test_webrtc_picture_says_when_the_device_is_lost_and_plays_again_without_a_reload(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = Driver("webrtcDeviceLoss", base, work)
    page.until("unplug")
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")
    assert page.value("notice").startswith("Capture device lost (/dev/video0)")
    assert page.value("phoneNotice") is True
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    # The picture moves again in the session the page had, with no reload and no new offer.
    assert (page.value("recovered"), page.value("reloaded"), page.value("offers")) == (True, False, 1)
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_webrtc_console_shows_no_stale_refusal_when_the_device_is_back(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = Driver("webrtcRecoveryWithoutStaleRefusal", base, work)
    page.until("unplug")
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")
    server.wait_for("Failed to open device")  # the reloaded page's offers were refused
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    problems = page.value("problems")
    assert not [p for p in problems if "Failed to open device" in p], problems
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def test_no_notice_stays_over_the_webrtc_picture_after_capture_settings(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    api, sid = port_of(server), browser_session(work)
    page = Driver("settingsUnderConsole", base, work, {"MODE": "webrtc"})
    page.until("saved")
    lacking = curl(api, "PATCH", "/api/config/video", body={"width": 1920, "height": 1080}, cookie=sid).json()
    assert lacking.get("success") is False, lacking  # stored, not applied: the camera has 1280x720 at most
    time.sleep(3)
    had = curl(api, "PATCH", "/api/config/video", body={"width": 640, "height": 480}, cookie=sid).json()
    assert (had.get("width"), had.get("height")) == (640, 480), had
    page.answer()
    page.finish()
    after = page.value("after")
    assert (after["width"], after["notice"]) == (640, None), after
    print("notices while the settings applied:", after["said"])
    # Settings being applied do not read as another program holding the device.
    assert not [t for t in after["said"] if "another program" in t], after
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def mjpeg_errors(server):
    return [line for line in server.log().splitlines() if "ERROR" in line and "/api/stream" in line]


def test_webrtc_console_opened_during_a_device_loss_says_so_and_plays_once_it_is_back(ui_server, tmp_path):
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    page = Driver("webrtcOpenedDuringLoss", base, work)
    page.until("unplug")
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")
    # Reloaded during the loss, on a laptop and on a phone: said from the stream's state.
    assert page.value("notice").startswith("Capture device lost (/dev/video0)"), page.value("notice")
    phone = page.value("phoneNotice")
    assert phone["text"].startswith("Capture device lost (/dev/video0)") and phone["fits"] and phone["wide"], phone
    calls = page.value("lossCalls")
    assert "/api/stream" not in [c["path"] for c in calls], calls  # never MJPEG in WebRTC mode
    # Offers keep going out while the device is away, a few seconds apart within one page load.
    loads, current = [], []
    for c in calls:
        if c["path"] == "reload":
            loads.append(current)
            current = []
        else:
            current.append(c["at"])
    loads.append(current)
    during = loads[1:]
    assert len(during[0]) >= 2, calls  # 12 s after the first reload: asked again
    for offers in during:
        gaps = [b - a for a, b in zip(offers, offers[1:])]
        assert all(g >= 2500 for g in gaps), calls
    assert len(during[0]) <= 5, calls
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    assert (page.value("recovered"), page.value("reloaded")) == (True, False)
    assert "/api/stream" not in [c["path"] for c in page.value("calls")]
    assert not mjpeg_errors(server), mjpeg_errors(server)
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


def video_errors(server):
    """ERROR lines of capture and streaming (a reload's closed HID socket is another matter)."""
    return [line for line in server.log().splitlines()
            if " ERROR " in line and ("video" in line or "stream" in line)]


def test_mjpeg_consoles_reloaded_during_a_loss_ask_a_few_times_and_all_play_after_the_plug(ui_server, tmp_path):
    start, _, base = ui_server
    work = tmp_path / "ui"
    work.mkdir()
    server = set_up_and_sign_in(start, base, work)
    page = Driver("mjpegReloadedDuringLoss", base, work)
    page.until("unplug")
    before = len(video_errors(server))
    camera_command(tmp_path, "unplug")
    page.answer()
    page.until("plug")
    # Three consoles (two on a laptop, one on a phone), two of them reloaded during the loss.
    loss = page.value("loss")
    assert loss["seconds"] >= 8, loss
    assert all(n <= 5 for n in loss["asked"]), loss
    assert loss["flicker"] == [0, 0, 0], loss
    phone = page.value("phoneNotice")
    assert phone["text"].startswith("Capture device lost (/dev/video0)") and phone["fits"], phone
    # The loss itself is said once, not once per console and try.
    errors = video_errors(server)
    assert len(errors[before:]) <= 1, errors[before:]
    camera_command(tmp_path, "plug")
    page.answer()
    page.finish()
    # All three play again by themselves (the wait is generous; the figure is in the report).
    playing = page.value("playingAfterMs")
    assert len(playing) == 3 and max(playing) < 15000, playing
    assert not [r for r in page.reports if "pageerror" in r]
    assert video_errors(server) == errors, video_errors(server)
    assert server.stop() == 0, server.log()


@pytest.mark.parametrize("mode", ["h264", "mjpeg"])
def test_a_frame_rate_saved_in_another_tab_or_by_the_api_leaves_consoles_playing(ui_server, tmp_path, mode):
    if mode == "h264":
        server, base, work = signed_in_in_h264_mode(ui_server, tmp_path)
    else:
        start, _, base = ui_server
        work = tmp_path / "ui"
        work.mkdir()
        server = set_up_and_sign_in(start, base, work)
    page = Driver("settingSaved", base, work, {"STREAM_MODE": mode})
    page.until("api")
    tab = page.value("tab")
    # A notice while the change applied, then the picture moves again; a WebRTC console in the
    # same session: no new offer.
    offers = 1 if mode == "h264" else 0
    assert tab["notices"] and tab["offers"] == offers, tab
    changed = curl(port_of(server), "PATCH", "/api/config/video", body={"fps": 25}, cookie=browser_session(work))
    assert changed.status == 200, changed.body
    page.answer()
    page.finish()
    api = page.value("api")
    assert api["notices"] and api["offers"] == offers, api
    assert curl(port_of(server), "GET", "/api/config/video", cookie=browser_session(work)).json()["fps"] == 25
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()


