"""Companion programs, the web terminal, system information and the web settings on the real
binary: stand-ins for ttyd (behind the proxy and the WebSocket bridge), gostc and easytier,
python3-websockets as the terminal's browser, openssl for a custom certificate."""
import asyncio
import json
import os
import re
import ssl
import subprocess
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, wait_ready
from server_process import child_pids, free_port, group_members, process_gone, process_group

STAND_IN = """#!/bin/sh
echo "$0 started with $*"
echo "secret=$SECRET_VAR" > "$(dirname "$0")/$(basename "$0").env"
exec sleep 300
"""


@pytest.fixture
def appliance(start_server, tmp_path):
    root = tmp_path / "root"
    bin_dir = root / "usr" / "bin"
    bin_dir.mkdir(parents=True)
    os.symlink(os.path.join(os.path.dirname(__file__), "..", "fakes", "ttyd_stand_in.py"),
               bin_dir / "ttyd")
    for name, var in (("gostc", "GOSTC_KEY"), ("easytier-core", "ET_NETWORK_SECRET")):
        path = bin_dir / name
        path.write_text(STAND_IN.replace("SECRET_VAR", var))
        path.chmod(0o755)
    server = start_server(env={"TESSERY_PLATFORM_ROOT": str(root)})
    wait_ready(server)
    port = port_of(server)
    curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"})
    sid = session_of(curl(port, "POST", "/api/auth/login",
                          body={"username": "admin", "password": "secret"}))
    return server, port, sid, bin_dir


def wait_until(check, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.1)


def test_tunnels_start_log_keep_secrets_and_come_back(appliance):
    server, port, sid, bin_dir = appliance
    listed = curl(port, "GET", "/api/extensions", cookie=sid).json()
    assert list(listed) == ["ttyd", "gostc", "easytier"]
    assert all(e["available"] and e["status"] == {"state": "stopped"} for e in listed.values())

    refused = curl(port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
                   body={"enabled": True, "addr": "   ", "key": "k"}).json()
    assert refused == {"success": False,
                       "message": "Bad request: GOSTC server address is required"}
    answer = curl(port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
                  body={"enabled": True, "addr": " relay.lan:443 ", "key": "gostc-s3cret", "tls": False})
    assert answer.json() == {"enabled": True, "addr": " relay.lan:443 ", "tls": False}
    running = wait_until(lambda: (s := curl(port, "GET", "/api/extensions/GoStC", cookie=sid).json())
                         ["status"]["state"] == "running" and s)
    pid = running["status"]["data"]["pid"]
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert b"gostc-s3cret" not in f.read()
    # The child writes it after the server reports it running.
    assert (wait_until(lambda: (bin_dir / "gostc.env").exists() and
                       (bin_dir / "gostc.env").read_text()) == "secret=gostc-s3cret\n")
    logs = wait_until(lambda: curl(port, "GET", "/api/extensions/gostc/logs", cookie=sid).json()["logs"])
    assert logs == [f"{bin_dir}/gostc started with -addr relay.lan:443"]
    assert "gostc-s3cret" not in server.log()
    assert "gostc-s3cret" not in curl(port, "GET", "/api/extensions", cookie=sid).body

    # A tunnel that dies is started again by the health check.
    os.kill(pid, 9)
    again = wait_until(lambda: (s := curl(port, "GET", "/api/extensions/gostc", cookie=sid).json())
                       ["status"]["state"] == "running" and s["status"]["data"]["pid"] != pid and s,
                       timeout=45)
    assert again["available"]
    server.wait_for("Health check: restarting gostc")

    curl(port, "PATCH", "/api/extensions/easytier/config", cookie=sid,
         body={"network_name": "lab", "network_secret": "et-s3cret", "peer_urls": ["tcp://a:1", ""]})
    started = curl(port, "POST", "/api/extensions/easytier/start", cookie=sid).json()
    assert started["status"]["state"] == "running"
    assert (wait_until(lambda: (bin_dir / "easytier-core.env").exists() and
                       (bin_dir / "easytier-core.env").read_text()) == "secret=et-s3cret\n")
    stopped = curl(port, "POST", "/api/extensions/easytier/stop", cookie=sid).json()
    assert stopped == {"available": True, "status": {"state": "stopped"}}
    assert curl(port, "GET", "/api/extensions/ttyd2", cookie=sid).json() == {
        "success": False, "message": "Not found: Unknown extension: ttyd2"}
    assert curl(port, "GET", "/api/extensions/gostc/logs?lines=abc", cookie=sid).status == 400
    assert server.stop() == 0
    assert "Extensions stopped" in server.log()


