"""The database and the stored configuration, seen with the sqlite3 tool on the real binary."""
import json
import os
import sqlite3
import stat
import subprocess

import pytest

from conftest import Server, free_port, run_tessery

SCHEMA = [
    ["CREATE TABLE IF NOT EXISTS config (",
     "key TEXT PRIMARY KEY,",
     "value TEXT NOT NULL,",
     "updated_at TEXT NOT NULL DEFAULT (datetime('now'))",
     ")"],
    ["CREATE TABLE IF NOT EXISTS users (",
     "id TEXT PRIMARY KEY,",
     "username TEXT NOT NULL UNIQUE,",
     "password_hash TEXT NOT NULL,",
     "created_at TEXT NOT NULL DEFAULT (datetime('now')),",
     "updated_at TEXT NOT NULL DEFAULT (datetime('now'))",
     ")"],
    ["CREATE TABLE IF NOT EXISTS api_tokens (",
     "id TEXT PRIMARY KEY,",
     "name TEXT NOT NULL,",
     "token_hash TEXT NOT NULL,",
     "permissions TEXT NOT NULL,",
     "expires_at TEXT,",
     "created_at TEXT NOT NULL DEFAULT (datetime('now')),",
     "last_used TEXT",
     ")"],
    ["CREATE TABLE IF NOT EXISTS wol_history (",
     "mac_address TEXT PRIMARY KEY,",
     "updated_at INTEGER NOT NULL",
     ")"],
    ["CREATE INDEX IF NOT EXISTS idx_wol_history_updated_at",
     "ON wol_history(updated_at DESC)"],
]


def default_document(msd_dir, device_id, device_password):
    return (
        '{"initialized":false,'
        '"auth":{"session_timeout_secs":86400,"single_user_allow_multiple_sessions":false,"totp_enabled":false,"totp_secret":null},'
        '"video":{"device":null,"format":null,"width":1920,"height":1080,"fps":30,"quality":80},'
        '"hid":{"backend":"none","otg_udc":null,"otg_descriptor":{"vendor_id":7531,"product_id":260,"manufacturer":"Tessery","product":"Tessery USB Device","serial_number":null},"otg_profile":"full","otg_endpoint_budget":"auto","otg_functions":{"keyboard":true,"mouse_relative":true,"mouse_absolute":true,"consumer":true},"otg_keyboard_leds":false,"ch9329_port":"/dev/ttyUSB0","ch9329_baudrate":9600,"mouse_absolute":true},'
        '"msd":{"enabled":true,"msd_dir":' + json.dumps(msd_dir) + '},'
        '"atx":{"enabled":false,"power":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"reset":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"led":{"enabled":false,"gpio_chip":"","gpio_pin":0,"inverted":false},"wol_interface":""},'
        '"audio":{"enabled":false,"device":"","quality":"balanced"},'
        '"stream":{"mode":"mjpeg","encoder":"auto","bitrate_preset":{"type":"Balanced"},"stun_server":null,"turn_server":null,"turn_username":null,"turn_password":null,"auto_pause_enabled":false,"auto_pause_delay_secs":10,"client_timeout_secs":30},'
        '"web":{"http_port":8080,"https_port":8443,"bind_addresses":[],"bind_address":"0.0.0.0","https_enabled":false,"ssl_cert_path":null,"ssl_key_path":null},'
        '"extensions":{"ttyd":{"enabled":false,"shell":"/bin/bash"},"gostc":{"enabled":false,"addr":"","tls":true},"easytier":{"enabled":false,"network_name":""}},'
        '"rustdesk":{"enabled":false,"rendezvous_server":"","relay_server":null,"relay_key":null,'
        '"device_id":"' + device_id + '","device_password":"' + device_password + '",'
        '"public_key":null,"private_key":null,"signing_public_key":null,"signing_private_key":null,"uuid":null},'
        '"rtsp":{"enabled":false,"bind":"0.0.0.0","port":8554,"path":"live","allow_one_client":true,"codec":"h264","username":null,"password":null},'
        '"redfish":{"enabled":false}}')


def stored_row(data):
    with sqlite3.connect(data / "tessery.db") as db:
        return db.execute("SELECT value, updated_at FROM config WHERE key = 'app_config'").fetchone()


def store(data, value, updated_at="2000-01-01 00:00:00"):
    with sqlite3.connect(data / "tessery.db") as db:
        db.execute("UPDATE config SET value = ?, updated_at = ? WHERE key = 'app_config'",
                   (value, updated_at))


def start_and_stop(start_server, *args, data_dir):
    server = start_server(*args, data_dir=data_dir)
    server.wait_for("Event bus initialized")
    assert server.stop() == 0
    return server


def listen_lines(server):
    return [m for _, _, m in server.messages() if m.startswith("Server will listen on: ")]


