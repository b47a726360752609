"""The Redfish service on the real binary: Debian's redfishtool, exact bytes through curl, the GPIO
shim as the target's buttons and LED, and a temporary gadget tree for virtual media."""
import base64
import datetime
import json
import os
import re
import socket
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import pytest

from api_client import curl, parse_reply, port_of, session_of, wait_ready
from test_atx import shim_env, shim_log
from test_bad_input import answered, wait_no_close_wait
from test_virtual_media import fsck_partition, lun, msd_server  # noqa: F401 (a fixture)

GOLDEN = Path(__file__).parent / "golden" / "redfish"
ADMIN = ("admin", "secret")


def rf(port, method, path, *extra, body=None, user=None, token=None, content_type="application/json"):
    args = ["curl", "-sS", "-i", "--max-time", "20", "--path-as-is", "-X", method]
    if method == "HEAD":
        args = ["curl", "-sS", "-i", "--max-time", "20", "--path-as-is", "-I"]
    if user:
        args += ["-u", f"{user[0]}:{user[1]}"]
    if token:
        args += ["-H", f"X-Auth-Token: {token}"]
    if body is not None:
        args += ["-H", f"Content-Type: {content_type}", "--data-binary",
                 body if isinstance(body, str) else json.dumps(body)]
    done = subprocess.run(args + list(extra) + [f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return parse_reply(done.stdout)


def odata_versions(reply):
    return reply.header_values("odata-version")


ETAG = re.compile(r'W/\\?"[0-9a-f]{16}\\?"')


def golden(name, text, **subst):
    # An etag is a digest of the rest of the body: compared apart, in the tests that change it.
    text = ETAG.sub("{etag}", text)
    for key, value in subst.items():
        text = text.replace(value, "{" + key + "}")
    if os.environ.get("REDFISH_GOLDEN_UPDATE"):  # rewrites the files; review the diff
        (GOLDEN / name).write_text(text + "\n")
    assert text == (GOLDEN / name).read_text().rstrip("\n"), name


def enable_redfish(port, sid):
    reply = curl(port, "PATCH", "/api/config/redfish", body={"enabled": True}, cookie=sid)
    assert reply.json() == {"enabled": True}


@pytest.fixture
def redfish(start_server, tmp_path):
    """Set up, Redfish switched on and ATX on the shim's GPIO lines, restarted to mount the tree.
    The server runs nine hours east of UTC, so that a local time stamp shows."""
    env = {**shim_env(tmp_path), "TZ": "Asia/Tokyo"}
    data = tmp_path / "data"
    first = start_server(env=env, data_dir=data)
    wait_ready(first)
    port = port_of(first)
    assert curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"}).json()["success"]
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    # Not mounted before the next start: the front-end answers.
    enable_redfish(port, sid)
    before = rf(port, "GET", "/redfish/v1/")
    assert odata_versions(before) == [] and "ServiceRoot" not in before.body
    chip = str(tmp_path / "dev" / "gpiochip0")
    atx = {"enabled": True,
           "power": {"driver": "gpio", "device": chip, "pin": 3, "active_level": "high"},
           "reset": {"driver": "gpio", "device": chip, "pin": 4, "active_level": "high"},
           "led": {"enabled": True, "gpio_chip": chip, "gpio_pin": 7, "inverted": False}}
    assert curl(port, "PATCH", "/api/config/atx", body=atx, cookie=sid).json()["enabled"] is True
    assert first.stop() == 0
    server = start_server(env=env, data_dir=data)
    wait_ready(server)
    return server, port_of(server), tmp_path


def led(tmp_path, value):
    (tmp_path / "shim" / "gpiochip0-7.in").write_text(str(value))


def pulses(tmp_path, line, since):
    """(active value, seconds held) of each press on the line after `since` changes."""
    changes = shim_log(tmp_path, line)[since:]
    return [(changes[i][0], round(changes[i + 1][1] - changes[i][1], 1)) for i in range(0, len(changes) - 1, 2)]


RESOURCES = [
    ("/redfish/v1/Systems", "systems.json"),
    ("/redfish/v1/Systems/1", "system.json"),
    ("/redfish/v1/Chassis", "chassis_collection.json"),
    ("/redfish/v1/Chassis/1", "chassis.json"),
    ("/redfish/v1/Chassis/1/Power", "power.json"),
    ("/redfish/v1/Managers", "managers.json"),
    ("/redfish/v1/Managers/1", "manager.json"),
    ("/redfish/v1/Managers/1/NetworkProtocol", "network_protocol.json"),
    ("/redfish/v1/Managers/1/VirtualMedia", "virtual_media_collection.json"),
    ("/redfish/v1/Managers/1/VirtualMedia/1", "virtual_media.json"),
    ("/redfish/v1/SessionService", "session_service.json"),
    ("/redfish/v1/AccountService", "account_service.json"),
    ("/redfish/v1/AccountService/Accounts", "accounts.json"),
    ("/redfish/v1/AccountService/Accounts/{user_id}", "account.json"),
    ("/redfish/v1/AccountService/Roles", "roles.json"),
    ("/redfish/v1/AccountService/Roles/Administrator", "role.json"),
    ("/redfish/v1/EventService", "event_service.json"),
]


def user_id(data):
    with sqlite3.connect(data / "tessery.db") as db:
        return db.execute("SELECT id FROM users").fetchone()[0]


def test_entry_points_and_resources_byte_for_byte(redfish):
    server, port, tmp_path = redfish
    uid = user_id(tmp_path / "data")

    versions = rf(port, "GET", "/redfish")
    assert (versions.status, versions.json(), odata_versions(versions)) == (200, {"v1": "/redfish/v1/"}, ["4.0"])
    reply = rf(port, "GET", "/redfish/v1")
    assert (reply.status, reply.header_values("location"), reply.body) == (308, ["/redfish/v1/"], "")
    assert odata_versions(reply) == ["4.0"]
    for path in ["/redfish/", "/redfish/v1/", "/redfish/v1/?page=2"]:
        reply = rf(port, "GET", path)
        assert reply.status == 200 and reply.header_values("content-type") == ["application/json"], path
        assert odata_versions(reply) == ["4.0"]
        golden("service_root.json", reply.body)
    features = json.loads(reply.body)["ProtocolFeaturesSupported"]
    # Advertised only where honoured; an expand object needs MaxLevels of at least one.
    assert features["OnlyMemberQuery"] is True and features["SelectQuery"] is False
    assert features["ExpandQuery"]["MaxLevels"] >= 1 and "Top" not in features["ExpandQuery"]
    assert not any(v for k, v in features["ExpandQuery"].items() if k != "MaxLevels")
    for query, status in [("$expand=*&$select=Id", 501), ("$select=Id", 501), ("only=yes", 400), ("only", 400)]:
        refused = rf(port, "GET", f"/redfish/v1/?{query}")
        assert refused.status == status and "error" in refused.json(), query
    golden("odata.json", rf(port, "GET", "/redfish/v1/odata").body)
    metadata = rf(port, "GET", "/redfish/v1/$metadata")
    assert metadata.header_values("content-type") == ["application/xml"] and odata_versions(metadata) == ["4.0"]
    golden("metadata.xml", metadata.body)
    assert metadata.body.endswith("</edmx:Edmx>") and len(metadata.body.split("\n")) == 44

    led(tmp_path, 0)
    bodies = {}
    for path, name in RESOURCES:
        reply = rf(port, "GET", path.replace("{user_id}", uid), user=ADMIN)
        assert reply.status == 200 and odata_versions(reply) == ["4.0"], (path, reply.status, reply.body)
        assert reply.header_values("allow")[0].startswith("GET, HEAD"), path
        assert reply.header_values("link") == ["</redfish/v1/$metadata>; rel=describedby"], path
        assert reply.header_values("cache-control"), path
        bodies[name] = reply.json()
        etag = bodies[name].get("@odata.etag")
        assert reply.header_values("etag") == ([etag] if etag else []), path
        body = re.sub(r'"DateTime":"[0-9T:.-]+Z"', '"DateTime":"{now}"', reply.body)
        golden(name, body, user_id=uid)
    # The members the schemas require, with values they allow.
    assert bodies["account.json"]["@odata.etag"] and bodies["system.json"]["@odata.etag"]
    assert set(bodies["account.json"]["AccountTypes"]) <= {"Redfish", "WebUI", "KVMIP", "VirtualMedia"}
    assert bodies["role.json"]["RoleId"] == bodies["role.json"]["Id"] == "Administrator"
    metrics = bodies["power.json"]["PowerControl"][0]["PowerMetrics"]
    assert isinstance(metrics, dict) and metrics["IntervalInMin"] is None
    events = bodies["event_service.json"]
    assert events["SubordinateResourcesSupported"] is True and "SubordinateResources" not in events
    manager = bodies["manager.json"]
    assert set(manager["CommandShell"]["ConnectTypesSupported"]) <= {"SSH", "Telnet", "IPMI", "Oem"}
    assert set(manager["GraphicalConsole"]["ConnectTypesSupported"]) <= {"KVMIP", "Oem"}
    assert bodies["system.json"]["Actions"]["#ComputerSystem.Reset"]["ResetType@Redfish.AllowableValues"] == [
        "On", "ForceOff", "GracefulShutdown", "GracefulRestart", "ForceRestart", "ForceOn", "PushPowerButton",
        "PowerCycle"]
    led(tmp_path, 1)
    for path in ["/redfish/v1/Systems/1", "/redfish/v1/Chassis/1"]:
        assert json.loads(rf(port, "GET", path, user=ADMIN).body)["PowerState"] == "On"
    # The etag follows the resource: the power state flipped.
    system = rf(port, "GET", "/redfish/v1/Systems/1", user=ADMIN)
    assert system.header_values("etag") != [bodies["system.json"]["@odata.etag"]]
    assert system.header_values("etag") == [system.json()["@odata.etag"]]
    stamp = json.loads(rf(port, "GET", "/redfish/v1/Managers/1", user=ADMIN).body)["DateTime"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", stamp), stamp
    # UTC although the server runs in Tokyo.
    written = datetime.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - written).total_seconds()) < 120, stamp

    # Only the text "1" (or the stored ids) names a resource; the same body everywhere.
    for path in ["/redfish/v1/Systems/01", "/redfish/v1/Systems/2", "/redfish/v1/Chassis/01/Power",
                 "/redfish/v1/Managers/2", "/redfish/v1/Managers/1/VirtualMedia/2",
                 "/redfish/v1/Managers/2/VirtualMedia", "/redfish/v1/AccountService/Roles/administrator",
                 "/redfish/v1/AccountService/Accounts/admin", f"/redfish/v1/AccountService/Accounts/{uid.upper()}"]:
        reply = rf(port, "GET", path, user=ADMIN)
        assert reply.status == 404 and odata_versions(reply) == ["4.0"], path
        golden("not_found.json", reply.body)

    # Resources the service lacks: a Redfish 404, never the web UI's page.
    for path in ["/redfish/v1/Systems/", "/redfish/v1/Systems/1/Bios", "/redfish/v1/openapi.yaml"]:
        reply = rf(port, "GET", path, user=ADMIN)
        assert reply.status == 404 and odata_versions(reply) == ["4.0"], path
        golden("not_found.json", reply.body)
        assert rf(port, "GET", path).status == 401, path
    reply = rf(port, "GET", "/Redfish/v1/", user=ADMIN)
    assert odata_versions(reply) == [] and "@odata" not in reply.body
    head = rf(port, "HEAD", "/redfish/v1/Chassis", user=ADMIN)
    assert head.status == 200 and head.body == "" and odata_versions(head) == ["4.0"]
    assert server.stop() == 0


def test_guard_exemptions_credentials_and_error_bodies(redfish):
    server, port, tmp_path = redfish
    for path in ["/redfish/", "/redfish/v1", "/redfish/v1/", "/redfish/v1/odata", "/redfish/v1/$metadata"]:
        assert rf(port, "GET", path).status in (200, 308), path
    missing = rf(port, "GET", "/redfish/v1/Systems")
    assert missing.status == 401 and odata_versions(missing) == ["4.0"]
    assert missing.header_values("www-authenticate") == ['Basic realm="Redfish"']
    golden("authentication_required.json", missing.body)
    golden("invalid_credentials.json", rf(port, "GET", "/redfish/v1/Systems", user=("admin", "wrong")).body)

    cases = [  # (extra curl arguments, status, golden body or None for a pass)
        (["-H", "Authorization: basic YWRtaW46c2VjcmV0"], 401, "authentication_required.json"),
        (["-H", "Authorization: Bearer abc"], 401, "authentication_required.json"),
        (["-H", "Authorization: Basic %%%"], 401, "authentication_required.json"),
        (["-u", ":secret"], 401, "authentication_required.json"),
        (["-u", "admin:"], 401, "invalid_credentials.json"),
        (["-u", "Admin:secret"], 401, "invalid_credentials.json"),
        (["-H", "X-Auth-Token: 00000000-0000-4000-8000-000000000000"], 401, "authentication_required.json"),
        (["-H", "X-Auth-Token: 00000000-0000-4000-8000-000000000000", "-u", "admin:secret"], 200, None),
    ]
    for extra, status, body in cases:
        reply = rf(port, "GET", "/redfish/v1/Systems", *extra)
        assert reply.status == status, (extra, reply.body)
        assert len(reply.header_values("www-authenticate")) == (status == 401), extra
        if body:
            golden(body, reply.body)

    # Session creation needs no credentials (its body is read: 415), the listing does.
    assert rf(port, "POST", "/redfish/v1/SessionService/Sessions").status == 415
    assert rf(port, "GET", "/redfish/v1/SessionService/Sessions").status == 401
    action = "/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia.InsertMedia"
    assert rf(port, "POST", action, body={"Image": "x"}).status == 401
    # The guard runs before the method check.
    assert rf(port, "DELETE", "/redfish/v1/Systems").status == 401
    refused = rf(port, "DELETE", "/redfish/v1/Systems", user=ADMIN)
    assert (refused.status, refused.header_values("allow"), odata_versions(refused)) == (405, ["GET, HEAD"], ["4.0"])

    created = rf(port, "POST", "/redfish/v1/SessionService/Sessions", body={"UserName": "admin", "Password": "secret"})
    token = created.header_values("x-auth-token")[0]
    ok = rf(port, "GET", "/redfish/v1/Systems", "-u", "admin:wrong", token=token)
    assert ok.status == 200  # a valid token wins over wrong Basic credentials
    # A web login under the single-session policy revokes it: refused even with good credentials.
    assert curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}).json()["success"]
    revoked = rf(port, "GET", "/redfish/v1/Systems", user=ADMIN, token=token)
    assert revoked.status == 401
    golden("invalid_credentials.json", revoked.body)
    assert server.stop() == 0


