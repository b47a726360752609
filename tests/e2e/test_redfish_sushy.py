"""The Redfish service through sushy, the client library bare-metal provisioning uses: sessions,
power and boot on the GPIO shim, and virtual media on a temporary gadget tree."""
import json
import os
import re
import subprocess

import sushy
from sushy import auth

from api_client import curl
from test_atx import shim_log
from test_redfish import ADMIN, led, pulses, redfish, redfish_msd, redfishtool, rf  # noqa: F401 (fixtures)
from test_virtual_media import LUN, curl_json, lun, msd_server  # noqa: F401 (a fixture)


def connect(port, method=auth.SessionAuth):
    return sushy.Sushy(f"http://127.0.0.1:{port}/redfish/v1", auth=method(username=ADMIN[0], password=ADMIN[1]))


def test_sushy_session_power_and_boot(redfish):
    server, port, tmp_path = redfish
    root = connect(port)
    try:
        assert root.redfish_version == "1.18.1"
        # The session sushy logged in with is listed and can be read.
        members = root.get_session_service().sessions.get_members()
        assert [m.username for m in members] == ["admin"]

        system = root.get_system("/redfish/v1/Systems/1")
        led(tmp_path, 0)
        system.refresh()
        assert system.power_state == sushy.PowerState.OFF
        # Offered is what the service performs.
        allowed = system.get_allowed_reset_system_values()
        assert sushy.ResetType.NMI not in allowed and sushy.ResetType.PAUSE not in allowed
        assert {sushy.ResetType.ON, sushy.ResetType.FORCE_OFF, sushy.ResetType.FORCE_RESTART} <= allowed
        before = {line: len(shim_log(tmp_path, line)) for line in (3, 4)}
        system.reset_system(sushy.ResetType.FORCE_RESTART)  # a stopped target is started
        assert pulses(tmp_path, 3, before[3]) == [(1, 0.5)] and pulses(tmp_path, 4, before[4]) == []

        # sushy sends the etag it read; what it set reads back.
        system.set_system_boot_options(sushy.BootSource.PXE, enabled=sushy.BootSourceOverrideEnabled.ONCE)
        system.refresh()
        assert system.boot.target == sushy.BootSource.PXE
        assert system.boot.enabled == sushy.BootSourceOverrideEnabled.ONCE
        server.wait_for("PATCH Systems/1 BootSourceOverrideTarget='Pxe'")
        # The Boot object sushy read, sent back as it is with its allowable values, is taken.
        read = system.json["Boot"]
        assert "BootSourceOverrideEnabled@Redfish.AllowableValues" in read
        root._conn.patch("/redfish/v1/Systems/1", data={"Boot": read})
        system.refresh()
        assert system.json["Boot"] == read
        # The one boot it was set for is the next start this service makes.
        system.reset_system(sushy.ResetType.ON)
        system.refresh()
        assert system.boot.enabled == sushy.BootSourceOverrideEnabled.DISABLED
        assert system.boot.target == sushy.BootSource.PXE
        # The system has no BootNext: sushy, which checks a target against those offered, refuses it.
        assert sushy.BootSource.UEFI_BOOT_NEXT not in system.get_allowed_system_boot_source_values()
        assert sushy.BootSource.PXE in system.get_allowed_system_boot_source_values()
    finally:
        root._conn._auth.close()
    # Closing the session deletes it.
    server.wait_for(re.compile(r"Redfish: Session [0-9a-f-]{36} deleted"))
    listing = rf(port, "GET", "/redfish/v1/SessionService/Sessions", user=ADMIN)
    assert listing.json()["Members"] == []
    assert server.stop() == 0


