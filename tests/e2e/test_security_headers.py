"""What the browser is told to protect the console with, over HTTP and over HTTPS, as curl sees
it on the wire: no framing by other sites, HTTPS kept once used, the session cookie never sent back
in clear."""
import subprocess
import time

import pytest

from api_client import curl_args, parse_reply, port_of, session_of, wait_ready
from server_process import free_port

LOGIN = {"username": "admin", "password": "secret"}


def fetch(scheme, port, cafile, method, path, **kw):
    args = curl_args(port, method, path, **kw)
    if scheme == "https":
        args[-1] = args[-1].replace("http://", "https://", 1)
        args[1:1] = ["--cacert", str(cafile)]
    done = subprocess.run(args, capture_output=True, timeout=20)
    assert done.returncode == 0, done.stderr
    return parse_reply(done.stdout)


@pytest.fixture(params=["http", "https"])
def serving(request, start_server, tmp_path):
    data = tmp_path / "data"
    if request.param == "http":
        server = start_server(data_dir=data)
        wait_ready(server)
        return "http", port_of(server), None
    port = free_port()
    server = start_server("--enable-https", "--https-port", str(port), data_dir=data)
    server.wait_for("Starting HTTPS server")
    cafile = data / "certs" / "server.crt"
    deadline = time.monotonic() + 30
    while True:
        args = ["curl", "-sS", "-o", "/dev/null", "--max-time", "2", "--cacert", str(cafile),
                f"https://127.0.0.1:{port}/api/health"]
        if cafile.exists() and subprocess.run(args, capture_output=True).returncode == 0:
            return "https", port, cafile
        assert server.proc.poll() is None and time.monotonic() < deadline, server.log()
        time.sleep(0.1)


def test_pages_and_answers_refuse_foreign_frames_and_https_stays_https(serving):
    scheme, port, cafile = serving
    setup = fetch(scheme, port, cafile, "POST", "/api/setup/init", body=LOGIN)
    assert setup.status == 200, setup.body
    login = fetch(scheme, port, cafile, "POST", "/api/auth/login", body=LOGIN)
    assert login.status == 200
    cookies = login.header_values("set-cookie")
    # The session's cookie first, then the proof that this browser logged in before.
    assert [c.split("=", 1)[0] for c in cookies] == ["tessery_session", "tessery_login_proof"], cookies
    cookie, proof = cookies
    attributes = [a.strip().lower() for a in cookie.split(";")[1:]]
    proof_attributes = [a.strip().lower() for a in proof.split(";")[1:]]
    assert {"httponly", "samesite=strict"} <= set(proof_attributes), proof
    assert proof_attributes.count("secure") == (1 if scheme == "https" else 0), proof
    sid = session_of(login)

    answers = {"page": fetch(scheme, port, cafile, "GET", "/"),
               "api": fetch(scheme, port, cafile, "GET", "/api/auth/check", cookie=sid),
               "login": login,
               "missing": fetch(scheme, port, cafile, "GET", "/api/no-such-route", cookie=sid)}
    for name, reply in answers.items():
        assert reply.header_values("x-frame-options") == ["SAMEORIGIN"], name
        assert reply.header_values("content-security-policy") == ["frame-ancestors 'self'"], name
        hsts = reply.header_values("strict-transport-security")
        assert hsts == (["max-age=31536000"] if scheme == "https" else []), name
    assert answers["api"].json()["authenticated"] is True

    assert {"httponly", "samesite=lax", "path=/"} <= set(attributes)
    assert attributes.count("secure") == (1 if scheme == "https" else 0), cookie

    logout = fetch(scheme, port, cafile, "POST", "/api/auth/logout", cookie=sid)
    for removal in logout.header_values("set-cookie"):
        assert ("secure" in removal.lower()) == (scheme == "https"), removal
