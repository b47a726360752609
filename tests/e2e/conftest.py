"""Shared fixtures: the binary under test and a running server with its own data directory."""
import os
import signal
import subprocess
import time

import pytest

from server_process import (LOG_LINE, Server, child_pids, free_port,  # noqa: F401  (shared)
                            process_gone, tessery_bin)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def start_server(tmp_path, request):
    servers = []

    def start(*args, env=None, data_dir=None, **popen):
        data = data_dir or tmp_path / "data"
        server = Server(["--data-dir", str(data), "--address", "127.0.0.1",
                         "--http-port", str(free_port()), *args], env=env, **popen)
        servers.append(server)
        return server

    yield start
    failed = getattr(request.node, "report_call", None)
    left_behind = []
    for s in servers:
        if failed is not None and failed.failed:
            # A failure that timed out against the server is explained by its log, not the test's.
            print(f"--- server log (exit {s.proc.poll()}), last 200 lines ---")
            print("\n".join(s.lines[-200:]))
        if s.proc.poll() is None:
            # Killed without its ordered stop: what it started must end with it.
            children = child_pids(s.proc.pid)
            s.proc.kill()
            s.proc.wait()
            deadline = time.monotonic() + 10
            while (left := [pid for pid in children if not process_gone(pid)]) and \
                    time.monotonic() < deadline:
                time.sleep(0.1)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            left_behind += left
    assert not left_behind, f"processes left behind by a killed server: {left_behind}"


def run_tessery(*args, env=None, timeout=30):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([tessery_bin(), *args], capture_output=True, env=full_env,
                          timeout=timeout, text=True)
