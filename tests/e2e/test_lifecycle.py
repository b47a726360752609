"""Start-up without devices, serving, and the ordered stop, on the real binary."""
import http.server
import signal
import subprocess
import threading

import pytest

from api_client import port_of, wait_ready
from conftest import Server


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
