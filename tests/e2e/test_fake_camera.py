"""The LD_PRELOAD fake camera checked by V4L2 clients that we did not write: v4l2-ctl and ffmpeg."""
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest


def camera_env(tmp_path, **settings):
    lib = os.environ.get("FAKE_CAMERA_LIB")
    if not lib:
        pytest.fail("FAKE_CAMERA_LIB is not set (run through ctest)")
    env = dict(os.environ)
    env["LD_PRELOAD"] = lib
    env["FAKE_CAMERA_ROOT"] = str(tmp_path / "root")
    env.update({f"FAKE_CAMERA_{k.upper()}": str(v) for k, v in settings.items()})
    return env


def run(args, env, timeout=60):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of",
                          "default=noprint_wrappers=1", str(path)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return dict(line.split("=", 1) for line in out.split())


def test_v4l2_ctl_lists_the_device_and_its_formats(tmp_path):
    env = camera_env(tmp_path, format="YUYV", size="1920x1080", fps=60)
    r = run(["v4l2-ctl", "-d", "/dev/video0", "--all", "--list-formats-ext"], env)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "Driver name      : uvcvideo" in out
    assert "Video Capture" in out and "Streaming" in out
    assert "Width/Height      : 1920/1080" in out
    assert "Pixel Format      : 'YUYV'" in out
    assert "Frames per second: 60.000 (60/1)" in out
    for fourcc in ("'MJPG' (Motion-JPEG, compressed)", "'YUYV' (YUYV 4:2:2)", "'NV12'"):
        assert fourcc in out
    assert "Size: Discrete 1280x720" in out
    assert "Interval: Discrete 0.017s (60.000 fps)" in out


def test_v4l2_ctl_reads_the_bridge_timings_and_sysfs_exists(tmp_path):
    env = camera_env(tmp_path, size="1280x720", fps=50, subdev="tc358743")
    r = run(["v4l2-ctl", "-d", "/dev/v4l-subdev0", "--query-dv-timings"], env)
    assert r.returncode == 0, r.stderr
    assert "Active width: 1280" in r.stdout
    assert "(50.00 frames per second)" in r.stdout
    root = tmp_path / "root"
    assert (root / "dev" / "video0").exists()
    assert (root / "dev" / "v4l-subdev0").exists()
    assert (root / "sys/class/video4linux/video0/name").read_text() == "Fake Camera\n"
    assert "DRIVER=uvcvideo" in (root / "sys/class/video4linux/video0/device/uevent").read_text()
    assert "tc358743" in (root / "sys/class/video4linux/v4l-subdev0/name").read_text()


@pytest.mark.parametrize("input_format,codec", [("yuyv422", "rawvideo"), ("mjpeg", "mjpeg")])
def test_ffmpeg_records_sixty_moving_frames(tmp_path, input_format, codec):
    env = camera_env(tmp_path, format="YUYV", size="1920x1080", fps=60)
    out = tmp_path / "out.mkv"
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "v4l2", "-input_format", input_format,
            "-i", "/dev/video0", "-frames:v", "60"]
    if codec == "mjpeg":
        args += ["-c", "copy"]
    r = run(args + ["-y", str(out)], env)
    assert r.returncode == 0, r.stderr
    info = ffprobe(out)
    assert info["width"] == "1920" and info["height"] == "1080"
    assert info["nb_read_frames"] == "60"
    # The picture moves: consecutive frames differ.
    sums = subprocess.run(["ffmpeg", "-v", "error", "-i", str(out), "-frames:v", "3", "-f", "framemd5", "-"],
                          capture_output=True, text=True, timeout=60, check=True).stdout
    digests = [line.split(",")[-1].strip() for line in sums.splitlines() if not line.startswith("#")]
    assert len(digests) == 3 and len(set(digests)) == 3


def test_ffmpeg_opens_the_node_below_the_test_root(tmp_path):
    env = camera_env(tmp_path, size="640x480", fps=30)
    # The root is written when the camera first starts; the first run creates it.
    run(["v4l2-ctl", "-d", "/dev/video0", "--info"], env)
    node = tmp_path / "root" / "dev" / "video0"
    r = run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "v4l2", "-input_format", "nv12",
             "-i", str(node), "-frames:v", "5", "-f", "null", "-"], env)
    assert r.returncode == 0, r.stderr