def test_before_setup_every_nested_route_answers_503(start_server, tmp_path):
    data = tmp_path / "data"
    first = start_server(data_dir=data)
    wait_ready(first)
    assert first.stop() == 0
    with sqlite3.connect(data / "tessery.db") as db:
        (value,) = db.execute("SELECT value FROM config WHERE key = 'app_config'").fetchone()
        stored = json.loads(value)
        stored["redfish"]["enabled"] = True
        db.execute("UPDATE config SET value = ? WHERE key = 'app_config'", (json.dumps(stored),))
    server = start_server(data_dir=data)
    wait_ready(server)
    port = port_of(server)
    for method, path in [("GET", "/redfish/"), ("GET", "/redfish/v1/"), ("GET", "/redfish/v1/$metadata"),
                         ("POST", "/redfish/v1/SessionService/Sessions"), ("GET", "/redfish/v1/Systems")]:
        reply = rf(port, method, path, user=ADMIN)
        assert reply.status == 503 and odata_versions(reply) == ["4.0"], path
        golden("not_initialized.json", reply.body)
    assert rf(port, "GET", "/redfish").status == 200  # outside the guard
    # Set-up is read on every request.
    assert curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"}).json()["success"]
    assert rf(port, "GET", "/redfish/v1/").status == 200
    assert rf(port, "GET", "/redfish/v1/Systems").status == 401
    assert server.stop() == 0


