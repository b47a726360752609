"""A loss of signal under the WebRTC console, in Debian's Chromium driven by Playwright
(web/e2e/ui.mjs) against the real binary with the fake camera: a target that sleeps or loses its
cable, for seconds or for longer than the pipeline's re-opens, with and without a bridge."""
import time

import pytest

from api_client import curl, port_of
from test_web_ui import (Driver, browser_session, camera_command, signed_in_in_h264_mode,
                         ui_server)  # noqa: F401 (a fixture)


def device_info_online(events, since):
    """`video.online` of each device-info snapshot from index `since` on."""
    return [e["data"]["video"]["online"] for e in events.items[since:] if e.get("event") == "system.device_info"]


def stream_status_when(port, sid, state, timeout=30):
    """/api/stream/status once it says `state`; its last answer when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        status = curl(port, "GET", "/api/stream/status", cookie=sid).json()
        if status["state"] == state or time.monotonic() > deadline:
            return status
        time.sleep(0.2)


# A bridge (rk628 on rkcif) answers no link on its DV-timings query and its re-opens fail; a USB
# capture dongle just stops delivering. A loss of two minutes outlasts the pipeline's 60 re-opens.
@pytest.mark.parametrize("size,bridge,loss_s", [
    ("laptop", False, 5), ("phone", True, 5), ("laptop", True, 120), ("phone", False, 120)])
def test_webrtc_console_says_no_signal_and_plays_again_by_itself(ui_server, tmp_path, size, bridge, loss_s):
    from types import SimpleNamespace
    from test_mjpeg_stream import Events
    camera = {"FAKE_CAMERA_DRIVER": "rkcif", "FAKE_CAMERA_SUBDEV": "rk628"} if bridge else None
    server, base, work = signed_in_in_h264_mode(ui_server, tmp_path, camera)
    if bridge:
        server.wait_for("Discovered CSI bridge subdev")
    events = Events(SimpleNamespace(port=port_of(server), sid=browser_session(work)),
                    topics=("stream.*", "system.device_info"))
    page = Driver("webrtcSignalLoss", base, work, {"SIZE": size})
    page.until("nosignal")
    assert device_info_online(events, 0)[-1] is True, events.items
    since = len(events.items)
    camera_command(tmp_path, "nosignal")
    page.answer()
    page.until("signal")
    lost = page.value("lost")
    reason = ("no_cable", "No signal: no cable") if bridge else ("uvc_capture_stall", "No signal: capture stalled")
    assert lost["text"] == reason[1] and lost["fits"], lost
    assert lost["ms"] <= 6000, lost  # a few seconds: the first capture time-out
    assert page.value("reopened") == reason[1], page.reports
    # The reloaded page's old session has closed: the pipeline may have stopped ("ready") until
    # the new page's offer starts it again.
    status = stream_status_when(port_of(server), browser_session(work), reason[0])
    assert status["state"] == reason[0], status
    at, said = events.wait("stream.state_changed", since=since, state="no_signal", reason=reason[0])
    assert said["data"]["device"] == "/dev/video0", said
    time.sleep(loss_s)
    # Offline all through the loss, also past the pipeline's give-up and rebuild.
    assert device_info_online(events, at) and not any(device_info_online(events, at)), events.items[at:]
    changes = [e["data"] for e in events.items[since:] if e.get("event") == "stream.state_changed"]
    # Repeats dropped: a few per pipeline (one each 30 s with a bridge), never one per re-open.
    assert len(changes) <= 6 + loss_s // 10, changes
    back = len(events.items)
    camera_command(tmp_path, "signal")
    page.answer()
    page.finish()
    shown = page.value("back")
    print(f"{size}, bridge {bridge}, loss {loss_s} s: notice {lost['ms']} ms after the loss, "
          f"gone {shown['noticeMs']} ms and moving {shown['movingMs']} ms after the signal")
    assert shown["noticeMs"] <= 6000 and not shown["reloaded"], shown
    events.wait("stream.state_changed", since=back, state="streaming")
    assert device_info_online(events, back)[-1] is True, events.items[back:]
    events.close()
    assert not [r for r in page.reports if "pageerror" in r]
    assert server.stop() == 0, server.log()
