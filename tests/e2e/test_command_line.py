"""The command line, the log output and the stop on signals, on the real binary."""
import os
import signal
import time

import pytest

from conftest import LOG_LINE, run_tessery


def test_version_and_help_exit_zero():
    for flag in ("-V", "--version"):
        r = run_tessery(flag)
        assert (r.returncode, r.stdout, r.stderr) == (0, "tessery 0.2.2\n", "")
    r = run_tessery("--help")
    assert r.returncode == 0 and r.stderr == ""
    for text in ("A  open and lightweight IP-KVM solution", "--http-port", "--log-level",
                 "Log level (error, warn, info, verbose, debug, trace)", "user"):
        assert text in r.stdout


@pytest.mark.parametrize("args", [
    ["--bogus"], ["--log-level", "INFO"], ["--http-port", "65536"], ["--http-port=-1"], ["user"],
    ["user", "set-password", "again"],
])
def test_bad_arguments_exit_two_with_usage_and_no_log(args):
    r = run_tessery(*args)
    assert r.returncode == 2
    assert "Usage" in r.stderr
    assert r.stdout == ""


def test_start_up_lines_then_ordered_stop_on_sigint(start_server):
    server = start_server()
    server.wait_for("Event bus initialized")
    assert server.stop(signal.SIGINT) == 0
    messages = [m for _, _, m in server.messages()]
    first = [m for m in messages if m.startswith(("Starting Tessery", "Platform mode", "Data directory"))]
    assert first[0] == "Starting Tessery v0.2.2"
    assert first[1] == "Platform mode: Linux (Linux)"
    assert first[2].startswith("Data directory: ")
    assert messages[-1] == "Server shutdown complete"
    assert server.proc.stderr.read() == b""


def test_sigterm_also_runs_the_ordered_stop(start_server):
    server = start_server()
    server.wait_for("Event bus initialized")
    assert server.stop(signal.SIGTERM) == 0
    assert server.messages()[-1][2] == "Server shutdown complete"


def test_every_line_has_the_log_format(start_server):
    server = start_server("-vvv")
    server.wait_for("Event bus initialized")
    server.stop()
    assert server.lines
    for line in server.lines:
        assert LOG_LINE.match(line), line


@pytest.mark.parametrize("args,env,debug_shown,info_shown", [
    ([], {}, False, True),
    (["-v"], {}, True, True),
    (["--log-level", "error", "-v"], {}, True, True),
    (["-vvv"], {}, True, True),
    (["--log-level", "warn"], {}, False, False),
    (["-vvv"], {"SPDLOG_LEVEL": "tessery=warn"}, False, False),
    (["--log-level", "warn"], {"SPDLOG_LEVEL": "tessery=nonsense"}, False, False),
])
def test_level_selection(start_server, args, env, debug_shown, info_shown):
    server = start_server(*args, env=env)
    if info_shown:
        server.wait_for("Event bus initialized")
    else:
        time.sleep(1)  # nothing to wait for: the server logs nothing at these levels
    server.stop()
    levels = {level.strip() for level, _, _ in server.messages()}
    assert ("DEBUG" in levels) == debug_shown
    assert ("INFO" in levels) == info_shown


@pytest.mark.parametrize("value,colored", [(None, True), ("", True), ("1", False)])
def test_no_color(start_server, value, colored):
    server = start_server(env={"NO_COLOR": value})
    server.wait_for("Event bus initialized")
    server.stop()
    assert any("\x1b[" in line for line in server.lines) == colored


def test_runs_with_standard_input_closed(start_server):
    server = start_server(preexec_fn=lambda: os.close(0))
    server.wait_for("Event bus initialized")
    assert server.stop() == 0