def redfishtool(port, *args, user=True):
    cmd = ["redfishtool", "-r", f"127.0.0.1:{port}", "-S", "Never", "-T", "30"]
    if user:
        cmd += ["-u", ADMIN[0], "-p", ADMIN[1]]
    done = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


def test_redfishtool_against_the_service(redfish):
    server, port, tmp_path = redfish
    assert json.loads(redfishtool(port, "root", user=False))["RedfishVersion"] == "1.18.1"
    assert json.loads(redfishtool(port, "odata", user=False))["value"][1]["name"] == "Systems"
    assert redfishtool(port, "metadata", user=False).strip().endswith("</edmx:Edmx>")
    assert json.loads(redfishtool(port, "Systems"))["Members"] == [{"@odata.id": "/redfish/v1/Systems/1"}]
    assert json.loads(redfishtool(port, "Systems", "-I", "1"))["Id"] == "1"

    # The version document, also as the check -C makes before its command.
    assert json.loads(redfishtool(port, "versions", user=False)) == {"v1": "/redfish/v1/"}
    assert json.loads(redfishtool(port, "-C", "Systems", "-I", "1"))["Id"] == "1"

    led(tmp_path, 1)  # running: a restart presses reset
    before = len(shim_log(tmp_path, 4))
    redfishtool(port, "Systems", "-I", "1", "reset", "ForceRestart")
    assert pulses(tmp_path, 4, before) == [(1, 0.5)]
    redfishtool(port, "Systems", "-I", "1", "setBootOverride", "Once", "Pxe")
    server.wait_for("Redfish: PATCH Systems/1 BootSourceOverrideTarget='Pxe' (recorded, not applied)")
    boot = json.loads(redfishtool(port, "Systems", "-I", "1"))["Boot"]
    assert (boot["BootSourceOverrideEnabled"], boot["BootSourceOverrideTarget"]) == ("Once", "Pxe")
    # The Boot object read, sent back as it is, allowable values and all, with one change.
    assert "BootSourceOverrideTarget@Redfish.AllowableValues" in boot
    redfishtool(port, "raw", "PATCH", "/redfish/v1/Systems/1", "-d",
                json.dumps({"Boot": {**boot, "BootSourceOverrideTarget": "Cd"}}))
    boot = json.loads(redfishtool(port, "Systems", "-I", "1"))["Boot"]
    assert (boot["BootSourceOverrideEnabled"], boot["BootSourceOverrideTarget"]) == ("Once", "Cd")

    led(tmp_path, 1)
    power = json.loads(redfishtool(port, "Chassis", "-I", "1", "Power"))
    assert power["PowerControl"][0]["MemberId"] == "0"
    assert json.loads(redfishtool(port, "Chassis", "-I", "1"))["PowerState"] == "On"
    protocol = json.loads(redfishtool(port, "Managers", "-I", "1", "NetworkProtocol"))
    assert protocol["HTTP"] == {"Port": 8080, "ProtocolEnabled": True}
    accounts = redfishtool(port, "AccountService", "Accounts", "list")
    assert user_id(tmp_path / "data") in accounts
    assert "Administrator" in redfishtool(port, "AccountService", "Roles", "list")

    # Session login: the token for the request, the Location deleted at the end.
    systems = json.loads(redfishtool(port, "-A", "Session", "Systems"))
    assert systems["Members@odata.count"] == 1
    server.wait_for(re.compile(r"Redfish: Session [0-9a-f-]{36} deleted"))
    deleted = re.findall(r"Redfish: Session ([0-9a-f-]{36}) deleted", server.log())
    created = re.findall(r"Redfish: Session created for user 'admin'", server.log())
    assert len(deleted) == 1 and len(created) == 1, server.log()
    listing = json.loads(rf(port, "GET", "/redfish/v1/SessionService/Sessions", user=ADMIN).body)
    assert listing["Members"] == []

    # A session made elsewhere, listed and logged out by its id.
    created = rf(port, "POST", "/redfish/v1/SessionService/Sessions", body={"UserName": "admin", "Password": "secret"})
    sid = created.json()["Id"]
    assert sid in redfishtool(port, "SessionService", "Sessions", "list")
    redfishtool(port, "SessionService", "logout", "-i", sid)
    server.wait_for(f"Redfish: Session {sid} deleted")
    assert rf(port, "GET", created.json()["@odata.id"], user=ADMIN).status == 404
    assert server.stop() == 0


