"""Start-up without devices, serving, and the ordered stop, on the real binary."""
import http.server
import json
import signal
import sqlite3
import subprocess
import threading
import time

import pytest

from api_client import curl, port_of, session_of, wait_ready
from conftest import Server
from server_process import free_port
from test_mjpeg_stream import seed


def stored(data):
    with sqlite3.connect(data / "tessery.db") as db:
        return json.loads(db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()[0])


def serving_port(server):
    line = server.wait_for("Starting HTTP server on")
    return int(line.rsplit(":", 1)[1])


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_serves_without_devices_and_stops_in_order(start_server, sig):
    server = start_server()
    port = serving_port(server)
    page = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                           f"http://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=30)
    assert page.stdout == "200"
    unauthenticated = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/api/ws"],
                                     capture_output=True, text=True, timeout=30)
    assert "Not authenticated" in unauthenticated.stdout

    assert server.stop(sig) == 0
    messages = [m for _, _, m in server.messages()]
    # No gadget and no HID back-end here: warned about, and the start-up goes on.
    assert any(m.startswith("Failed to apply OTG config") for m in messages)
    assert "HID backend disabled" in messages
    order = ["Event bus initialized", "DeviceInfo broadcaster task started (debounce: 100ms)",
             "Shutdown signal received", "Shutting down HID controller",
             "HID controller shutdown complete", "Server shutdown complete"]
    positions = [next(i for i, m in enumerate(messages) if m.startswith(text)) for text in order]
    assert positions == sorted(positions)
    assert messages[-1] == "Server shutdown complete"


def test_port_in_use_ends_the_start_up_with_status_one(start_server, tmp_path):
    first = start_server()
    port = serving_port(first)
    second = Server(["--data-dir", str(tmp_path / "second"), "--address", "127.0.0.1",
                     "--http-port", str(port)])
    assert second.proc.wait(30) == 1
    assert f"Error: Failed to bind any addresses on port {port}" in second.proc.stderr.read().decode()
    second.wait_for("Server shutdown complete")
    assert first.stop() == 0


def test_a_port_taken_before_the_bind_is_not_mistaken_for_ours(tmp_path):
    # Tests run side by side: between free_port() and the bind another server may take the port,
    # and its answers must not pass for ours.
    class Healthy(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Healthy)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    taken = other.server_address[1]
    server = Server(["--data-dir", str(tmp_path / "data"), "--address", "127.0.0.1",
                     "--http-port", str(taken)])
    try:
        wait_ready(server)
        port = port_of(server)
        assert port != taken
        assert server.owns_port(port)
        assert server.stop() == 0
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
        other.shutdown()
        other.server_close()


def test_start_up_enforces_the_codec_lock_and_both_orders_read_from_the_log(start_server, tmp_path):
    data = tmp_path / "data"
    first = start_server(data_dir=data)
    wait_ready(first)
    assert curl(port_of(first), "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret", "msd_enabled": False}).json()["success"]
    assert first.stop() == 0
    # RTSP enabled while the stored mode is MJPEG: players and MJPEG viewers must not share the
    # device, so the start-up switches to the RTSP codec. RustDesk registers where nothing answers.
    seed(data, stream={"mode": "mjpeg"},
         rtsp={"enabled": True, "bind": "127.0.0.1", "port": free_port(), "codec": "h264"},
         rustdesk={"enabled": True, "rendezvous_server": "127.0.0.1:9", "device_id": "123456789",
                   "device_password": "pass1234"})
    server = start_server(data_dir=data)
    wait_ready(server)
    port = port_of(server)
    sid = session_of(curl(port, "POST", "/api/auth/login",
                          body={"username": "admin", "password": "secret"}))
    server.wait_for("Auto-switched from MJPEG to h264 due to codec lock")
    deadline = time.monotonic() + 20
    while (mode := curl(port, "GET", "/api/stream/mode", cookie=sid).json())["mode"] != "h264" or \
            mode["switching"]:
        assert time.monotonic() < deadline, mode
        time.sleep(0.1)
    assert stored(data)["stream"]["mode"] == "webrtc"

    assert server.stop(signal.SIGINT) == 0
    messages = [m for _, _, m in server.messages()]
    start_up = ["Event bus initialized", "Using public STUN server: stun:", "WebRTC streamer created",
                "OTG Service created", "MSD disabled in configuration", "ATX disabled in configuration",
                "Audio disabled in configuration", "Extension manager initialized",
                "No capture device configured for WebRTC",
                "Initializing video stream manager with mode: Mjpeg",
                "Video stream manager initialized with mode: Mjpeg",
                # Both services are built before the application state, then started.
                "Initializing RustDesk service: ID=123456789 -> 127.0.0.1:9",
                "Initializing RTSP service: rtsp://127.0.0.1:", "RustDesk service started",
                "RTSP service started", "Auto-switched from MJPEG to h264 due to codec lock",
                "Extension health check task started", "DeviceInfo broadcaster task started",
                "Starting HTTP server on"]
    shutdown = ["Shutdown signal received", "Extensions stopped", "RustDesk service stopped",
                "RTSP service stopped", "Shutting down HID controller", "HID controller shutdown complete",
                "Server shutdown complete"]
    for order in (start_up, shutdown):
        positions = [next((i for i, m in enumerate(messages) if m.startswith(text)), None)
                     for text in order]
        assert None not in positions, [t for t, p in zip(order, positions) if p is None]
        assert positions == sorted(positions), list(zip(order, positions))
    assert messages[-1] == "Server shutdown complete"
    # Disabled services are skipped without a word.
    assert "ATX controller shutdown complete" not in messages
    assert "Shutting down MSD controller" not in messages
