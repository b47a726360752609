#!/usr/bin/python3
"""Redfish requests of the real binary against its own /api/health, in the same run.

GET /redfish/v1/Chassis/1 with an X-Auth-Token (the Redfish guard, the session look-up, the
power-LED read through the ATX slot and the resource's JSON) against GET /api/health of the same
server (the plain HTTP path). For each: requests per second and server CPU time per request with
16 connections, as wrk measures them, over a few alternating rounds; the figure of interest is the
ratio. HTTP Basic (a password hash per request, one at a time per client address) is measured
once for comparison.

Usage: redfish_bench.py <tessery binary> [rounds] [seconds per measurement]
"""
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from server_wait import wait_http
from web_bench import free_port, pinned, request, stop, wrk


def start(binary, data, port):
    proc = subprocess.Popen(pinned([binary, "--data-dir", str(data), "--address", "127.0.0.1",
                                    "--http-port", str(port)]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"http://127.0.0.1:{port}/api/health", proc)
    return proc


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "data"
        port = free_port()
        proc = start(binary, data, port)
        creds = {"username": "admin", "password": "benchpass"}
        request(port, "POST", "/api/setup/init", creds)
        reply, _ = request(port, "POST", "/api/auth/login", creds)
        cookie = reply.getheader("Set-Cookie").split(";")[0]
        request(port, "PATCH", "/api/config/auth", {"single_user_allow_multiple_sessions": True}, cookie)
        request(port, "PATCH", "/api/config/redfish", {"enabled": True}, cookie)
        stop(proc)
        proc = start(binary, data, port)
        try:
            reply, body = request(port, "POST", "/redfish/v1/SessionService/Sessions",
                                  {"UserName": "admin", "Password": "benchpass"})
            token = reply.getheader("X-Auth-Token")
            assert reply.status == 201 and token, body
            base = f"http://127.0.0.1:{port}"
            wrk(proc.pid, f"{base}/api/health", 16, 1)  # warm-up
            health, chassis = [], []
            for _ in range(rounds):
                health.append(wrk(proc.pid, f"{base}/api/health", 16, seconds))
                chassis.append(wrk(proc.pid, f"{base}/redfish/v1/Chassis/1", 16, seconds,
                                   headers=[f"X-Auth-Token: {token}"]))
            basic = wrk(proc.pid, f"{base}/redfish/v1/Chassis/1", 4, seconds,
                        headers=["Authorization: Basic YWRtaW46YmVuY2hwYXNz"])
        finally:
            stop(proc)
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    h_rate, h_cpu = med(health, 0), med(health, 1)
    c_rate, c_cpu = med(chassis, 0), med(chassis, 1)
    print(f"GET /api/health                       {h_rate:10.0f} req/s  {h_cpu:7.1f} us CPU/req")
    print(f"GET /redfish/v1/Chassis/1 (token)     {c_rate:10.0f} req/s  {c_cpu:7.1f} us CPU/req")
    print(f"GET /redfish/v1/Chassis/1 (Basic, 4c) {basic[0]:10.1f} req/s  {basic[1]:7.0f} us CPU/req")
    print(f"Chassis/health: {c_rate / h_rate:.2f} of the rate, {c_cpu / h_cpu:.2f}x the CPU per request")


if __name__ == "__main__":
    main()