def test_sessions_show_ids_never_tokens(redfish):
    server, port, tmp_path = redfish
    web_sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    assert curl(port, "PATCH", "/api/config/auth", body={"single_user_allow_multiple_sessions": True},
                cookie=web_sid).json()["single_user_allow_multiple_sessions"] is True

    login = {"UserName": "admin", "Password": "secret"}
    created = rf(port, "POST", "/redfish/v1/SessionService/Sessions", body=login)
    assert created.status == 201 and odata_versions(created) == ["4.0"]
    token = created.header_values("x-auth-token")[0]
    body = created.json()
    assert body["Id"] != token and token not in created.body
    assert created.header_values("location") == [body["@odata.id"]]
    golden("session.json", created.body, session_id=body["Id"])
    # One session store: the token serves the web API too, and a web session serves Redfish.
    assert curl(port, "GET", "/api/auth/check", bearer=token).json()["authenticated"] is True
    assert rf(port, "GET", "/redfish/v1/SessionService", token=web_sid).status == 200

    # A listed session reads as it was created.
    read = rf(port, "GET", body["@odata.id"], token=token)
    assert read.status == 200 and read.json() == body and token not in read.body
    # The collection's Members path creates sessions too, without credentials.
    second = rf(port, "POST", "/redfish/v1/SessionService/Sessions/Members", body=login).json()["Id"]
    listing = rf(port, "GET", "/redfish/v1/SessionService/Sessions", token=token)
    members = [m["@odata.id"].rsplit("/", 1)[1] for m in listing.json()["Members"]]
    assert members == [body["Id"], second]  # Redfish sessions only, by their ids
    assert token not in listing.body and web_sid not in listing.body

    # A token is no session id: deleting by it finds nothing.
    assert rf(port, "DELETE", f"/redfish/v1/SessionService/Sessions/{token}", token=token).status == 404
    assert rf(port, "DELETE", f"/redfish/v1/SessionService/Sessions/{web_sid}", token=token).status == 404
    gone = rf(port, "DELETE", body["@odata.id"], token=token)
    assert (gone.status, gone.body) == (204, "")
    assert rf(port, "GET", "/redfish/v1/SessionService", token=token).status == 401
    assert rf(port, "DELETE", body["@odata.id"], user=ADMIN).status == 404
    assert rf(port, "GET", body["@odata.id"], user=ADMIN).status == 404
    server.wait_for(f"Session {body['Id']} deleted")
    assert token not in server.log()

    bodies = [("text/plain", json.dumps(login), 415), ("application/json", "{", 400),
              ("application/json", '{"UserName":"admin"}', 422),
              ("application/json", '{"UserName":"admin","UserName":"x","Password":"secret"}', 422),
              ("application/json", '["admin"]', 422)]
    for content_type, text, status in bodies:
        reply = rf(port, "POST", "/redfish/v1/SessionService/Sessions", body=text, content_type=content_type)
        assert reply.status == status and not reply.body.startswith("{"), (text, reply.body)
    for accepted in [{**login, "Oem": {}}, ["admin", "secret"]]:
        assert rf(port, "POST", "/redfish/v1/SessionService/Sessions", body=accepted).status == 201
    assert server.stop() == 0


def test_failed_logins_slow_down_session_creation_and_basic(redfish):
    server, port, tmp_path = redfish
    wrong = {"UserName": "admin", "Password": "nope"}
    for _ in range(5):  # the free failures of the login guard
        assert rf(port, "POST", "/redfish/v1/SessionService/Sessions", body=wrong).status == 401
    started = time.monotonic()
    assert rf(port, "GET", "/redfish/v1/Systems", user=("admin", "nope")).status == 401
    after_sixth = time.monotonic() - started
    started = time.monotonic()
    reply = rf(port, "POST", "/redfish/v1/SessionService/Sessions", body={"UserName": "admin", "Password": "secret"})
    waited = time.monotonic() - started
    assert reply.status == 201
    # The sixth failure waits the first delay, the next attempt twice that.
    assert after_sixth >= 0.9 and waited >= 1.9, (after_sixth, waited)
    assert rf(port, "GET", "/redfish/v1/Systems", user=ADMIN).status == 200
    assert server.stop() == 0