def test_programs_end_with_a_killed_server(appliance):
    server, port, sid, _ = appliance
    curl(port, "PATCH", "/api/extensions/ttyd/config", cookie=sid,
         body={"enabled": True, "shell": "/bin/sh"})
    curl(port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
         body={"enabled": True, "addr": "127.0.0.1:9", "key": "k"})
    pids = [wait_until(lambda: (s := curl(port, "GET", f"/api/extensions/{name}", cookie=sid).json())
                       ["status"]["state"] == "running" and s["status"]["data"]["pid"])
            for name in ("ttyd", "gostc")]
    assert set(child_pids(server.proc.pid)) >= set(pids)
    # No ordered stop: as the out-of-memory killer ends it.
    server.proc.kill()
    server.proc.wait()
    wait_until(lambda: all(process_gone(pid) for pid in pids), timeout=10)


# A program that starts a helper of its own, which holds its output pipes and ignores the polite
# signals, as a tunnel's helper script may.
WITH_HELPER = """#!/bin/sh
sh -c 'trap "" TERM HUP INT; while :; do sleep 1; done' &
echo "helper $!"
exec sleep 1000
"""


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def running_group(port, sid, name, start=False):
    """The running program's pid and its process group, once the helper has started in it
    (the keeper, the program and the helper's shell: three processes at least)."""
    if start:
        assert curl(port, "POST", f"/api/extensions/{name}/start", cookie=sid).json()[
            "status"]["state"] == "running"
    pid = wait_until(lambda: (s := curl(port, "GET", f"/api/extensions/{name}", cookie=sid).json())
                     ["status"]["state"] == "running" and s["status"]["data"]["pid"])
    pgid = process_group(pid)
    assert pgid is not None and pgid != process_group(os.getpid())
    wait_until(lambda: len(group_members(pgid)) >= 3)
    return pid, pgid


def test_a_stopped_program_takes_its_helpers_and_descriptors(appliance):
    server, port, sid, bin_dir = appliance
    (bin_dir / "easytier-core").write_text(WITH_HELPER)
    curl(port, "PATCH", "/api/extensions/easytier/config", cookie=sid, body={"network_name": "lab"})

    def one_round():
        _, pgid = running_group(port, sid, "easytier", start=True)
        stopped = curl(port, "POST", "/api/extensions/easytier/stop", cookie=sid).json()
        assert stopped["status"] == {"state": "stopped"}
        wait_until(lambda: not group_members(pgid), timeout=10)

    one_round()
    before = fd_count(server.proc.pid)
    for _ in range(30):
        one_round()
    # Connections of the rounds close on the server's side a moment after curl has gone.
    wait_until(lambda: fd_count(server.proc.pid) <= before, timeout=10)
    print(f"server descriptors: {before} before, {fd_count(server.proc.pid)} after 30 rounds")

    # A program that ends by itself: collecting its exit ends what it left running.
    pid, pgid = running_group(port, sid, "easytier", start=True)
    os.kill(pid, 9)
    wait_until(lambda: curl(port, "GET", "/api/extensions/easytier", cookie=sid).json()
               ["status"] == {"state": "stopped"})
    wait_until(lambda: not group_members(pgid), timeout=10)
    assert server.stop() == 0


def test_helpers_end_with_a_killed_server(appliance):
    server, port, sid, bin_dir = appliance
    for name in ("gostc", "easytier-core"):
        (bin_dir / name).write_text(WITH_HELPER)
    curl(port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
         body={"enabled": True, "addr": "127.0.0.1:9", "key": "k"})
    curl(port, "PATCH", "/api/extensions/easytier/config", cookie=sid, body={"network_name": "lab"})
    groups = [running_group(port, sid, "gostc")[1],
              running_group(port, sid, "easytier", start=True)[1]]
    members = [pid for pgid in groups for pid in group_members(pgid)]
    assert len(members) >= 6
    server.proc.kill()
    server.proc.wait()
    wait_until(lambda: all(process_gone(pid) for pid in members), timeout=10)


def log_size(server):
    with server._cond:
        return sum(len(line) + 1 for line in server.lines)


def test_endless_output_keeps_the_log_bounded(appliance):
    server, port, sid, bin_dir = appliance
    # Endless short lines, and endless output without a line end.
    (bin_dir / "gostc").write_text("#!/bin/sh\nexec yes 'a short line'\n")
    (bin_dir / "easytier-core").write_text("#!/bin/sh\nexec cat /dev/zero\n")
    curl(port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
         body={"enabled": True, "addr": "127.0.0.1:9", "key": "k"})
    curl(port, "PATCH", "/api/extensions/easytier/config", cookie=sid, body={"network_name": "lab"})
    assert curl(port, "POST", "/api/extensions/easytier/start", cookie=sid).json()["status"][
        "state"] == "running"
    wait_until(lambda: curl(port, "GET", "/api/extensions/gostc", cookie=sid).json()
               ["status"]["state"] == "running")
    before = log_size(server)
    time.sleep(10)
    grown = log_size(server) - before
    assert grown < 4_000_000, f"the log grew by {grown} bytes in 10 s"
    server.wait_for(re.compile(r"\[gostc\] \d+ output lines left out of the log"))
    server.wait_for(re.compile(r"\[easytier\] \d+ output lines left out of the log"))
    # The program's own lines are still all shown by the API, within its bound.
    logs = curl(port, "GET", "/api/extensions/gostc/logs?lines=500", cookie=sid).json()["logs"]
    assert len(logs) == 200 and set(logs) == {"a short line"}
    assert curl(port, "GET", "/api/health").status == 200
    assert server.stop() == 0