def test_our_discovery_and_capture_through_the_camera(tmp_path):
    probe = os.environ.get("CAPTURE_PROBE_BIN")
    if not probe:
        pytest.fail("CAPTURE_PROBE_BIN is not set (run through ctest)")
    env = camera_env(tmp_path, format="MJPG", size="1920x1080", fps=60)
    # ASan builds of the probe accept a preloaded library ahead of their runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    run(["v4l2-ctl", "-d", "/dev/video0", "--info"], env)  # writes the tree below the root
    root = tmp_path / "root"
    r = run([probe, "--dev-root", str(root / "dev"), "--sys-root", str(root / "sys/class/video4linux"),
             "--frames", "30"], env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (f"device {root}/dev/video0 driver=uvcvideo priority=1170 signal=true subdev=- "
            "formats= MJPEG:3 NV12:3 YUYV:3") in r.stdout
    assert "captured 30 frames 1920x1080 MJPEG" in r.stdout


def test_an_unmodified_process_finds_a_bridge_below_the_real_paths(tmp_path):
    probe = os.environ.get("CAPTURE_PROBE_BIN")
    env = camera_env(tmp_path, format="NV12", size="1280x720", fps=50, driver="rkcif", mplane=1,
                     subdev="rk628")
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    # Default roots: /dev and /sys/class/video4linux, as the server uses them.
    r = run([probe, "--frames", "10"], env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "device /dev/video0 driver=rkcif priority=1109 signal=true subdev=/dev/v4l-subdev0" in r.stdout
    assert "captured 10 frames 1280x720" in r.stdout


def ustreamer_state(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/state", timeout=2) as r:
            return json.load(r)["result"]["source"]
    except OSError:
        return None


def wait_online(port, online, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = ustreamer_state(port)
        if state and state["online"] is online:
            return state
        time.sleep(0.1)
    raise AssertionError(f"ustreamer online={not online} after {timeout}s: {ustreamer_state(port)}")


def wait_gone(path, timeout=10):
    """An unplugged camera's node and sysfs entry go once its picture thread has ended: a reader
    may see the device fail before that."""
    deadline = time.monotonic() + timeout
    while path.exists():
        assert time.monotonic() < deadline, f"{path} still there after {timeout}s"
        time.sleep(0.02)


def test_ustreamer_sees_the_camera_go_and_return(tmp_path):
    # ustreamer waits on the node with select(); the control FIFO unplugs and plugs the camera.
    if not shutil.which("ustreamer"):
        pytest.skip("ustreamer is not installed (scripts/install-deps installs it)")
    control = tmp_path / "control"
    os.mkfifo(control)
    env = camera_env(tmp_path, format="YUYV", size="1280x720", fps=30, control=control)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(["ustreamer", "--device", "/dev/video0", "--format", "YUYV",
                             "--resolution", "1280x720", "--host", "127.0.0.1", "--port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    root = tmp_path / "root"

    def command(line):
        fd = os.open(control, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (line + "\n").encode())
        os.close(fd)

    try:
        assert wait_online(port, True)["resolution"] == {"width": 1280, "height": 720}
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/snapshot", timeout=5) as r:
            (tmp_path / "snap.jpg").write_bytes(r.read())
        info = ffprobe(tmp_path / "snap.jpg")
        assert info["codec_name"] == "mjpeg" and info["width"] == "1280"

        command("unplug")
        wait_online(port, False)
        wait_gone(root / "dev/video0")
        wait_gone(root / "sys/class/video4linux/video0")

        command("plug /dev/video2")
        deadline = time.monotonic() + 5
        while not (root / "sys/class/video4linux/video2/device/uevent").exists():
            assert time.monotonic() < deadline, "video2 did not appear"
            time.sleep(0.02)
        assert (root / "dev/video2").exists() and not (root / "dev/video0").exists()
        # Back on the node ustreamer was told to use: it streams again by itself.
        command("plug /dev/video0")
        wait_online(port, True)
        assert not (root / "dev/video2").exists()
    finally:
        proc.terminate()
        proc.wait(10)


def test_stats_at_exit_after_a_stats_command_leave_the_working_directory_alone(tmp_path):
    # The stats file is written on command while the process runs, then again at its exit.
    work = tmp_path / "work"
    work.mkdir()
    stats = tmp_path / ("a-stats-file-name-long-enough-to-live-on-the-heap" * 2)
    fifo = tmp_path / "control"
    os.mkfifo(fifo)
    env = camera_env(tmp_path, size="640x480", fps=30, stats=stats, control=fifo)
    proc = subprocess.Popen(["v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=60",
                             "--stream-to=/dev/null"], env=env, cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        control = os.open(fifo, os.O_WRONLY)
        os.write(control, b"stats\n")
        os.close(control)
        deadline = time.monotonic() + 30
        while not stats.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert stats.exists(), "no stats on command"
        assert proc.wait(60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert list(work.iterdir()) == []
    cpu_ns, frames = stats.read_text().split()
    assert int(frames) >= 60 and int(cpu_ns) > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["control", "root", "work", stats.name])
