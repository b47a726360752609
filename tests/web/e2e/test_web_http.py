"""The router, its layers and the authentication middleware, driven with curl."""
import json
import os
import subprocess
import time

from conftest import curl, login

NOT_AUTH = b'{"success":false,"message":"Not authenticated"}'
EXPIRED = b'{"success":false,"message":"Session expired"}'
ELSEWHERE = b'{"success":false,"message":"Logged in elsewhere"}'


def test_public_and_protected_paths(web_server):
    s = web_server()
    health = curl(s.base + "/api/health")
    assert (health.status, health.body) == (200, b'{"status":"ok"}')
    assert health.header("access-control-allow-origin") == "*"
    for path in ["/api/config", "/api/devices", "/api/ws",
                 "/api/msd/drive/files/x.png"]:
        reply = curl(s.base + path, "--path-as-is")
        assert (reply.status, reply.body) == (401, NOT_AUTH), path
        assert reply.header("content-length") == "47"
    # An unknown API path falls through to the front-end without the middleware.
    assert curl(s.base + "/api/nothing").status == 200
    # Before setup the two setup paths are public.
    early = web_server("--not-initialized")
    assert curl(early.base + "/api/devices").status == 200
    assert curl(early.base + "/api/config").status == 401


def test_cookie_bearer_expired_and_elsewhere(web_server):
    s = web_server("--session-timeout", "1")
    first = login(s.base)
    for args in (["-b", f"tessery_session={first}"], ["-H", f"Authorization: Bearer {first}"]):
        reply = curl(s.base + "/api/config/video", *args)
        assert reply.status == 200 and json.loads(reply.body)["section"] == "video"
    second = login(s.base)
    # The single-session policy ended the first session.
    assert curl(s.base + "/api/config", "-b", f"tessery_session={first}").body == ELSEWHERE
    assert curl(s.base + "/api/config", "-H", "Authorization: bearer " + second).body == NOT_AUTH
    assert curl(s.base + "/api/config", "-H", "Authorization: Bearer " + "0" * 36).body == EXPIRED
    time.sleep(1.2)
    assert curl(s.base + "/api/config", "-b", f"tessery_session={second}").body == EXPIRED

    multi = web_server("--multiple-sessions")
    a, b = login(multi.base), login(multi.base)
    for sid in (a, b):
        assert curl(multi.base + "/api/config", "-b", f"tessery_session={sid}").status == 200


def test_body_limit_and_streamed_upload(web_server, tmp_path):
    s = web_server()
    sid = login(s.base)
    cookie = ["-b", f"tessery_session={sid}", "-H", "Content-Type: application/json"]
    limit = 2 * 1024 * 1024
    ok = curl(s.base + "/api/config/video", "-X", "PATCH", *cookie, "--data-binary", "@-", data=b" " * limit)
    assert ok.status == 200 and json.loads(ok.body)["length"] == limit
    over = curl(s.base + "/api/config/video", "-X", "PATCH", *cookie, "--data-binary", "@-",
                data=b" " * (limit + 1))
    assert over.status == 413
    assert b"success" not in over.body  # the extractor's own plain answer
    assert "Request failed" not in s.log()
    # The connection stays usable after a refused body: a second request on the same curl run.
    big = tmp_path / "big.img"
    with open(big, "wb") as f:
        f.truncate(64 * 1024 * 1024)
    upload = curl(s.base + "/api/msd/images", "-X", "POST", "-b", f"tessery_session={sid}",
                  "--data-binary", f"@{big}")
    assert json.loads(upload.body)["length"] == 64 * 1024 * 1024


def test_methods_head_and_cors(web_server):
    s = web_server()
    sid = login(s.base)
    cookie = ["-b", f"tessery_session={sid}"]
    wrong = curl(s.base + "/api/extensions/ttyd/config", *cookie)
    assert wrong.status == 405 and wrong.header("allow") == "PATCH"
    assert curl(s.base + "/api/extensions/ttyd/logs", *cookie).body.startswith(b'{"id":"ttyd"')
    assert curl(s.base + "/api/nothing", "-X", "POST").header("allow") == "GET, HEAD"
    assert curl(s.base + "/api/health", "-X", "DELETE").status == 405
    assert curl(s.base + "/api/config", "-X", "DELETE").status == 401

    head = curl(s.base + "/api/health", "-I")
    get = curl(s.base + "/api/health")
    assert head.status == 200 and head.body == b""
    assert head.header("content-length") == get.header("content-length") == "15"

    pre = curl(s.base + "/api/config", "-X", "OPTIONS", "-H", "Origin: http://elsewhere",
               "-H", "Access-Control-Request-Method: PATCH")
    assert pre.status == 200 and pre.body == b""
    for name in ("access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"):
        assert pre.header(name) == "*"
    assert pre.header("vary") == "origin, access-control-request-method, access-control-request-headers"

    failed = curl(s.base + "/api/test/fail", *cookie)
    assert failed.status == 200
    assert json.loads(failed.body) == {"success": False, "message": 'Bad request: quote " backslash \\ line\nbreak'}
    assert b"\n" not in failed.body
    assert failed.header("access-control-allow-origin") == "*"
    s.wait_for("Request failed")  # written before the answer, read by the test maybe after it
    assert s.log().count("Request failed") == 1


def test_trace_hides_secrets(web_server):
    s = web_server("--log-level", "debug")
    sid = login(s.base)
    curl(s.base + "/api/config/video?token=hunter2&x", "-b", f"tessery_session={sid}",
         "-H", "Authorization: Bearer abc")
    s.wait_for("uri=/api/config/video?token=<redacted>&x")
    log = s.log()
    assert "hunter2" not in log and sid not in log and "Bearer" not in log


def test_front_end_and_traversal(web_server, tmp_path):
    fixtures = os.environ["WEB_FIXTURES"]
    outside = tmp_path / "secret.txt"
    outside.write_text("top secret")
    site = tmp_path / "site"
    subprocess.run(["cp", "-r", os.path.join(fixtures, "dist"), str(site)], check=True)
    s = web_server(env={"ONDREL_FRONTEND_DIR": str(site)})
    page = curl(s.base + "/")
    assert b"fixture" in page.body and page.header("cache-control") == "no-cache"
    script = curl(s.base + "/assets/index-BkNprZiO.js")
    assert script.header("content-type") == "text/javascript"
    assert script.header("cache-control") == "public, max-age=86400"
    assert curl(s.base + "/settings/video").body == page.body
    assert b"Frontend not built yet." in curl(s.base + "/assets/gone.js").body
    for path in ["/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt",
                 "/..%2fsecret.txt", "/assets/..\\..\\secret.txt"]:
        reply = curl(s.base + path, "--path-as-is")
        assert reply.status == 200 and b"top secret" not in reply.body, path

    # Without a front-end directory the UI embedded in the binary answers.
    bare = web_server(env={"ONDREL_FRONTEND_DIR": str(tmp_path / "missing")})
    fallback = curl(bare.base + "/")
    assert b'<div id="app">' in fallback.body and b"fixture" not in fallback.body
    assert fallback.header("content-type").startswith("text/html")
    bare.wait_for("is not accessible")
