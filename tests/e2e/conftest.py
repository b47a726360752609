"""Shared fixtures: the binary under test and a running server with its own data directory."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ([\w:]+): (.*)$")


def tessery_bin():
    path = os.environ.get("TESSERY_BIN")
    if not path:
        pytest.fail("TESSERY_BIN is not set (run through ctest)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A running tessery process whose standard output is collected line by line."""

    def __init__(self, args, env=None, **popen):
        full_env = dict(os.environ)
        full_env.setdefault("NO_COLOR", "1")
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.proc = subprocess.Popen([tessery_bin(), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, **popen)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=30):
        """The first log line that contains text; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no log line with {text!r}; got:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self._reader.join(5)
        return code

    def messages(self):
        """(level, target, message) of every log line so far."""
        with self._cond:
            return [m.groups() for m in map(LOG_LINE.match, self.lines) if m]


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(*args, env=None, data_dir=None, **popen):
        data = data_dir or tmp_path / "data"
        server = Server(["--data-dir", str(data), "--address", "127.0.0.1",
                         "--http-port", str(free_port()), *args], env=env, **popen)
        servers.append(server)
        return server

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def run_tessery(*args, env=None, timeout=30):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([tessery_bin(), *args], capture_output=True, env=full_env,
                          timeout=timeout, text=True)