async def terminal_echo(port, sid):
    headers = {"Cookie": f"tessery_session={sid}"}
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/terminal/ws?arg=x",
                                  subprotocols=["tty", "other"], extra_headers=headers,
                                  open_timeout=10) as ws:
        assert ws.subprotocol == "tty"
        await ws.send(json.dumps({"AuthToken": "", "columns": 80, "rows": 24}).encode())
        await ws.send(b"0echo tessery$((6*7))\r")
        seen = b""
        deadline = time.monotonic() + 15
        while b"tessery42" not in seen:
            left = deadline - time.monotonic()
            assert left > 0, seen
            message = await asyncio.wait_for(ws.recv(), left)
            data = message.encode() if isinstance(message, str) else message
            if data[:1] == b"0":
                seen += data[1:]
        return seen


def test_web_terminal_through_the_proxy_and_bridge(appliance):
    server, port, sid, _ = appliance
    stopped = curl(port, "GET", "/api/terminal/", cookie=sid).json()
    assert stopped["success"] is False
    assert stopped["message"].startswith("Service unavailable: ttyd not running: ")
    assert curl(port, "GET", "/api/terminal/").status == 401

    # A shell that is not there would only show as a terminal that closes at once.
    for shell, refusal in [("", "Terminal shell is required"),
                           (" /bin/sh", "Terminal shell must not start or end with blanks"),
                           ("/no/such/shell", "Terminal shell not found or not executable: /no/such/shell"),
                           ("no-such-shell-on-path", "Terminal shell not found or not executable: no-such-shell-on-path"),
                           ("/etc/passwd", "Terminal shell not found or not executable: /etc/passwd"),
                           ("/tmp", "Terminal shell not found or not executable: /tmp")]:
        answer = curl(port, "PATCH", "/api/extensions/ttyd/config", cookie=sid, body={"shell": shell}).json()
        assert answer == {"success": False, "message": "Bad request: " + refusal}, shell
    assert curl(port, "PATCH", "/api/extensions/ttyd/config", cookie=sid,
                body={"shell": "sh"}).json()["shell"] == "sh"  # found on PATH
    answer = curl(port, "PATCH", "/api/extensions/ttyd/config", cookie=sid,
                  body={"enabled": True, "shell": "/bin/sh"})
    assert answer.json() == {"enabled": True, "shell": "/bin/sh"}
    page = wait_until(lambda: (r := curl(port, "GET", "/api/terminal", cookie=sid)).status == 200 and
                      "<html" in r.body.lower() and r)
    assert "success" not in page.body[:100]
    hosts = curl(port, "GET", "/api/terminal/hosts", cookie=sid)
    assert hosts.body == "localhost"
    assert hosts.header_values("set-cookie") == ["ttyd_pref=1"]
    assert b"tessery42" in asyncio.run(terminal_echo(port, sid))
    info = curl(port, "GET", "/api/extensions/ttyd", cookie=sid).json()
    assert info["status"]["state"] == "running"
    assert server.stop() == 0


def child_descriptors(pid):
    """The descriptors of `pid` once it runs `sleep` (the stand-ins' last step), with targets."""
    wait_until(lambda: open(f"/proc/{pid}/comm").read().strip() == "sleep")
    fds = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            fds[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass
    return fds


async def start_tunnel_while_connected(port, sid):
    """Starts gostc while a terminal WebSocket (a Unix socket from the server to ttyd) and an
    HTTP connection are open, and returns the started child's descriptors."""
    headers = {"Cookie": f"tessery_session={sid}"}
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/terminal/ws", subprotocols=["tty"],
                                  extra_headers=headers, open_timeout=10) as ws:
        await ws.send(json.dumps({"AuthToken": "", "columns": 80, "rows": 24}).encode())
        await asyncio.to_thread(curl, port, "PATCH", "/api/extensions/gostc/config", cookie=sid,
                                body={"enabled": True, "addr": "127.0.0.1:9", "key": "k"})
        status = await asyncio.to_thread(
            wait_until, lambda: (s := curl(port, "GET", "/api/extensions/gostc", cookie=sid).json())
            ["status"]["state"] == "running" and s)
        return await asyncio.to_thread(child_descriptors, status["status"]["data"]["pid"])


