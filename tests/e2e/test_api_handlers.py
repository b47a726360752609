"""Set-up, login, account changes, logout and health through curl against the real binary."""
import re
import subprocess
import time

from api_client import curl, curl_args, parse_reply, port_of, session_of, wait_ready

COOKIE = re.compile(r"^tessery_session=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
                    r"; HttpOnly; SameSite=Lax; Path=/; Max-Age=86400$")
REMOVAL = re.compile(r"^tessery_session=; Path=/; Max-Age=0; "
                     r"Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")


def login(port, user, password):
    return curl(port, "POST", "/api/auth/login", body={"username": user, "password": password})


def test_setup_login_account_and_logout(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)

    health = curl(port, "GET", "/api/health")
    assert health.body == '{"status":"ok","version":"0.2.2"}'

    status = curl(port, "GET", "/api/setup").json()
    assert status["initialized"] is False and status["needs_setup"] is True
    early = login(port, "admin", "secret")
    assert early.json() == {"success": False, "message": "Bad request: System not initialized"}
    assert early.header_values("set-cookie") == []

    done = curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"})
    assert done.json() == {"success": True, "message": "Setup completed"}
    assert curl(port, "GET", "/api/setup").json()["needs_setup"] is False

    wrong = login(port, "admin", "nope")
    assert wrong.json()["message"] == "Authentication failed: Invalid username or password"
    ok = login(port, "admin", "secret")
    assert ok.body == '{"success":true,"message":null}'
    # The session, and the proof by which this browser's next login goes ahead of guessers.
    cookies = ok.header_values("set-cookie")
    assert len(cookies) == 2 and COOKIE.match(cookies[0]), cookies
    assert re.fullmatch(r"tessery_login_proof=\d+\.[0-9a-f]{64}; HttpOnly; SameSite=Strict; "
                        r"Path=/api/auth/login; Max-Age=2592000", cookies[1]), cookies
    sid = session_of(ok)

    assert curl(port, "GET", "/api/auth/check", cookie=sid).body == '{"authenticated":true,"user":"admin"}'
    assert curl(port, "GET", "/api/auth/check").status == 401

    renamed = curl(port, "POST", "/api/auth/username", cookie=sid,
                   body={"username": "operator", "current_password": "secret"})
    assert renamed.json() == {"success": True, "message": "Username changed successfully"}
    assert curl(port, "GET", "/api/auth/check", cookie=sid).json()["user"] == "operator"

    short = curl(port, "POST", "/api/auth/password", cookie=sid,
                 body={"current_password": "secret", "new_password": "abc"})
    assert short.json()["message"] == "Bad request: Password must be at least 4 characters"
    changed = curl(port, "POST", "/api/auth/password", cookie=sid,
                   body={"current_password": "secret", "new_password": "better"})
    assert changed.json() == {"success": True, "message": "Password changed successfully"}
    # The old password's proofs ended with it: the browser that changed it is given a new one.
    proofs = [c for c in changed.header_values("set-cookie") if c.startswith("tessery_login_proof=")]
    assert len(proofs) == 1 and "Path=/api/auth/login" in proofs[0], changed.header_values("set-cookie")
    assert curl(port, "GET", "/api/auth/check", cookie=sid).status == 200
    assert login(port, "operator", "secret").json()["success"] is False

    out = curl(port, "POST", "/api/auth/logout", cookie=sid)
    assert out.json() == {"success": True, "message": "Logged out"}
    assert REMOVAL.match(out.header_values("set-cookie")[0]), out.header_values("set-cookie")
    refused = curl(port, "GET", "/api/auth/check", cookie=sid)
    assert refused.status == 401

    # A bearer-token client has no cookie to drop: its logout ends the session itself.
    token = session_of(login(port, "operator", "better"))
    out = curl(port, "POST", "/api/auth/logout", bearer=token)
    assert out.json()["message"] == "Logged out" and out.header_values("set-cookie") == []
    assert curl(port, "GET", "/api/auth/check", bearer=token).status == 401

    bad = curl(port, "POST", "/api/auth/login", body="{", content_type="application/json")
    assert 400 <= bad.status < 500 and bad.header_values("content-type")[0].startswith("text/plain")
    server.stop()


def test_parallel_setups_leave_one_user(start_server, tmp_path):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    procs = [subprocess.Popen(curl_args(port, "POST", "/api/setup/init",
                                        body={"username": f"user{i}", "password": "secret"}),
                              stdout=subprocess.PIPE)
             for i in range(8)]
    replies = [parse_reply(p.communicate(timeout=30)[0]).json() for p in procs]
    assert sum(r["success"] for r in replies) == 1, replies
    assert all(r["message"] == "Bad request: Already initialized" for r in replies if not r["success"])
    server.stop()
    rows = subprocess.run(["sqlite3", str(tmp_path / "data" / "tessery.db"), "SELECT count(*) FROM users"],
                          capture_output=True, text=True, check=True)
    assert rows.stdout.strip() == "1"


def test_restart_comes_back_in_the_same_process(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"})
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    pid = server.proc.pid
    reply = curl(port, "POST", "/api/system/restart", cookie=sid)
    assert reply.json() == {"success": True, "message": "Restarting..."}
    server.wait_for("System restart requested via API")
    deadline = time.monotonic() + 30
    while sum("Starting Tessery" in line for line in server.lines) < 2:
        assert time.monotonic() < deadline, "\n".join(server.lines)
        time.sleep(0.05)
    wait_ready(server)
    assert server.proc.poll() is None and server.proc.pid == pid
    # Sessions live in memory: the restarted process knows none of them.
    assert curl(port, "GET", "/api/auth/check", cookie=sid).status == 401
    assert server.stop() == 0
