"""A server process under test whose standard output is collected line by line."""
import os
import re
import select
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


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def child_pids(pid):
    """The processes whose parent is `pid`."""
    children = []
    for name in os.listdir("/proc"):
        if name.isdigit() and (fields := _stat_fields(name)) and fields[1] == str(pid):
            children.append(int(name))
    return children


def process_group(pid):
    """The process group of `pid`; None once it is gone."""
    fields = _stat_fields(pid)
    return int(fields[2]) if fields else None


def group_members(pgid):
    """The live (not zombie) processes of process group `pgid`."""
    members = []
    for name in os.listdir("/proc"):
        if name.isdigit() and (fields := _stat_fields(name)) and fields[2] == str(pgid) \
                and fields[0] != "Z":
            members.append(int(name))
    return members


def process_gone(pid):
    """Ended: no longer there, or a zombie that nobody has collected yet."""
    fields = _stat_fields(pid)
    return fields is None or fields[0] == "Z"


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
        self._command = [binary or tessery_bin(), *args]
        self._env = full_env
        self._popen = popen
        self._cond = threading.Condition()
        self._spawn(self._command)

    def _spawn(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self._env, **self._popen)
        self.lines = []
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self._reader.start()

    def owns_port(self, port, timeout=5):
        """Whether this process serves `port`, not another one that bound it first: free_port()
        cannot reserve the port, and a test running beside this one may take it meanwhile."""
        mine = re.compile(rf"Starting HTTPS? server on 127\.0\.0\.1:{port}$")
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if any(mine.search(line) for line in self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or any("Failed to bind" in line for line in self.lines) or (
                        self.proc.poll() is not None and not self._reader.is_alive()):
                    return False
                self._cond.wait(min(left, 0.2))

    def lost_port(self):
        """Whether this process ended because another one had bound its port."""
        with self._cond:
            lost = any("Failed to bind" in line for line in self.lines)
        return lost and self.proc.poll() is not None

    def wait_output(self, timeout=5):
        """Waits until the reader has taken all the output of an ended process."""
        self._reader.join(timeout)

    def respawn_on_new_port(self):
        """Starts the same command again on a fresh port (after `lost_port`)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)
        command = list(self.proc.args)
        command[command.index("--http-port") + 1] = str(free_port())
        self._spawn(command)

    def _read(self, proc):
        for raw in proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=30, count=1):
        """The count-th log line that contains text (a string, or a compiled pattern it searches
        for); fails after timeout seconds. A line the server wrote before answering a request
        may reach the reader after the answer reaches the test, so checks of the log wait."""
        found = text.search if isinstance(text, re.Pattern) else (lambda line: text in line)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                matching = [line for line in self.lines if found(line)]
                if len(matching) >= count:
                    return matching[count - 1]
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
        if code != 0:
            self._take_stderr()
        return code

    def _take_stderr(self):
        """Adds what the ended process wrote to stderr (a sanitizer's report) to its log, so that
        a failed exit shows why."""
        if self.proc.stderr is None or self.proc.stderr.closed:
            return
        ready, _, _ = select.select([self.proc.stderr], [], [], 2)
        if not ready:
            return
        text = os.read(self.proc.stderr.fileno(), 1 << 20).decode("utf-8", "replace")
        with self._cond:
            self.lines.extend(f"stderr: {line}" for line in text.splitlines())

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def messages(self):
        """(level, target, message) of every log line so far."""
        with self._cond:
            return [m.groups() for m in map(LOG_LINE.match, self.lines) if m]
