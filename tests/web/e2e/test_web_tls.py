"""HTTPS start-up: generated, stored, configured and broken certificates; binding."""
import os
import socket
import stat
import subprocess

from conftest import curl, free_port


def x509_text(path):
    return subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-text"], capture_output=True,
                          text=True, check=True).stdout


def test_generated_certificate_is_stored_and_reused(web_server, tmp_path):
    data = tmp_path / "data"
    s = web_server(https=True, data_dir=data)
    s.wait_for("Generating new self-signed TLS certificate")
    assert "Starting HTTPS server on 127.0.0.1:" in s.wait_for("Starting HTTPS server")
    crt, key = data / "certs" / "server.crt", data / "certs" / "server.key"
    text = x509_text(crt)
    for expected in ["Version: 3 (0x2)", "ecdsa-with-SHA256", "prime256v1", "DNS:localhost",
                     "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"]:
        assert expected in text, expected
    assert key.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    reply = curl(s.base + "/api/health", "--cacert", str(crt), "--resolve", f"localhost:{s.port}:127.0.0.1")
    assert reply.status == 200
    ok = curl(f"https://localhost:{s.port}/api/health", "--cacert", str(crt),
              "--resolve", f"localhost:{s.port}:127.0.0.1")
    assert ok.body == b'{"status":"ok"}'
    # Only HTTPS runs: plain HTTP on the same port is no HTTP answer.
    plain = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                            f"http://127.0.0.1:{s.port}/api/health"], capture_output=True, text=True)
    assert plain.stdout != "200"
    before = crt.read_bytes()
    s.stop()

    again = web_server(https=True, data_dir=data)
    again.wait_for(f"Using existing TLS certificate from {data / 'certs'}")
    assert crt.read_bytes() == before


def test_configured_and_broken_certificates(web_server, tmp_path):
    gen = tmp_path / "gen"
    first = web_server(https=True, data_dir=gen)
    first.stop()
    crt, key = gen / "certs" / "server.crt", gen / "certs" / "server.key"
    own = web_server("--ssl-cert", str(crt), "--ssl-key", str(key), https=True, data_dir=tmp_path / "other")
    assert curl(f"https://localhost:{own.port}/api/health", "--cacert", str(crt),
                "--resolve", f"localhost:{own.port}:127.0.0.1").status == 200
    assert not (tmp_path / "other" / "certs").exists()  # nothing generated for configured files

    broken = tmp_path / "broken.crt"
    broken.write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    for cert_path, key_path in [(broken, key), (tmp_path / "missing.crt", key), (crt, tmp_path / "missing.key")]:
        bad = web_server("--ssl-cert", str(cert_path), "--ssl-key", str(key_path), https=True, wait=False)
        assert bad.proc.wait(10) == 1
        err = bad.proc.stderr.read().decode()
        assert err.startswith("Error: ") and str(cert_path if cert_path != crt else key_path) in err, err

    # A key that does not belong to the certificate.
    other = tmp_path / "o"
    web_server(https=True, data_dir=other).stop()
    mismatch = web_server("--ssl-cert", str(crt), "--ssl-key", str(other / "certs" / "server.key"),
                          https=True, wait=False)
    assert mismatch.proc.wait(10) == 1
    assert "mismatch" in mismatch.proc.stderr.read().decode()


def test_binding_every_address(web_server):
    both = web_server("--address", "127.0.0.1", "--address", "::1", "--address", "127.0.0.1")
    both.wait_for("Starting HTTP server on [::1]:")
    assert both.log().count("Starting HTTP server") == 2
    assert curl(f"http://[::1]:{both.port}/api/health").status == 200
    assert curl(f"http://127.0.0.1:{both.port}/api/health").status == 200

    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    one = web_server("--address", "127.0.0.1", "--address", "::1", port=port, wait=False)
    one.wait_for("Failed to bind 127.0.0.1:")
    one.wait_for(f"Starting HTTP server on [::1]:{port}")
    none = web_server("--address", "127.0.0.1", port=port, wait=False)
    assert none.proc.wait(10) == 1
    assert f"Error: Failed to bind any addresses on port {port}" in none.proc.stderr.read().decode()
    busy.close()
