"""The media stack is mapped when a mode first needs it: a set-up server streaming MJPEG to a
logged-in viewer maps neither GStreamer nor the FFmpeg encoders; the first WebRTC session brings
both in, the modules from the program's own bytes (memory files), and the server then streams as
before."""
import time

from api_client import curl
from mapped_objects import holding
from test_mjpeg_stream import mjpeg_server, read_stream  # noqa: F401  (fixture)
from test_webrtc_sessions import browser_offer

GSTREAMER = ("memfd:tessery-webrtc.so", "libgstreamer-1.0", "libgstwebrtc-1.0", "libnice", "libglib-2.0")
FFMPEG = ("memfd:tessery-ffmpeg.so", "libavcodec", "libavutil")


def post(api, path, body):
    return curl(api.port, "POST", path, body=body, cookie=api.sid).json()


def test_mjpeg_maps_no_media_stack_until_webrtc_needs_it(mjpeg_server):
    api = mjpeg_server()
    pid = api.server.proc.pid
    _, body = read_stream(api, 2)
    assert body.count(b"\xff\xd8") >= 10, len(body)
    assert holding(pid, GSTREAMER + FFMPEG + ("libcurl", "tessery-")) == set()

    assert post(api, "/api/stream/mode", {"mode": "h264"})["success"] is True
    answer = post(api, "/api/webrtc/offer", {"sdp": browser_offer()})
    assert "m=video" in answer["sdp"], answer
    deadline = time.monotonic() + 20
    while holding(pid, ("memfd:tessery-ffmpeg.so",)) == set():
        assert time.monotonic() < deadline, api.server.log()
        time.sleep(0.2)
    loaded = holding(pid, GSTREAMER + FFMPEG)
    assert {"memfd:tessery-webrtc.so", "memfd:tessery-ffmpeg.so"} <= loaded, loaded
    assert holding(pid, ("tessery-",)) == set()  # no module file from disk
    assert any(n.startswith("libgstreamer-1.0") for n in loaded), loaded
    assert any(n.startswith("libavcodec") for n in loaded), loaded
    assert post(api, "/api/webrtc/close", {"session_id": answer["session_id"]})["success"] is True
    assert api.server.proc.poll() is None
