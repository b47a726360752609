"""Shared fixtures: the binary under test and a running server with its own data directory."""
import os
import subprocess

import pytest

from server_process import LOG_LINE, Server, free_port, tessery_bin  # noqa: F401  (shared)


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