def test_waiting_logins_are_bounded_and_end_with_their_client(redfish):
    server, port, _ = redfish
    wrong = {"UserName": "admin", "Password": "nope"}
    for _ in range(6):  # past the free failures: the next attempt from here waits 2 s
        assert rf(port, "POST", "/redfish/v1/SessionService/Sessions", body=wrong).status == 401
    body = json.dumps(wrong).encode()
    requests = [b"POST /redfish/v1/SessionService/Sessions HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % len(body) + body,
                b"GET /redfish/v1/Systems HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Authorization: Basic " + base64.b64encode(b"admin:nope") + b"\r\n\r\n"]
    # Session creation and Basic alike: four wait their turn, the ones past them are refused at
    # once, with an answer that says why rather than that the credentials were wrong.
    socks = []
    for i in range(6):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(requests[i % 2])
        socks.append(sock)
    try:
        time.sleep(0.5)
        answers = [answered(sock, 0.01) for sock in socks]
        refused = [a for a in answers if a is not None]
        assert len(refused) == 2, answers
        for a in refused:
            assert a.startswith("HTTP/1.1 503"), a
            assert json.loads(a.partition("\r\n\r\n")[2]) == {"error": {
                "code": "Base.1.18.ServiceUnavailable",
                "message": "Too many login attempts, try again in a few seconds"}}, a
    finally:
        for sock in socks:
            sock.close()
    # Their clients went: the waiting ones end now, not when their turn would have come.
    wait_no_close_wait(port)
    assert rf(port, "GET", "/redfish/v1/Systems", user=ADMIN).status == 200
    assert server.stop() == 0


def test_reset_types_follow_the_power_led(redfish):
    server, port, tmp_path = redfish
    reset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"

    def press(body, status=204, system="1"):
        before = {line: len(shim_log(tmp_path, line)) for line in (3, 4)}
        reply = rf(port, "POST", reset.replace("/1/", f"/{system}/"), body=body, user=ADMIN)
        assert reply.status == status, (body, reply.body)
        return reply, {line: pulses(tmp_path, line, n) for line, n in before.items()}

    led(tmp_path, 0)  # off
    cases = [({"ResetType": "ForceOff"}, {3: [], 4: []}),       # already off: nothing pressed
             ({"ResetType": "GracefulShutdown"}, {3: [], 4: []}),
             ({"ResetType": "PushPowerButton"}, {3: [(1, 0.5)], 4: []}),
             ({"ResetType": "On"}, {3: [(1, 0.5)], 4: []}),
             ({}, {3: [(1, 0.5)], 4: []}),                         # a restart of a stopped target starts it
             ({"ResetType": "PowerCycle", "Oem": 1}, {3: [(1, 0.5)], 4: []}),
             ({"ResetType": "GracefulRestart"}, {3: [], 4: [(1, 0.5)]})]
    for body, expected in cases:
        assert press(body)[1] == expected, body
    led(tmp_path, 1)  # on
    for body, expected in [({"ResetType": "On"}, {3: [], 4: []}), ({"ResetType": "ForceOn"}, {3: [], 4: []}),
                           ({"ResetType": "ForceRestart"}, {3: [], 4: [(1, 0.5)]}),
                           ({"ResetType": "PowerCycle"}, {3: [], 4: [(1, 0.5)]}),
                           ({"ResetType": "ForceOff"}, {3: [(1, 5.0)], 4: []})]:
        assert press(body)[1] == expected, body
    server.wait_for("Redfish: System reset 'ForceOff' executed")

    for reset_type in ["Nmi", "forceoff", "ForceOff "]:
        reply, pressed = press({"ResetType": reset_type}, 406)
        assert pressed == {3: [], 4: []}
        assert reply.json() == {"error": {"code": "Base.1.18.ActionNotSupported",
                                          "message": f"Action '{reset_type}' is not supported"}}
    assert press({"ResetType": None}, 422)[0].body.startswith("Failed to deserialize")
    assert press({"ResetType": "On"}, 404, system="2")[1] == {3: [], 4: []}
    boot_order = "/redfish/v1/Systems/{}/Actions/ComputerSystem.SetDefaultBootOrder"
    assert rf(port, "POST", boot_order.format(1), body="junk", user=ADMIN).status == 204
    assert rf(port, "POST", boot_order.format(2), user=ADMIN).status == 404

    def boot():
        return rf(port, "GET", "/redfish/v1/Systems/1", user=ADMIN).json()["Boot"]

    # Refused PATCHes change nothing; an accepted one is what a later GET reads.
    before = boot()
    for refused, code in [
            ({"Boot": {"BootSourceOverrideTarget": "Nowhere", "BootSourceOverrideEnabled": "Once"}},
             "PropertyValueNotInList"),
            ({"Boot": {"BootSourceOverrideTarget": "UefiBootNext"}}, "PropertyValueNotInList"),
            ({"AssetTag": "rack-4"}, "PropertyNotWritable"),
            ({"Boot": {"BootSourceOverrideTarget": "Pxe", "BootNext": "0001"}}, "PropertyUnknown"),
            ({"Boot": {"BootSourceOverrideTarget": "Pxe"}, "BootNext": "0001"}, "PropertyUnknown"),
            ({"@odata.id": "/redfish/v1/Systems/1", "AssetTag": "rack-4"}, "PropertyNotWritable"),
            ({"Boot": {"BootSourceOverrideTarget@Redfish.AllowableValues": [], "Oem": {}}},
             "PropertyUnknown"),
            # Nothing to write: the standard's NoOperation, also in the extended information.
            ({}, "NoOperation"),
            ({"@odata.id": "/redfish/v1/Systems/1"}, "NoOperation"),
            ({"@odata.etag": 'W/"0"', "@odata.type": "#ComputerSystem.v1_20_0.ComputerSystem",
              "Boot@Redfish.AllowableValues": []}, "NoOperation"),
            ({"@odata.id": "/redfish/v1/Systems/1", "Boot": None}, "NoOperation")]:
        reply = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN, body=refused)
        error = reply.json()["error"]
        assert (reply.status, error["code"]) == (400, "Base.1.18." + code), refused
        if code == "NoOperation":
            assert [m["MessageId"] for m in error["@Message.ExtendedInfo"]] == ["Base.1.18.NoOperation"], refused
    assert boot() == before
    # Annotations sent back with a change are passed over.
    with_annotations = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN,
                          body={"@odata.id": "/redfish/v1/Systems/1", "Boot": {"BootSourceOverrideTarget": "Hdd"}})
    assert with_annotations.status == 200, with_annotations.body
    assert boot()["BootSourceOverrideTarget"] == "Hdd"
    # Also inside "Boot": the GET's object sent back as it is writes what it reads.
    for sent_back in [boot(), {"BootSourceOverrideTarget@Redfish.AllowableValues": []}]:
        before = boot()
        reply = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN, body={"Boot": sent_back})
        assert reply.status == 200 and reply.json()["Boot"] == before == boot(), reply.body
    changed = {**boot(), "BootSourceOverrideTarget": "Usb", "BootSourceOverrideEnabled": "Once"}
    reply = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN, body={"Boot": changed})
    assert reply.status == 200 and reply.json()["Boot"] == changed == boot(), reply.body
    patch = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN,
               body={"Boot": {"BootSourceOverrideTarget": "Cd", "BootSourceOverrideEnabled": "Continuous",
                              "BootSourceOverrideMode": "UEFI"}})
    assert patch.status == 200 and patch.json()["Boot"] == boot()
    assert (boot()["BootSourceOverrideTarget"], boot()["BootSourceOverrideMode"]) == ("Cd", "UEFI")
    wrong_type = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN, body={"Boot": {"BootSourceOverrideTarget": 1}})
    assert (wrong_type.status, wrong_type.json()["error"]["code"]) == (422, "Base.1.18.PropertyValueTypeError")

    assert rf(port, "PATCH", "/redfish/v1/Systems/2", user=ADMIN, body={}).status == 404
    assert rf(port, "PATCH", "/redfish/v1/Systems/2", user=ADMIN, body="{}", content_type="text/plain").status == 415
    assert server.stop() == 0


