#!/usr/bin/python3
"""Audio latency of the real binary: from the period read that completes a 20 ms frame to the
arrival of its packet at a WebSocket client on /api/ws/audio.

The ALSA stand-in (the paced test PCM) writes the CLOCK_MONOTONIC time of every read and the
frames read so far; packet n of a stream is complete with the read that reaches (n + 1) x 960
frames. The client stamps each message with the same clock as it arrives. Both run on this
machine, so the figure includes the loopback hop and the client's own wake-up.

Usage: audio_latency_bench.py <tessery binary> <libtessery_fake_pcm.so> [seconds]
"""
import asyncio
import http.client
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import websockets

from server_wait import wait_http


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply, data


async def listen(port, cookie, seconds):
    arrivals = {}
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/ws/audio",
                                  extra_headers={"Cookie": cookie}) as ws:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = await asyncio.wait_for(ws.recv(), 5)
            now = time.monotonic_ns()
            if isinstance(m, bytes):
                seq = struct.unpack_from("<I", m, 7)[0]
                arrivals[seq] = now
    return arrivals


def read_times(trace):
    """For each packet number, the time of the read that completed it (the last stream only)."""
    reads = []
    for line in open(trace):
        t, frames = map(int, line.split())
        if reads and frames < reads[-1][1]:
            reads = []  # a new prepare: a new stream
        reads.append((t, frames))
    done, i = {}, 0
    n = 0
    while True:
        target = (n + 1) * 960
        while i < len(reads) and reads[i][1] < target:
            i += 1
        if i == len(reads):
            return done
        done[n] = reads[i][0]
        n += 1


def main():
    binary, lib = sys.argv[1], os.path.abspath(sys.argv[2])  # ALSA loads a relative name from its own path
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "trace")
        os.makedirs(os.path.join(work, "proc/asound/card1/pcm0c"))
        with open(os.path.join(work, "proc/asound/cards"), "w") as f:
            f.write(" 1 [HDMI           ]: USB-Audio - HDMI Capture\n"
                    "                      USB HDMI Capture at usb-1-2\n")
        conf = os.path.join(work, "asound.conf")
        with open(conf, "w") as f:
            f.write(f'pcm_type.tessery_fake {{ lib "{lib}" }}\n'
                    'pcm.hw { @args [ CARD DEV SUBDEV ] @args.CARD { type string } '
                    '@args.DEV { type integer default 0 } @args.SUBDEV { type integer default -1 } '
                    'type empty slave.pcm { @func concat strings [ "fake_hw_" $CARD "_" $DEV ] } }\n'
                    f'pcm.fake_hw_1_0 {{ type tessery_fake trace "{trace}" }}\n')
        port = free_port()
        env = dict(os.environ, ALSA_CONFIG_PATH=conf, TESSERY_PLATFORM_ROOT=work)
        server = subprocess.Popen([binary, "--data-dir", os.path.join(work, "data"), "--address",
                                   "127.0.0.1", "--http-port", str(port)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_http(f"http://127.0.0.1:{port}/api/health", server)
            request(port, "POST", "/api/setup/init", {"username": "admin", "password": "bench-password"})
            login, _ = request(port, "POST", "/api/auth/login",
                               {"username": "admin", "password": "bench-password"})
            cookie = login.getheader("Set-Cookie").split(";")[0]
            _, body = request(port, "PATCH", "/api/config/audio",
                              {"enabled": True, "device": "hw:1,0"}, cookie)
            if b'"enabled":true' not in body:
                raise SystemExit(f"audio did not start: {body!r}")
            arrivals = asyncio.run(listen(port, cookie, seconds))
        finally:
            server.terminate()
            server.wait(30)
        completed = read_times(trace)
    lat = sorted((arrivals[n] - completed[n]) / 1e6 for n in arrivals if n in completed)
    if not lat:
        raise SystemExit("no packet could be matched with its read")
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    print(f"period read -> WebSocket client, {len(lat)} packets: median {statistics.median(lat):.2f} ms, "
          f"p90 {pick(0.9):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")


if __name__ == "__main__":
    main()
