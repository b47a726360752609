"""Unplug and plug cycles of the capture device leave nothing behind: the real binary on the
LD_PRELOAD fake camera in WebRTC mode, with a webrtcbin viewer that keeps its session, goes
through 50 cycles; its threads and descriptors come back to their level and its memory stays
bounded."""
import json
import os
import subprocess
import time
from pathlib import Path

from test_fake_camera import wait_gone
from test_mjpeg_stream import Events
from test_web_ui import camera_command
from test_webrtc import webrtc_server  # noqa: F401  (fixture)

CYCLES = 50
WARM_UP = 2
REPORT_AT = (0, 10, CYCLES)


def figures(pid):
    """(threads, descriptors, resident kB) of the process: the least of a few samples, since
    short-lived threads (blocking jobs, probes) come and go."""
    samples = []
    for _ in range(5):
        status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
        samples.append((int(status["Threads"]), len(os.listdir(f"/proc/{pid}/fd")),
                        int(status["VmRSS"].split()[0])))
        time.sleep(0.2)
    return tuple(min(s[i] for s in samples) for i in range(3))


class Watcher:
    """The webrtcbin viewer, asked for its counts of received RTP buffers, of access units it
    wrote and of RTCP reports it sent; `env`, if given, is its environment."""

    def __init__(self, api, out, env=None, codec="H264"):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(Path(__file__).with_name("webrtcbin_viewer.py")), api.base, api.sid,
             codec, str(out), "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=env)

    def counts(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def buffers(self):
        return self.counts()["buffers"]

    def wait_more(self, than, timeout=20):
        deadline = time.monotonic() + timeout
        while (n := self.buffers()) <= than:
            assert time.monotonic() < deadline, f"no video for {timeout}s ({n} buffers)"
            time.sleep(0.1)
        return n

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def test_fifty_unplug_cycles_in_webrtc_mode_leave_threads_descriptors_and_memory_flat(webrtc_server, tmp_path):
    os.mkfifo(tmp_path / "camera-control")
    # A small quarantine: freed memory is reused soon, so resident memory tells of leaks.
    api = webrtc_server(extra_env={"FAKE_CAMERA_CONTROL": str(tmp_path / "camera-control"),
                                   "ASAN_OPTIONS": "verify_asan_link_order=0:quarantine_size_mb=16"})
    pid = api.server.proc.pid
    events = Events(api, topics=("stream.*",))
    viewer = Watcher(api, tmp_path / "video.h264")
    node = tmp_path / "camera" / "dev" / "video0"
    seen = {}
    try:
        received = viewer.wait_more(0, timeout=30)
        since = 0
        for cycle in range(-WARM_UP, CYCLES + 1):
            if cycle in REPORT_AT:
                seen[cycle] = figures(pid)
            if cycle == CYCLES:
                break
            camera_command(tmp_path, "unplug")
            since, _ = events.wait("stream.device_lost", since=since, timeout=15, device="/dev/video0")
            wait_gone(node)
            camera_command(tmp_path, "plug")
            since, _ = events.wait("stream.recovered", since=since, timeout=20, device="/dev/video0")
            # The same session plays again.
            received = viewer.wait_more(received)
        status = api.get("/api/webrtc/status").json()
        assert len(status["sessions"]) == 1, status
    finally:
        events.close()
        viewer.close()
    print("cycle: (threads, descriptors, RSS kB)", seen)
    (t0, f0, r0), (t50, f50, r50) = seen[0], seen[CYCLES]
    assert t50 <= t0 + 2, seen
    assert f50 <= f0 + 2, seen
    # A leak check, not a measurement: one lost capture buffer set per cycle would pass this
    # bound only a few times over.
    assert r50 - r0 < 96 * 1024, seen