def test_fresh_data_dir_gets_the_schema_a_default_row_and_private_modes(start_server, tmp_path):
    data = tmp_path / "fresh" / "data"
    start_and_stop(start_server, data_dir=data)

    schema = subprocess.run(["sqlite3", str(data / "tessery.db"), ".schema"], capture_output=True,
                            text=True, check=True).stdout
    expected = "".join("\n".join(lines).replace(" IF NOT EXISTS", "") + ";\n" for lines in SCHEMA)
    assert schema == expected

    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(data / "tessery.db").st_mode) == 0o600
    assert (data / "msd" / "images").is_dir() and (data / "msd" / "ventoy").is_dir()

    value, _ = stored_row(data)
    rustdesk = json.loads(value)["rustdesk"]
    assert len(rustdesk["device_id"]) == 9 and rustdesk["device_id"].isdigit()
    assert len(rustdesk["device_password"]) == 8 and rustdesk["device_password"].isalnum()
    assert value == default_document(str(data / "msd"), rustdesk["device_id"],
                                     rustdesk["device_password"])
    with sqlite3.connect(data / "tessery.db") as db:
        for table in ("users", "api_tokens", "wol_history"):
            assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (0,)


def test_a_second_start_reads_the_row_back_unchanged(start_server, tmp_path):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    store(data, stored_row(data)[0])
    before = stored_row(data)
    start_and_stop(start_server, data_dir=data)
    assert stored_row(data) == before


def test_command_line_overrides_apply_to_this_start_only(start_server, tmp_path):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    doc = json.loads(stored_row(data)[0])
    doc["web"]["bind_addresses"] = ["127.0.0.2", "127.0.0.2", "::1"]
    store(data, json.dumps(doc, separators=(",", ":")))
    before = stored_row(data)

    # Without --address the stored list is used, each address once.
    port = free_port()
    server = Server(["--data-dir", str(data), "--http-port", str(port)])
    server.wait_for("Event bus initialized")
    assert server.stop() == 0
    assert listen_lines(server) == [f"Server will listen on: http://127.0.0.2:{port}",
                                    f"Server will listen on: http://[::1]:{port}"]

    # Certificate files that do not exist end this start with a clear error; nothing is stored.
    https_port = free_port()
    server = start_server("--enable-https", "--https-port", str(https_port),
                          "--ssl-cert", "/x/c.pem", "--ssl-key", "/x/k.pem", data_dir=data)
    assert server.proc.wait(30) == 1
    assert "Error: failed to read /x/c.pem" in server.proc.stderr.read().decode()
    server.wait_for("Server shutdown complete")
    assert listen_lines(server) == [f"Server will listen on: https://127.0.0.1:{https_port}"]
    assert stored_row(data) == before


def test_msd_directory_is_rebased_once_onto_the_data_directory(start_server, tmp_path):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    doc = json.loads(stored_row(data)[0])
    doc["msd"]["msd_dir"] = "images-store"
    store(data, json.dumps(doc))
    server = start_and_stop(start_server, data_dir=data)
    rebased = str(data / "images-store")
    assert ("WARN", "tessery", f"MSD directory is relative, rebasing to {rebased}") in \
        [(level.strip(), target, m) for level, target, m in server.messages()]
    assert json.loads(stored_row(data)[0])["msd"]["msd_dir"] == rebased
    assert (data / "images-store" / "images").is_dir()

    # An absolute directory is left as it is and not stored again.
    store(data, stored_row(data)[0])
    before = stored_row(data)
    start_and_stop(start_server, data_dir=data)
    assert stored_row(data) == before


def test_a_relative_data_directory_does_not_nest_the_msd_directory(start_server, tmp_path):
    for _ in range(2):
        server = start_server(data_dir="rel-data", cwd=tmp_path)
        server.wait_for("Event bus initialized")
        assert server.stop() == 0
        msd_dir = json.loads(stored_row(tmp_path / "rel-data")[0])["msd"]["msd_dir"]
        assert msd_dir == str(tmp_path / "rel-data" / "msd")


@pytest.mark.parametrize("value,message", [
    ('{"hid":{"backend":"usb"}}',
     "Configuration error: unknown variant `usb`, expected one of `otg`, `ch9329`, `none` "
     "at line 1 column 23"),
    ('{} x', "Configuration error: trailing characters at line 1 column 4"),
    ('{"video":', None),
])
def test_an_unreadable_row_stops_the_start_and_is_left_alone(start_server, tmp_path, value, message):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    store(data, value)
    before = stored_row(data)
    r = run_tessery("--data-dir", str(data), "--address", "127.0.0.1", "--http-port", str(free_port()))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Configuration error: ")
    if message:
        assert r.stderr == f"Error: {message}\n"
    assert "Event bus initialized" not in r.stdout
    assert stored_row(data) == before


def test_blanks_after_the_stored_document_are_accepted(start_server, tmp_path):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    store(data, stored_row(data)[0] + " \n\t\r\n")
    start_and_stop(start_server, data_dir=data)


def test_a_listen_address_that_is_no_ip_address_stops_the_start(start_server, tmp_path):
    data = tmp_path / "data"
    start_and_stop(start_server, data_dir=data)
    doc = json.loads(stored_row(data)[0])
    doc["web"]["bind_addresses"] = ["::", "localhost"]
    store(data, json.dumps(doc))
    r = run_tessery("--data-dir", str(data), "--http-port", str(free_port()))
    assert (r.returncode, r.stderr) == (1, "Error: invalid IP address syntax: localhost\n")
