"""A server process under test whose standard output is collected line by line."""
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

    def __init__(self, args, env=None, binary=None, **popen):
        full_env = dict(os.environ)
        full_env.setdefault("NO_COLOR", "1")
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.proc = subprocess.Popen([binary or tessery_bin(), *args], stdout=subprocess.PIPE,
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

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def messages(self):
        """(level, target, message) of every log line so far."""
        with self._cond:
            return [m.groups() for m in map(LOG_LINE.match, self.lines) if m]