def test_started_children_inherit_only_their_standard_descriptors(appliance):
    server, port, sid, _ = appliance
    curl(port, "PATCH", "/api/extensions/ttyd/config", cookie=sid,
         body={"enabled": True, "shell": "/bin/sh"})
    wait_until(lambda: "<html" in curl(port, "GET", "/api/terminal", cookie=sid).body.lower())
    fds = asyncio.run(start_tunnel_while_connected(port, sid))
    assert sorted(fds) == [0, 1, 2], fds
    assert fds[1].startswith("pipe:") and fds[2].startswith("pipe:")
    assert server.stop() == 0


def test_system_information(appliance):
    _, port, sid, _ = appliance
    info = curl(port, "GET", "/api/info", cookie=sid).json()
    assert list(info) == ["version", "build_date", "initialized", "platform", "capabilities",
                          "disk_space", "device_info"]
    device = info["device_info"]
    assert device["hostname"] == subprocess.run(["hostname"], capture_output=True, text=True,
                                                check=True).stdout.strip()
    with open("/proc/cpuinfo") as f:
        cpuinfo = f.read().splitlines()
    named = [l for l in cpuinfo if l.startswith(("model name", "Model"))]
    if named:
        assert device["cpu_model"] == named[0].split(":")[1].strip()
    elif not os.path.exists("/proc/device-tree/model"):
        nproc = int(subprocess.run(["nproc", "--all"], capture_output=True, text=True).stdout)
        assert device["cpu_model"] == f"aarch64 {nproc}C"
    with open("/proc/meminfo") as f:
        total = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
    assert device["memory_total"] == total * 1024
    assert 0 <= device["cpu_usage"] <= 100
    listed = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, check=True).stdout)
    up = {(i["ifname"], a["local"]) for i in listed if i.get("operstate") == "UP"
          for a in i.get("addr_info", []) if i["ifname"] != "lo"}
    for entry in device["network_addresses"]:
        assert (entry["interface"], entry["ip"]) in up
        assert not entry["ip"].startswith(("127.", "fe80"))
    assert curl(port, "GET", "/api/info").status == 401


def test_custom_certificate_is_served_after_restart(appliance, tmp_path):
    server, port, sid, _ = appliance
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2",
                    "-subj", "/CN=tessery-custom"], check=True, capture_output=True)
    mismatched = curl(port, "PATCH", "/api/config/web", cookie=sid,
                      body={"ssl_cert_pem": cert.read_text()}).json()
    assert mismatched["message"] == "Bad request: ssl_key_pem is required when ssl_cert_pem is provided"
    bad = curl(port, "PATCH", "/api/config/web", cookie=sid,
               body={"ssl_cert_pem": cert.read_text(), "ssl_key_pem": "nope"}).json()
    assert bad["message"].startswith("Bad request: Invalid TLS certificate or private key")
    https_port = free_port()
    answer = curl(port, "PATCH", "/api/config/web", cookie=sid,
                  body={"ssl_cert_pem": cert.read_text(), "ssl_key_pem": key.read_text(),
                        "https_enabled": True, "https_port": https_port, "bind_addresses": ["127.0.0.1"]})
    # Stored for the next start; the running server still listens where it did.
    assert answer.json() == {"http_port": 8080, "https_port": https_port,
                             "bind_addresses": ["127.0.0.1"], "bind_address": "127.0.0.1",
                             "https_enabled": True, "has_custom_cert": True,
                             "listening": [f"127.0.0.1:{port}"]}
    stored = server.proc.args[server.proc.args.index("--data-dir") + 1]
    assert oct(os.stat(os.path.join(stored, "certs", "custom.key")).st_mode & 0o777) == "0o600"
    assert "BEGIN" not in curl(port, "GET", "/api/config/web", cookie=sid).body
    assert server.stop() == 0

    # The command line names the HTTP port only; the stored HTTPS settings take effect.
    restarted = subprocess.Popen([server.proc.args[0], "--data-dir", stored],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env={**os.environ, "NO_COLOR": "1"})
    try:
        pem = wait_until(lambda: restarted.poll() is None and _served_certificate(https_port))
    except AssertionError:
        restarted.terminate()
        raise AssertionError(restarted.communicate(timeout=20)[0].decode("utf-8", "replace"))
    finally:
        restarted.terminate()
        restarted.wait(20)
    assert ssl.PEM_cert_to_DER_cert(pem) == ssl.PEM_cert_to_DER_cert(cert.read_text())


def _served_certificate(port):
    try:
        return ssl.get_server_certificate(("127.0.0.1", port), timeout=2)
    except OSError:
        return None
