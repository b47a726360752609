"""The online updater on the real binary against python3's http.server: the overview, the
upgrade's status and progress, a wrong hash, a short body and a stalled server failing cleanly,
and a good release replacing the running executable, which is then executed again."""
import hashlib
import http.server
import json
import os
import platform
import re
import shutil
import subprocess
import threading
import time

import pytest

from api_client import curl, curl_args, parse_reply, port_of, session_of, wait_ready
from server_process import tessery_bin

TARGET = f"{platform.machine()}-unknown-linux-gnu"


class UpdateSite:
    """The update service: files under a directory, plus two artifacts that misbehave."""

    def __init__(self, root):
        self.root = root
        self.release_stall = threading.Event()
        self.release_paced = threading.Event()
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=str(root), **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path not in ("/bin/short", "/bin/stall", "/bin/paced"):
                    return super().do_GET()
                body = (root / "bin" / "good").read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.path == "/bin/short":
                    self.wfile.write(body[:len(body) // 2])  # then the connection closes
                elif self.path == "/bin/paced":
                    # Half, then the rest once the test has seen the progress in between.
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    site.release_paced.wait(20)
                    self.wfile.write(body[len(body) // 2:])
                else:
                    self.wfile.write(body[:100])
                    self.wfile.flush()
                    site.release_stall.wait(60)
                self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def publish(self, url, sha256, size, stable="0.3.0"):
        (self.root / "v1").mkdir(exist_ok=True)
        (self.root / "v1" / "channels.json").write_text(json.dumps({"stable": stable, "beta": "0.4.0"}))
        releases = [
            {"version": "0.2.0", "channel": "stable", "published_at": "2026-10-01", "notes": ["two"]},
            {"version": "0.4.0", "channel": "beta", "published_at": "2026-12-01"},
            {"version": "0.3.0", "channel": "stable", "published_at": "2026-11-01", "notes": ["three"],
             "artifacts": {TARGET: {"url": url, "sha256": sha256, "size": size}}},
        ]
        (self.root / "v1" / "releases.json").write_text(json.dumps({"releases": releases}))

    def close(self):
        self.release_stall.set()
        self.release_paced.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    (root / "bin").mkdir(parents=True)
    s = UpdateSite(root)
    yield s
    s.close()


def login(port):
    curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"})
    return session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))


def wait_for_status(port, sid, done, timeout=60):
    """Polls the status until `done(status)`; returns every status seen."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        status = curl(port, "GET", "/api/update/status", cookie=sid).json()
        if not seen or seen[-1] != status:
            seen.append(status)
        if done(status):
            return seen
        assert time.monotonic() < deadline, seen
        time.sleep(0.05)


def test_upgrade_failures_then_replacement_and_restart(start_server, site, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "tessery"
    # Without its debug sections: the same program at a fraction of the size to copy around.
    subprocess.run(["strip", "--strip-debug", "-o", str(exe), tessery_bin()], check=True)
    original = exe.read_bytes()
    # Still the same program, so that it comes back up, yet a different file.
    artifact = original + b"\0tessery upgrade 0.3.0\0"
    (site.root / "bin" / "good").write_bytes(artifact)
    good_sha = hashlib.sha256(artifact).hexdigest()

    server = start_server(binary=str(exe), env={
        "ONDREL_UPDATE_BASE_URL": site.url + "//",
        "ONDREL_UPDATE_CURRENT_VERSION": "0.1.0",
        "TESSERY_UPDATE_STALL_SECS": "3",
    })
    wait_ready(server)
    port = port_of(server)
    sid = login(port)
    assert curl(port, "GET", "/api/update/status", cookie=sid).body == \
        '{"success":true,"phase":"idle","progress":0,"current_version":"0.1.0"}'

    site.publish("bin/good", good_sha.upper() + "  tessery", len(artifact))
    overview = curl(port, "GET", "/api/update/overview", cookie=sid).json()
    assert overview == {"success": True, "current_version": "0.1.0", "channel": "stable",
                        "latest_version": "0.3.0", "upgrade_available": True, "target_version": "0.3.0",
                        "notes_between": [
                            {"version": "0.2.0", "published_at": "2026-10-01", "notes": ["two"]},
                            {"version": "0.3.0", "published_at": "2026-11-01", "notes": ["three"]}]}
    assert curl(port, "GET", "/api/update/overview?channel=beta", cookie=sid).json()["notes_between"] == [
        {"version": "0.4.0", "published_at": "2026-12-01", "notes": []}]
    assert curl(port, "GET", "/api/update/overview?channel=Beta", cookie=sid).status == 400
    assert curl(port, "POST", "/api/update/upgrade", cookie=sid, body={}).json() == {
        "success": False, "message": "Bad request: Provide exactly one of channel or target_version"}
    assert curl(port, "POST", "/api/update/upgrade", cookie=sid, body={"channel": "Beta"}).status == 422
    assert curl(port, "GET", "/api/update/status").status == 401

    def fails_with(url, sha, size, message):
        site.publish(url, sha, size)
        assert curl(port, "POST", "/api/update/upgrade", cookie=sid, body={"channel": "stable"}).json() == {
            "success": True, "message": "Upgrade started"}
        seen = wait_for_status(port, sid, lambda s: s["phase"] == "failed")
        assert seen[-1] == {"success": False, "phase": "failed", "progress": 0, "current_version": "0.1.0",
                            "target_version": "0.3.0", "message": message, "last_error": message}
        assert exe.read_bytes() == original
        return seen

    fails_with("/bin/good", "ab" * 32, len(artifact),
               f"Internal error: SHA256 mismatch: expected {'ab' * 32}, got {good_sha}")
    fails_with("/bin/short", good_sha, len(artifact),
               "Internal error: Read download stream failed: Transferred a partial file (transfer closed "
               f"with {len(artifact) - len(artifact) // 2} bytes remaining to read)")

    # A stalled server holds the one upgrade until the client gives up on it; then it can be
    # tried again without a restart.
    site.publish("/bin/stall", good_sha, len(artifact))
    assert curl(port, "POST", "/api/update/upgrade", cookie=sid,
                body={"channel": None, "target_version": "0.3.0"}).json()["success"] is True
    wait_for_status(port, sid, lambda s: s["phase"] == "downloading")
    assert curl(port, "POST", "/api/update/upgrade", cookie=sid, body={"channel": "beta"}).json() == {
        "success": False, "message": "Bad request: Upgrade is already running"}
    stalled = wait_for_status(port, sid, lambda s: s["phase"] == "failed")[-1]
    assert stalled["last_error"] == ("Internal error: Read download stream failed: Timeout was reached "
                                     "(Operation too slow. Less than 1 bytes/sec transferred the last 3 seconds)")

    site.publish("/bin/paced", good_sha, len(artifact))
    pid = server.proc.pid
    curl(port, "POST", "/api/update/upgrade", cookie=sid, body={"channel": "stable"})
    seen = wait_for_status(port, sid, lambda s: s["phase"] == "downloading" and s["progress"] > 10)
    half = seen[-1]
    received = int(half["message"].split("(")[1].split(" /")[0])
    assert half == {"success": True, "phase": "downloading", "progress": 10 + (60 * received) // len(artifact),
                    "current_version": "0.1.0", "target_version": "0.3.0",
                    "message": f"Downloading binary ({received} / {len(artifact)} bytes)"}
    assert received <= len(artifact) // 2
    site.release_paced.set()
    # Polled until the server goes away for its restart (or the new process no longer knows the
    # session); the last steps may pass between two polls.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done = subprocess.run(curl_args(port, "GET", "/api/update/status", cookie=sid), capture_output=True,
                              timeout=20)
        if done.returncode != 0 or parse_reply(done.stdout).status != 200:
            break
        status = parse_reply(done.stdout).json()
        assert status["phase"] != "failed", status
        if seen[-1] != status:
            seen.append(status)
        time.sleep(0.02)
    if seen[-1]["phase"] == "restarting":
        assert seen[-1] == {"success": True, "phase": "restarting", "progress": 95, "current_version": "0.1.0",
                            "target_version": "0.3.0", "message": "Restarting service"}
    progress = [s["progress"] for s in seen]
    assert progress == sorted(progress), progress

    server.wait_for("Upgrading from 0.1.0 to 0.3.0")
    server.wait_for(f'Restarting: "{exe}"')
    deadline = time.monotonic() + 30
    while sum("Starting Tessery" in line for line in list(server.lines)) < 2:
        assert time.monotonic() < deadline and server.proc.poll() is None, server.log()
        time.sleep(0.05)
    # The same process, now running the new file (the old one is gone, not "(deleted)").
    assert server.proc.poll() is None
    assert os.readlink(f"/proc/{pid}/exe") == str(exe)
    assert exe.read_bytes() == artifact
    assert oct(exe.stat().st_mode & 0o777) == "0o755"
    assert (tmp_path / "data" / "updates" / "tessery-0.3.0-download").read_bytes() == artifact
    wait_ready(server, timeout=30)
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    assert curl(port, "GET", "/api/update/status", cookie=sid).json()["phase"] == "idle"
    assert server.stop() == 0


def outside_addresses(trace_text):
    """Destinations other than this machine's loopback in strace's connect/sendto/sendmsg lines."""
    found = []
    for line in trace_text.splitlines():
        if not any(call in line for call in ("connect(", "sendto(", "sendmsg(")):
            continue
        v4 = re.search(r'sin_addr=inet_addr\("([\d.]+)"\)', line)
        v6 = re.search(r'inet_pton\(AF_INET6, "([0-9a-f:.]+)"', line)
        if v4 and not v4.group(1).startswith("127."):
            found.append(line)
        elif v6 and v6.group(1) not in ("::1", "::ffff:127.0.0.1"):
            found.append(line)
        elif "htons(53)" in line:
            found.append(line)
    return found


def test_without_an_update_server_nothing_is_sent(start_server, tmp_path):
    if not shutil.which("strace"):
        pytest.skip("no strace")
    server = start_server(env={"ONDREL_UPDATE_BASE_URL": None, "ONDREL_UPDATE_CURRENT_VERSION": "0.1.0"})
    wait_ready(server)
    port = port_of(server)
    sid = login(port)
    trace = tmp_path / "network.trace"
    # Every thread of the server, the blocking pool's (where lookups would run) among them.
    tids = [a for t in os.listdir(f"/proc/{server.proc.pid}/task") for a in ("-p", t)]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o",
                               str(trace), *tids], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not _attached(server.proc.pid, tracer.pid):
            assert time.monotonic() < deadline, "strace did not attach"
            time.sleep(0.05)
        overview = curl(port, "GET", "/api/update/overview?channel=beta", cookie=sid).json()
        started = curl(port, "POST", "/api/update/upgrade", cookie=sid, body={"channel": "stable"}).json()
        status = curl(port, "GET", "/api/update/status", cookie=sid).json()
    finally:
        tracer.terminate()
        tracer.wait(20)
    assert overview == {"success": True, "current_version": "0.1.0", "channel": "beta",
                        "latest_version": None, "upgrade_available": False, "target_version": None,
                        "notes_between": [], "update_server_configured": False}
    assert started == {"success": False, "message": "Bad request: No update server is configured"}
    assert status == {"success": True, "phase": "idle", "progress": 0, "current_version": "0.1.0"}
    assert outside_addresses(trace.read_text()) == []
    assert server.stop() == 0


def _attached(pid, tracer_pid):
    """Whether every thread of `pid` shows strace as its tracer."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                tracer = next(l for l in f if l.startswith("TracerPid:")).split()[1]
        except FileNotFoundError:
            continue
        if int(tracer) != tracer_pid:
            return False
    return True
