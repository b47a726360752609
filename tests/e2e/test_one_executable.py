"""A release is one file: the program alone in an empty folder serves WebRTC video, its media
modules loaded from its own bytes; after an online update to a new executable, beside the module
files an older release left there, the new program serves WebRTC video from its own modules."""
import hashlib
import os
import subprocess
import time

import pytest

from api_client import curl, session_of, wait_ready
from mapped_objects import holding
from server_process import tessery_bin
from test_update import site  # noqa: F401  (fixture)
from test_webrtc import webrtc_server  # noqa: F401  (fixture)

MODULES = ("tessery-ffmpeg.so", "tessery-webrtc.so")


def files_mapped(pid):
    """The files of `pid`'s mappings, with the "(deleted)" of a memory file."""
    with open(f"/proc/{pid}/maps") as f:
        return {" ".join(line.split()[5:]) for line in f if len(line.split()) > 5}


def plays_video(api):
    """A Chromium viewer decodes the H.264 stream; then the modules are mapped from memory."""
    report = api.chromium("H264")
    assert "error" not in report, report
    assert report["first"], f"no frame decoded: {report}\n{api.server.log()}"
    assert report["later"]["framesDecoded"] > report["first"]["framesDecoded"], report
    assert (report["later"]["width"], report["later"]["height"]) == (1280, 720), report
    pid = api.server.proc.pid
    assert holding(pid, [f"memfd:{m}" for m in MODULES]) == {f"memfd:{m}" for m in MODULES}
    mapped = files_mapped(pid)
    assert not [f for f in mapped if os.path.basename(f) in MODULES], mapped
    assert {f"/memfd:{m} (deleted)" for m in MODULES} <= mapped, mapped


def test_the_program_alone_in_an_empty_folder_serves_webrtc_video(webrtc_server, tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    exe = alone / "tessery"
    # Without its debug sections: the same program at a fraction of the size to copy around.
    subprocess.run(["strip", "--strip-debug", "-o", str(exe), tessery_bin()], check=True)
    api = webrtc_server(binary=str(exe))
    assert os.listdir(alone) == ["tessery"]
    plays_video(api)


def test_after_an_update_the_new_program_serves_webrtc_video(webrtc_server, site, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "tessery"
    # Without its debug sections: the same program at a fraction of the size to copy around.
    subprocess.run(["strip", "--strip-debug", "-o", str(exe), tessery_bin()], check=True)
    # What an older release of three files left beside the program.
    for module in MODULES:
        (bin_dir / module).write_bytes(b"\x7fELF from an older release\n")
    artifact = exe.read_bytes() + b"\0tessery upgrade 0.3.0\0"
    (site.root / "bin" / "good").write_bytes(artifact)
    site.publish("bin/good", hashlib.sha256(artifact).hexdigest(), len(artifact))

    api = webrtc_server(binary=str(exe), extra_env={"ONDREL_UPDATE_BASE_URL": site.url,
                                                    "ONDREL_UPDATE_CURRENT_VERSION": "0.1.0"})
    pid = api.server.proc.pid
    started = curl(api.port, "POST", "/api/update/upgrade", cookie=api.sid, body={"channel": "stable"})
    assert started.json() == {"success": True, "message": "Upgrade started"}, started.body
    api.server.wait_for(f'Restarting: "{exe}"', timeout=120)
    deadline = time.monotonic() + 30
    while sum("Starting Tessery" in line for line in list(api.server.lines)) < 2:
        assert time.monotonic() < deadline and api.server.proc.poll() is None, api.server.log()
        time.sleep(0.05)
    wait_ready(api.server, timeout=30)
    assert os.readlink(f"/proc/{pid}/exe") == str(exe)
    assert exe.read_bytes() == artifact

    # The restarted program knows the session no longer: a new login.
    api.sid = session_of(curl(api.port, "POST", "/api/auth/login",
                              body={"username": "admin", "password": "secret"}))
    plays_video(api)