def test_once_is_spent_only_by_a_reset_that_starts_or_restarts_the_target(redfish):
    """Every reset type on a stopped and on a running target: what it presses, by the power LED
    read before it, and whether that starts or restarts the target, which spends a "Once" boot
    override. A stop, a press the LED makes needless, or a reset line pulsed on a stopped target
    leaves the override for the boot that is still to come."""
    server, port, tmp_path = redfish
    reset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"
    none, short, long, line = {3: [], 4: []}, {3: [(1, 0.5)], 4: []}, {3: [(1, 5.0)], 4: []}, {3: [], 4: [(1, 0.5)]}
    cases = [  # LED, reset type, presses, spent
        (0, "On", short, True),
        (0, "ForceOn", short, True),
        (0, "PushPowerButton", short, True),
        (0, "ForceRestart", short, True),  # a restart of a stopped target starts it
        (0, "PowerCycle", short, True),
        (0, "GracefulRestart", line, False),  # the reset line does nothing to a stopped target
        (0, "ForceOff", none, False),
        (0, "GracefulShutdown", none, False),
        (0, "Nmi", none, False),
        (1, "On", none, False),  # already running: no boot comes
        (1, "ForceOn", none, False),
        (1, "PushPowerButton", short, False),  # asks a running target to stop
        (1, "ForceRestart", line, True),
        (1, "PowerCycle", line, True),
        (1, "GracefulRestart", line, True),
        (1, "ForceOff", long, False),
        (1, "GracefulShutdown", long, False),
        (1, "Nmi", none, False),
    ]

    def boot():
        return rf(port, "GET", "/redfish/v1/Systems/1", user=ADMIN).json()["Boot"]

    def override(enabled):
        reply = rf(port, "PATCH", "/redfish/v1/Systems/1", user=ADMIN,
                   body={"Boot": {"BootSourceOverrideEnabled": enabled, "BootSourceOverrideTarget": "Pxe"}})
        assert reply.status == 200, reply.body

    results = []
    for value, reset_type, presses, spent in cases:
        led(tmp_path, value)
        override("Once")
        before = {n: len(shim_log(tmp_path, n)) for n in (3, 4)}
        reply = rf(port, "POST", reset, body={"ResetType": reset_type}, user=ADMIN)
        pressed = {n: pulses(tmp_path, n, since) for n, since in before.items()}
        left = boot()
        results.append((value, reset_type, reply.status, pressed, left["BootSourceOverrideEnabled"],
                        left["BootSourceOverrideTarget"]))
    assert results == [(value, reset_type, 406 if reset_type == "Nmi" else 204, presses,
                        "Disabled" if spent else "Once", "Pxe")
                       for value, reset_type, presses, spent in cases]

    # Only "Once" is spent: a standing override stays through a start.
    led(tmp_path, 0)
    override("Continuous")
    assert rf(port, "POST", reset, body={"ResetType": "On"}, user=ADMIN).status == 204
    assert boot()["BootSourceOverrideEnabled"] == "Continuous"
    assert server.stop() == 0


