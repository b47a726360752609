"""`user set-password` through a pipe and through a terminal; the stored hash is checked with
argon2-cffi, independently of our own code."""
import os
import pty
import re
import select
import sqlite3
import subprocess
import time

import argon2
import pytest

from conftest import run_tessery, tessery_bin

DONE = "Password updated for user 'admin' (revoked 0 sessions).\n"


@pytest.fixture
def data(tmp_path):
    """A data directory whose database holds the one user "admin" with password "oldpass"."""
    d = tmp_path / "data"
    r = run_tessery("--data-dir", str(d), "user", "set-password")
    assert (r.returncode, r.stderr) == (
        1, "Error: No local user exists yet; complete setup in the web UI first.\n")
    assert "New password" not in r.stdout
    with sqlite3.connect(d / "tessery.db") as db:
        db.execute("INSERT INTO users (id, username, password_hash) VALUES (?, ?, ?)",
                   ("0c6f7e4e-3f57-4b8e-9a57-3c2a1d2b4e5f", "admin",
                    argon2.PasswordHasher().hash("oldpass")))
    return d


def stored(d):
    with sqlite3.connect(d / "tessery.db") as db:
        return db.execute("SELECT password_hash, updated_at FROM users").fetchone()


def verifies(phc, password):
    try:
        return argon2.PasswordHasher().verify(phc, password)
    except argon2.exceptions.VerifyMismatchError:
        return False


def set_password(d, stdin):
    return subprocess.run([tessery_bin(), "--data-dir", str(d), "user", "set-password"],
                          input=stdin, capture_output=True, timeout=30,
                          env={**os.environ, "NO_COLOR": "1"})


@pytest.mark.parametrize("stdin,password", [
    (b"newpass1\nnewpass1\n", "newpass1"),
    (b"crlf pw \r\ncrlf pw \r\n", "crlf pw "),
    ("äöüß\näöüß".encode(), "äöüß"),  # four characters, eight bytes; the last line needs no break
])
def test_through_a_pipe(data, stdin, password):
    r = set_password(data, stdin)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "New password: Confirm password: " in out
    assert out.endswith(DONE)
    assert "Password updated for user 'admin' and 0 sessions revoked" in out
    phc, updated_at = stored(data)
    assert phc.startswith("$argon2id$v=19$m=19456,t=2,p=1$")
    assert verifies(phc, password)
    assert not verifies(phc, "oldpass")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z", updated_at), updated_at


@pytest.mark.parametrize("stdin,error,asked_twice", [
    (b"ab\nab\n", "Password must be at least 4 characters", True),
    (b"abcd\nabce\n", "Passwords do not match", True),
    (b"ab\ncd\n", "Passwords do not match", True),
    (b"\nabcd\n", "Password cannot be empty", False),
    (b"", "Password cannot be empty", False),
    (b"abcd\n\r\n", "Password cannot be empty", True),
    (b"\xff\xfepw\n\xff\xfepw\n", "stream did not contain valid UTF-8", False),
])
def test_refusals_leave_the_password_alone(data, stdin, error, asked_twice):
    before = stored(data)
    r = set_password(data, stdin)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: {error}\n")
    assert ("Confirm password: " in r.stdout.decode()) == asked_twice
    assert stored(data) == before


def read_until(fd, text, timeout=20):
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {text!r} in {seen!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            seen += chunk
    return seen


def test_through_a_terminal_without_echo(data):
    master, slave = pty.openpty()
    proc = subprocess.Popen([tessery_bin(), "--data-dir", str(data), "user", "set-password"],
                            stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                            env={**os.environ, "NO_COLOR": "1"}, start_new_session=True)
    os.close(slave)
    try:
        out = read_until(master, "New password: ")
        os.write(master, b"pty secret\n")
        out += read_until(master, "Confirm password: ")
        os.write(master, b"pty secret\n")
        out += read_until(master, "(revoked 0 sessions).")
        assert proc.wait(20) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    text = out.decode()
    assert "pty secret" not in text  # nothing was echoed
    assert "New password: \r\nConfirm password: \r\n" in text
    assert verifies(stored(data)[0], "pty secret")


def test_sigint_at_the_prompt_ends_the_command_and_restores_echo(data):
    import signal
    import termios
    master, slave = pty.openpty()
    proc = subprocess.Popen([tessery_bin(), "--data-dir", str(data), "user", "set-password"],
                            stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                            env={**os.environ, "NO_COLOR": "1"}, start_new_session=True)
    try:
        read_until(master, "New password: ")
        assert not termios.tcgetattr(slave)[3] & termios.ECHO
        before = stored(data)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 1
        assert proc.stderr.read() == b"Error: Interrupted\n"
        assert termios.tcgetattr(slave)[3] & termios.ECHO
        assert stored(data) == before
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(slave)
        os.close(master)
