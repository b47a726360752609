"""Video and stream settings that cannot work on this board are refused before they are stored,
on the real binary with the LD_PRELOAD fake camera and curl: an encoder back-end the encoder
registry lacks, a pixel format that is no format. A damaged FFmpeg module is said in the log under
the default filter, and a switch to WebRTC answers its reason instead of success."""
import os
import subprocess

from api_client import curl, port_of, session_of, wait_ready
from server_process import tessery_bin
from test_mjpeg_stream import Api, mjpeg_server, read_stream, split_parts  # noqa: F401  (fixture)
from test_webrtc import webrtc_server  # noqa: F401  (fixture)
from test_webrtc_sessions import browser_offer

HARDWARE = ("vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m")
FORMATS = ("MJPEG, JPEG, YUYV, YVYU, UYVY, NV12, NV21, NV16, NV24, YUV420, YVU420, RGB565, RGB24, "
           "BGR24, GREY")


def patch(api, path, body):
    return curl(api.port, "PATCH", path, body=body, cookie=api.sid).json()


def get(api, path):
    return curl(api.port, "GET", path, cookie=api.sid).json()


def test_an_encoder_backend_the_board_lacks_is_refused_before_it_is_stored(mjpeg_server):
    api = mjpeg_server("MJPG", video={"device": "/dev/video0", "format": "MJPEG"})
    # The registry's back-ends, as the codec list names them.
    present = [b["id"] for b in get(api, "/api/stream/codecs")["backends"]]
    assert "software" in present, present
    offered = ", ".join(["auto", "software"] + [b for b in HARDWARE if b in present])
    missing = [b for b in HARDWARE if b not in present]
    assert missing, f"this machine has every hardware back-end: {present}"
    for backend in missing:
        refused = patch(api, "/api/config/stream", {"encoder": backend, "bitrate_preset": {"type": "Speed"}})
        assert refused == {"success": False, "message": f"Bad request: Invalid encoder: {backend} is not "
                           f"available on this board (available: {offered})"}, refused
        stored = get(api, "/api/config/stream")
        # Nothing of the refused body was stored, its other members neither.
        assert (stored["encoder"], stored["bitrate_preset"]) == ("auto", {"type": "Balanced"}), stored
    for choice in ("software", "auto"):
        saved = patch(api, "/api/config/stream", {"encoder": choice})
        assert saved["encoder"] == choice, saved
    api.server.wait_for("Stream config applied: encoder=auto")


def test_a_format_that_is_no_pixel_format_is_refused_and_an_absent_device_is_stored(mjpeg_server, start_server):
    api = mjpeg_server("MJPG", video={"device": "/dev/video0", "format": "MJPEG", "width": 1920,
                                      "height": 1080})
    before = get(api, "/api/config/video")
    for text in ("NOPE", "H264", "", "mjpeg "):
        refused = patch(api, "/api/config/video", {"format": text, "fps": 25})
        assert refused == {"success": False, "message": f"Bad request: Invalid format: must be one of {FORMATS}"}, \
            (text, refused)
        assert get(api, "/api/config/video") == before
    # Names of the same formats in another case or spelling are formats, stored under the name
    # the device list gives them, which the settings page matches.
    listed = {f["format"] for d in get(api, "/api/devices")["video"] for f in d["formats"]}
    for text, stored in (("yuyv", "YUYV"), ("i420", "YUV420"), ("gray", "GREY"), ("MJPG", "MJPEG"),
                         ("mjpg", "MJPEG"), ("Mjpeg", "MJPEG")):
        saved = patch(api, "/api/config/video", {"format": text})
        assert saved["format"] == stored, (text, saved)
        assert get(api, "/api/config/video")["format"] == stored, text
    assert "MJPEG" in listed, listed
    # A device that is away now may come back: stored, and the answer says why it is not applied.
    away = patch(api, "/api/config/video", {"device": "/dev/video7"})
    assert away == {"success": False,
                    "message": "Video error: Failed to apply video config: Video error: Video device not found"}, away
    assert get(api, "/api/config/video")["device"] == "/dev/video7"
    back = patch(api, "/api/config/video", {"device": "/dev/video0"})
    assert back["device"] == "/dev/video0", back

    # What was refused was never stored: the next start reads the last accepted section.
    data = api.server.proc.args[api.server.proc.args.index("--data-dir") + 1]
    assert api.server.stop() == 0, api.server.log()
    again = start_server(env=api.camera.env, data_dir=data)
    wait_ready(again)
    api = Api(again, api.camera)
    assert get(api, "/api/config/video")["format"] == "MJPEG"


def test_the_setup_stores_a_format_under_its_listed_name(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    done = curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret",
                                                       "msd_enabled": False, "video_format": "mjpg"})
    assert done.json()["success"] is True, done.body
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    assert curl(port, "GET", "/api/config/video", cookie=sid).json()["format"] == "MJPEG"


def damaged_copy(tmp_path):
    """The program with one byte of its embedded FFmpeg module flipped."""
    exe = tmp_path / "damaged" / "tessery"
    exe.parent.mkdir()
    # Without its debug sections: the same program at a fraction of the size to copy around.
    subprocess.run(["strip", "--strip-debug", "-o", str(exe), tessery_bin()], check=True)
    module = open(os.environ["FFMPEG_MODULE"], "rb").read()
    program = bytearray(exe.read_bytes())
    at = program.find(module[:4096])
    assert at > 0 and program[at:at + len(module)] == module, "the module's bytes are not in the program"
    program[at + len(module) // 2] ^= 0x01
    exe.write_bytes(bytes(program))
    exe.chmod(0o755)
    return str(exe)


def test_a_damaged_ffmpeg_module_is_logged_and_refuses_the_switch_to_webrtc(webrtc_server, tmp_path):
    api = webrtc_server(stream={"mode": "mjpeg"}, binary=damaged_copy(tmp_path))
    reason = ("Module tessery-ffmpeg.so unavailable: this program's copy differs from the one built "
              "(SHA-256 mismatch)")
    for mode, codec in (("h264", "H.264"), ("vp8", "VP8"), ("h264", "H.264")):
        refused = api.post("/api/stream/mode", {"mode": mode}).json()
        assert refused == {"success": False, "message": f"Video error: Cannot encode {codec}: {reason}"}, refused
    assert api.get("/api/stream/mode").json()["mode"] == "mjpeg"
    # Under the default filter, once: the codec layer's own records are not shown.
    warned = [m for m in api.server.messages() if m[2] == f"Video encoding is unavailable: {reason}"]
    assert warned == [(" WARN", "tessery::hwcodec::ffmpeg_api", f"Video encoding is unavailable: {reason}")], \
        api.server.log()
    # MJPEG needs no FFmpeg: it still streams.
    _, body = read_stream(api, 3)
    assert len(split_parts(body)) >= 10, api.server.log()


def test_a_damaged_ffmpeg_module_is_the_reason_a_webrtc_viewer_gets(webrtc_server, tmp_path):
    api = webrtc_server(binary=damaged_copy(tmp_path))
    answer = api.post("/api/webrtc/offer", {"sdp": browser_offer()}).json()
    assert answer == {"success": False, "message": (
        "Video error: Failed to create encoder: libx264: Module tessery-ffmpeg.so unavailable: this "
        "program's copy differs from the one built (SHA-256 mismatch)")}, answer
    api.server.wait_for(" WARN tessery::hwcodec::ffmpeg_api: Video encoding is unavailable: ")