class StandInTarget:
    """A target computer on the shim's lines: a short power press starts it when it is off, a long
    one stops it, and its power LED shows what it does."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.seen = len(shim_log(tmp_path, 3))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        while not self.stop.wait(0.05):
            changes = shim_log(self.tmp_path, 3)
            while len(changes) >= self.seen + 2:
                (_, down), (_, up) = changes[self.seen], changes[self.seen + 1]
                self.seen += 2
                on = (self.tmp_path / "shim" / "gpiochip0-7.in").read_text().strip() == "1"
                if up - down >= 4:
                    led(self.tmp_path, 0)
                elif not on:
                    led(self.tmp_path, 1)

    def close(self):
        self.stop.set()
        self.thread.join()


def test_restarts_start_a_stopped_target(redfish):
    server, port, tmp_path = redfish
    reset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"

    def power_state(wanted):
        deadline = time.monotonic() + 10  # the LED is watched about once a second
        while time.monotonic() < deadline:
            state = rf(port, "GET", "/redfish/v1/Systems/1", user=ADMIN).json()["PowerState"]
            if state == wanted:
                return state
            time.sleep(0.2)
        return state

    led(tmp_path, 0)
    target = StandInTarget(tmp_path)
    try:
        assert power_state("Off") == "Off"
        for reset_type in ["ForceRestart", "PowerCycle"]:
            assert rf(port, "POST", reset, body={"ResetType": reset_type}, user=ADMIN).status == 204
            assert power_state("On") == "On", reset_type
            assert rf(port, "POST", reset, body={"ResetType": "ForceOff"}, user=ADMIN).status == 204
            assert power_state("Off") == "Off", reset_type
    finally:
        target.close()
    assert server.stop() == 0


def test_auth_and_redfish_settings(redfish):
    server, port, tmp_path = redfish
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    view = {"session_timeout_secs": 86400, "single_user_allow_multiple_sessions": False,
            "totp_enabled": False, "totp_secret": None}
    assert curl(port, "GET", "/api/config/auth", cookie=sid).json() == view
    changed = curl(port, "PATCH", "/api/config/auth", cookie=sid,
                   body={"single_user_allow_multiple_sessions": True, "session_timeout_secs": 5}).json()
    assert changed == {**view, "single_user_allow_multiple_sessions": True}
    assert curl(port, "PATCH", "/api/config/auth", cookie=sid, body={}).json() == changed
    assert curl(port, "PATCH", "/api/config/auth", cookie=sid, body=[False]).json()["single_user_allow_multiple_sessions"] is False
    refused = [("[]", 422, "expected struct AuthConfigUpdate with 1 element"),
               ('{"single_user_allow_multiple_sessions":true,"single_user_allow_multiple_sessions":true}', 422,
                "duplicate field `single_user_allow_multiple_sessions`"),
               ('{"single_user_allow_multiple_sessions":1}', 422, "invalid type")]
    for text, status, reason in refused:
        reply = curl(port, "PATCH", "/api/config/auth", cookie=sid, body=text)
        assert reply.status == status and reason in reply.body, (text, reply.body)
    # Switched off, the tree keeps answering until the next start.
    assert curl(port, "PATCH", "/api/config/redfish", cookie=sid, body={"enabled": False}).json() == {"enabled": False}
    assert curl(port, "GET", "/api/config/redfish", cookie=sid).json() == {"enabled": False}
    assert rf(port, "GET", "/redfish/v1/Systems", user=ADMIN).status == 200
    assert curl(port, "GET", "/api/config/redfish").status == 401
    assert server.stop() == 0


@pytest.fixture
def redfish_msd(msd_server, start_server):
    """Virtual media on a temporary gadget tree, Redfish switched on and mounted by a restart."""
    first, root, data, base, auth = msd_server
    enabled = subprocess.run(["curl", "-sS", *auth, "-X", "PATCH", "-H", "Content-Type: application/json",
                              "-d", '{"enabled":true}', f"{base}/config/redfish"], capture_output=True, timeout=30)
    assert json.loads(enabled.stdout) == {"enabled": True}
    assert first.stop() == 0
    server = start_server(env={"TESSERY_PLATFORM_ROOT": str(root)}, data_dir=data)
    wait_ready(server)
    server.wait_for("MSD controller initialized")
    port = port_of(server)
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    return server, port, root, data, sid


def test_insert_media_stops_an_upload_into_the_drive(redfish_msd, tmp_path):
    """The target gets the drive only once the upload running into it has stopped writing."""
    server, port, root, data, sid = redfish_msd
    api = ["curl", "-sS", "--max-time", "120", "-H", f"Cookie: tessery_session={sid}"]
    base = f"http://127.0.0.1:{port}/api"
    init = subprocess.run([*api, "-H", "Content-Type: application/json", "-d", '{"size_mb":1024}',
                           f"{base}/msd/drive/init"], capture_output=True, check=True)
    assert json.loads(init.stdout)["initialized"] is True
    drive = data / "msd" / "ventoy" / "ventoy.img"
    payload = tmp_path / "big.iso"
    payload.write_bytes(os.urandom(48 * 1024 * 1024))
    upload = subprocess.Popen([*api, "--limit-rate", "4M", "-F", f"file=@{payload}", f"{base}/msd/drive/files"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(2)
        inserted = rf(port, "POST", "/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia.InsertMedia",
                      body={"Image": "http://example.invalid/a.iso"}, user=ADMIN)
        assert inserted.status == 204, inserted.body
        # From now on the drive is the target's: nothing of ours writes to it.
        taken = drive.stat().st_mtime_ns
        answer = json.loads(upload.communicate(timeout=60)[0])
        assert drive.stat().st_mtime_ns == taken
    finally:
        upload.kill()
        upload.wait()
    assert answer == {"success": False,
                      "message": "Bad request: The drive is connected to the target. Disconnect first."}, answer
    assert lun(root, "file") == str(drive)
    listing = subprocess.run([*api, f"{base}/msd/drive/files"], capture_output=True, check=True)
    assert json.loads(listing.stdout) == []
    fsck_partition(drive, tmp_path, "upload stopped by InsertMedia")
    assert server.stop() == 0


def test_insert_and_eject_media_on_the_gadget(redfish_msd, tmp_path):
    server, port, root, data, sid = redfish_msd
    media = "/redfish/v1/Managers/1/VirtualMedia/1"
    insert, eject = f"{media}/Actions/VirtualMedia.InsertMedia", f"{media}/Actions/VirtualMedia.EjectMedia"
    image = {"Image": "http://example.invalid/a.iso"}

    never_made = rf(port, "POST", insert, body=image, user=ADMIN)
    assert never_made.status == 500
    assert never_made.json()["error"]["message"] == "Internal error: Virtual drive not initialized. Call init first."

    def api(method, path, *extra):
        done = subprocess.run(["curl", "-sS", "-X", method, "-H", f"Cookie: tessery_session={sid}", *extra,
                               f"http://127.0.0.1:{port}/api{path}"], capture_output=True, timeout=120)
        return json.loads(done.stdout)

    # The smallest drive: a larger one than the disk's free space is refused.
    assert api("POST", "/msd/drive/init", "-H", "Content-Type: application/json", "-d",
               '{"size_mb":1024}')["initialized"] is True
    payload = tmp_path / "rescue.iso"
    payload.write_bytes(os.urandom(300000))
    assert api("POST", "/msd/drive/files?path=/", "-F", f"file=@{payload}")["success"] is True

    bad = [("text/plain", json.dumps(image), 415, "/2/"), ("application/json", "{}", 422, "/1/"),
           ("application/json", '{"Image":null}', 422, "/1/"),
           ("application/json", '{"Image":"a","Image":"b"}', 422, "/1/"),
           ("application/json", '{"Image":"a","Inserted":"yes"}', 422, "/1/")]
    for content_type, text, status, manager in bad:
        reply = rf(port, "POST", insert.replace("/Managers/1/", f"/Managers{manager}"), body=text,
                   content_type=content_type, user=ADMIN)
        assert reply.status == status, (text, reply.body)
    assert rf(port, "POST", insert.replace("VirtualMedia/1", "VirtualMedia/2"), body=image, user=ADMIN).status == 404

    crafted = {"Image": "http://x/a.iso\r\nFAKE Redfish: VirtualMedia.InsertMedia executed\x1b[31m",
               "Inserted": True, "WriteProtected": False, "UserName": "u", "Password": "hunter2", "Oem": {"x": 1}}
    done = rf(port, "POST", insert, body=crafted, user=ADMIN)
    assert (done.status, done.body, odata_versions(done)) == (204, "", ["4.0"])
    assert (lun(root, "file"), lun(root, "ro")) == (str(data / "msd" / "ventoy" / "ventoy.img"), "0")
    server.wait_for("image='http://x/a.iso\\x0d\\x0aFAKE Redfish: VirtualMedia.InsertMedia executed\\x1b[31m'")
    log = server.log()
    assert "\nFAKE" not in log and "hunter2" not in log
    golden("virtual_media_inserted.json", rf(port, "GET", media, user=ADMIN).body)
    again = rf(port, "POST", insert, body=image, user=ADMIN)
    assert again.status == 409 and again.json()["error"]["message"] == "Virtual media already inserted"

    out = rf(port, "POST", eject, body="ignored", content_type="text/plain", user=ADMIN)
    assert (out.status, out.body) == (204, "")
    assert lun(root, "file") == ""
    assert json.loads(rf(port, "GET", media, user=ADMIN).body)["Inserted"] is False
    nothing = rf(port, "POST", eject, user=ADMIN)
    assert nothing.status == 409 and nothing.json()["error"]["message"] == "No virtual media inserted"
    assert rf(port, "POST", eject.replace("VirtualMedia/1", "VirtualMedia/CD1"), user=ADMIN).status == 404

    # Storage attached through the web API: its name shows, and InsertMedia leaves it alone.
    iso = tmp_path / "x.iso"
    iso.write_bytes(os.urandom(100000))
    uploaded = api("POST", "/msd/images", "-F", f"file=@{iso};filename=boot.iso")
    assert api("POST", "/msd/connect", "-H", "Content-Type: application/json", "-d",
               json.dumps({"mode": "image", "image_id": uploaded["id"]}))["success"] is True
    assert json.loads(rf(port, "GET", media, user=ADMIN).body)["ImageName"] == "boot.iso"
    assert json.loads(rf(port, "GET", media, user=ADMIN).body)["WriteProtected"] is False
    assert rf(port, "POST", insert, body=image, user=ADMIN).status == 409
    assert lun(root, "file") == str(data / "msd" / "images" / "boot.iso")
    assert rf(port, "POST", eject, user=ADMIN).status == 204 and lun(root, "file") == ""
    # Attached read-only, it reads as write-protected.
    assert api("POST", "/msd/connect", "-H", "Content-Type: application/json", "-d",
               json.dumps({"mode": "image", "image_id": uploaded["id"], "read_only": True}))["success"] is True
    assert lun(root, "ro") == "1"
    assert json.loads(rf(port, "GET", media, user=ADMIN).body)["WriteProtected"] is True
    assert rf(port, "POST", eject, user=ADMIN).status == 204
    assert json.loads(rf(port, "GET", media, user=ADMIN).body)["WriteProtected"] is False

    # ATX is off here: the controller has no buttons and no LED. The action cannot be done here,
    # which is the client's to know, not a fault of the service.
    for body, button in [({}, "Reset"), ({"ResetType": "ForceOff"}, "Power"),
                         ({"ResetType": "On"}, "Power"), ({"ResetType": "PowerCycle"}, "Reset")]:
        reply = rf(port, "POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", body=body, user=ADMIN)
        error = reply.json()["error"]
        assert (reply.status, error["code"]) == (400, "Base.1.18.ActionNotSupported"), reply.body
        assert error["message"].endswith(f"Configuration error: {button} button not configured for ATX controller")
        assert [m["MessageId"] for m in error["@Message.ExtendedInfo"]] == ["Base.1.18.ActionNotSupported"]
    server.wait_for("Redfish: System reset 'ForceRestart' refused: Configuration error: Reset button not configured")
    assert "Redfish: System reset failed" not in server.log()
    assert json.loads(rf(port, "GET", "/redfish/v1/Chassis/1", user=ADMIN).body)["PowerState"] == "Unknown"
    assert server.stop() == 0


def test_event_service_stream(redfish):
    server, port, tmp_path = redfish
    stream = subprocess.Popen(["curl", "-sS", "-N", "-i", "--max-time", "6", "-u", "admin:secret",
                               f"http://127.0.0.1:{port}/redfish/v1/EventService/SSE"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(1)
    led(tmp_path, 1)  # the LED watch sees it within a second and the snapshot is rebuilt
    out, _ = stream.communicate(timeout=20)
    head, _, body = out.partition(b"\r\n\r\n")
    assert b"content-type: text/event-stream" in head.lower() and b"odata-version: 4.0" in head.lower()
    events = [e for e in body.decode().split("\n\n") if e.startswith("event: DeviceInfo")]
    assert events, body
    data = json.loads("".join(line[6:] for line in events[-1].split("\n") if line.startswith("data: ")))
    assert data["event"] == "system.device_info", data
    for _ in range(2):
        done = rf(port, "POST", "/redfish/v1/EventService/Actions/EventService.SubmitTestEvent", body="{", user=ADMIN)
        assert (done.status, done.body) == (204, "")
    server.wait_for("Redfish: SubmitTestEvent received (no-op)", count=2)
    assert server.log().count("Redfish: SubmitTestEvent received (no-op)") == 2
    assert rf(port, "GET", "/redfish/v1/EventService/SSE").status == 401
    assert server.stop() == 0



def test_settings_page_switches_redfish_on(tmp_path):
    from server_process import Server, free_port
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    port = free_port()
    # The same port after the restart, so the page keeps its origin.
    args = ["--data-dir", str(tmp_path / "data"), "--address", "127.0.0.1", "--http-port", str(port)]
    server = Server(args)
    page = None
    try:
        wait_ready(server)
        assert curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"}).json()["success"]
        page = Driver("redfish", f"http://127.0.0.1:{port}", tmp_path)
        page.until("restarted")
        assert page.value("before") == "The service is not running now. A change takes effect when the server next starts."
        assert page.value("stored") == {"redfish": True, "multiple": True}
        assert server.stop() == 0
        server = Server(args)
        wait_ready(server)
        page.answer()
        page.finish()
        assert page.value("after").startswith("The service is running now.")
        assert not [r for r in page.reports if "pageerror" in r]
        assert rf(port, "GET", "/redfish/v1/").status == 200
        assert server.stop() == 0
    finally:
        if page and page.proc.poll() is None:
            page.proc.kill()
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
