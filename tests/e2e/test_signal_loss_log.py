"""What an owner reads in the log of a target that sleeps: the real binary on the LD_PRELOAD fake
camera loses its signal for 25 s under a WebRTC viewer (the shared pipeline) or an MJPEG
viewer (the streamer), from a capture dongle that just stops delivering or from a bridge that
reports no link. The retries in between repeat every few seconds; the log says when the signal
went and when it came back, and little in between."""
import os
import signal
import subprocess
import time

import pytest

from server_process import LOG_LINE
from test_camera_cycles import Watcher
from test_mjpeg_stream import Events
from test_web_ui import camera_command
from test_webrtc import webrtc_server  # noqa: F401  (fixture)

# Under the 30 s a webrtcbin viewer that receives nothing keeps its session without reports.
LOSS_S = 25
BRIDGE = {"FAKE_CAMERA_DRIVER": "rkcif", "FAKE_CAMERA_SUBDEV": "rk628"}


def mjpeg_viewer(api):
    """A console's MJPEG picture: its stream ends when the picture goes, and it asks again a few
    seconds later."""
    return subprocess.Popen(["sh", "-c", 'while :; do curl -s -o /dev/null -H "$1" "$2"; sleep 3; done',
                             "viewer", f"Cookie: tessery_session={api.sid}", f"{api.base}/api/stream"],
                            start_new_session=True)


@pytest.mark.parametrize("mode", ["webrtc", "mjpeg"])
@pytest.mark.parametrize("bridge", [False, True], ids=["dongle", "bridge"])
def test_a_long_loss_of_signal_writes_a_handful_of_lines(webrtc_server, tmp_path, mode, bridge):
    os.mkfifo(tmp_path / "camera-control")
    env = {"FAKE_CAMERA_CONTROL": str(tmp_path / "camera-control"), **(BRIDGE if bridge else {})}
    api = webrtc_server(stream={"mode": mode}, extra_env=env)
    events = Events(api, topics=("stream.*",))
    viewer = Watcher(api, tmp_path / "video.h264") if mode == "webrtc" else mjpeg_viewer(api)
    try:
        streaming, _ = events.wait("stream.state_changed", timeout=30, state="streaming")
        if mode == "webrtc":
            viewer.wait_more(0, timeout=30)
        before = len(api.server.lines)
        camera_command(tmp_path, "nosignal")
        lost, _ = events.wait("stream.state_changed", since=streaming + 1, timeout=15, state="no_signal")
        time.sleep(LOSS_S)  # the loss itself: the capture side retries all through it
        camera_command(tmp_path, "signal")
        events.wait("stream.state_changed", since=lost + 1, timeout=30, state="streaming")
        back = api.server.wait_for("Signal back after ", timeout=15)
    finally:
        events.close()
        if mode == "webrtc":
            viewer.close()
        else:
            os.killpg(viewer.pid, signal.SIGTERM)
            viewer.wait(10)
    lines = api.server.lines[before:api.server.lines.index(back) + 1]
    print(f"{mode}, bridge {bridge}: {len(lines)} lines over a {LOSS_S} s loss:\n" + "\n".join(lines))
    # The capture side's; a viewer's requests are lines of the stream's, one per request.
    capture = [m.groups() for m in map(LOG_LINE.match, lines) if m and m.group(2).startswith("tessery::video")]
    assert [c for c in capture if c[0] == " WARN" and c[2].startswith("No signal: ")], capture
    # One when it goes, one when it comes back, and a few that tell how the capture side copes
    # (a device probed again): never one per retry, which would be dozens here.
    assert len(capture) <= 8, capture
    assert len([c for c in capture if c[0] in (" WARN", "ERROR")]) <= 2, capture