def test_sushy_virtual_media(redfish_msd, tmp_path):
    server, port, root_dir, data, sid = redfish_msd
    done = subprocess.run(["curl", "-sS", "-X", "POST", "-H", f"Cookie: tessery_session={sid}", "-H",
                           "Content-Type: application/json", "-d", '{"size_mb":1024}',
                           f"http://127.0.0.1:{port}/api/msd/drive/init"], capture_output=True, timeout=120)
    assert json.loads(done.stdout)["initialized"] is True

    root = connect(port, auth.BasicAuth)
    media = root.get_manager("/redfish/v1/Managers/1").virtual_media.get_member(
        "/redfish/v1/Managers/1/VirtualMedia/1")
    assert media.inserted is False
    media.insert_media("http://127.0.0.1:9/rescue.iso")
    media.refresh()
    assert media.inserted is True
    assert lun(root_dir, "file") == str(data / "msd" / "ventoy" / "ventoy.img")
    # The drive is attached writable, and said so.
    assert lun(root_dir, "ro") == "0" and media.write_protected is False
    media.eject_media()
    media.refresh()
    assert media.inserted is False and lun(root_dir, "file") == ""
    assert curl(port, "GET", "/api/msd/status", cookie=sid).json()["state"]["connected"] is False

    # The same actions through redfishtool's raw requests.
    action = "/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia"
    redfishtool(port, "raw", "POST", f"{action}.InsertMedia", "-d", '{"Image": "http://127.0.0.1:9/b.iso"}')
    assert json.loads(redfishtool(port, "raw", "GET", "/redfish/v1/Managers/1/VirtualMedia/1"))["Inserted"] is True
    redfishtool(port, "raw", "POST", f"{action}.EjectMedia", "-d", "{}")  # it needs a body to send
    assert lun(root_dir, "file") == ""
    assert server.stop() == 0


def test_a_refused_eject_keeps_the_medium_attached(redfish_msd, tmp_path):
    """When the kernel will not let the medium go, the API and Redfish say so and it stays."""
    server, port, root_dir, data, sid = redfish_msd
    base = f"http://127.0.0.1:{port}/api"
    cookie = ["-H", f"Cookie: tessery_session={sid}"]
    iso = tmp_path / "rescue.iso"
    iso.write_bytes(os.urandom(64 * 1024))
    image = curl_json(*cookie, "-F", f"file=@{iso}", f"{base}/msd/images")
    connected = curl_json(*cookie, "-H", "Content-Type: application/json", "-d",
                          json.dumps({"mode": "image", "image_id": image["id"]}), f"{base}/msd/connect")
    assert connected["success"] is True, connected
    stored = data / "msd" / "images" / "rescue.iso"
    assert lun(root_dir, "file") == str(stored)

    # No forced_eject, and a "file" attribute that no write opens, not even root's.
    attribute = root_dir / LUN / "file"
    assert not (root_dir / LUN / "forced_eject").exists()
    attribute.unlink()
    attribute.mkdir()

    def still_attached():
        state = curl(port, "GET", "/api/msd/status", cookie=sid).json()["state"]
        return state["connected"] is True and state["mode"] == "image" and state["current_image"]["name"] == "rescue.iso"

    refused = curl(port, "POST", "/api/msd/disconnect", cookie=sid)
    assert refused.json() == {"success": False, "message": f"Internal error: Failed to open {attribute}: "
                                                           "Is a directory (os error 21)"}, refused.body
    assert still_attached()

    root = connect(port, auth.BasicAuth)
    media = root.get_manager("/redfish/v1/Managers/1").virtual_media.get_member(
        "/redfish/v1/Managers/1/VirtualMedia/1")
    assert media.inserted is True
    # sushy drops an action's server error: what it reads afterwards is what its user sees.
    media.eject_media()
    media.refresh()
    assert media.inserted is True and still_attached()
    action = "/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia.EjectMedia"
    tool = subprocess.run(["redfishtool", "-r", f"127.0.0.1:{port}", "-S", "Never", "-T", "30", "-u", ADMIN[0],
                           "-p", ADMIN[1], "raw", "POST", action, "-d", "{}"], capture_output=True, text=True, timeout=90)
    assert tool.returncode != 0, tool.stdout
    answer = rf(port, "POST", action, body={}, user=ADMIN)
    assert answer.status == 500
    assert answer.json()["error"]["message"] == refused.json()["message"], answer.body
    media.refresh()
    assert media.inserted is True and still_attached()

    # Once the kernel lets it go, the same eject detaches it.
    attribute.rmdir()
    attribute.write_text(f"{stored}\n")
    media.eject_media()
    media.refresh()
    assert media.inserted is False and lun(root_dir, "file") == ""
    assert curl(port, "GET", "/api/msd/status", cookie=sid).json()["state"]["connected"] is False
    assert server.stop() == 0
