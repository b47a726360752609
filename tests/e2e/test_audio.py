"""Audio end to end: the real binary captures a 1 kHz sine from the ALSA stand-in, and a
python3-websockets client reads /api/ws/audio; opus-tools and ffmpeg check what arrived."""
import asyncio
import base64
import json
import os
import re
import socket
import struct
import subprocess
import shutil
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, subscribe, wait_ready

OGG_CRC = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
    OGG_CRC.append(r & 0xFFFFFFFF)


def ogg_page(payload, serial, seq, granule, flags):
    segs, n = [], len(payload)
    while n >= 255:
        segs.append(255)
        n -= 255
    segs.append(n)
    header = struct.pack("<4sBBqIII", b"OggS", 0, flags, granule, serial, seq, 0) + bytes([len(segs)]) + bytes(segs)
    crc = 0
    for b in header + payload:
        crc = ((crc << 8) ^ OGG_CRC[((crc >> 24) ^ b) & 0xFF]) & 0xFFFFFFFF
    return header[:22] + struct.pack("<I", crc) + header[26:] + payload


def write_ogg_opus(path, packets):
    pages = [ogg_page(b"OpusHead" + struct.pack("<BBHIhB", 1, 2, 312, 48000, 0, 0), 7, 0, 0, 2),
             ogg_page(b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0), 7, 1, 0, 0)]
    for i, p in enumerate(packets):
        last = i == len(packets) - 1
        pages.append(ogg_page(p, 7, i + 2, (i + 1) * 960, 4 if last else 0))
    path.write_bytes(b"".join(pages))


def alsa_world(root, lib):
    control = root / "control"
    control.mkdir(parents=True)
    (root / "asound.conf").write_text(f"""pcm_type.tessery_fake {{ lib "{lib}" }}
pcm.hw {{
  @args [ CARD DEV SUBDEV ]
  @args.CARD {{ type string }}
  @args.DEV {{ type integer default 0 }}
  @args.SUBDEV {{ type integer default -1 }}
  type empty
  slave.pcm {{ @func concat strings [ "fake_hw_" $CARD "_" $DEV ] }}
}}
pcm.fake_hw_1_0 {{ type tessery_fake frequency 1000 amplitude 0.5 control "{control}" }}
""")
    card = root / "proc/asound/card1/pcm0c"
    card.mkdir(parents=True)
    (root / "proc/asound/cards").write_text(
        " 1 [HDMI           ]: USB-Audio - HDMI Capture\n                      USB HDMI Capture at usb-1-2\n")
    return control


async def receive(port, sid, count):
    uri = f"ws://127.0.0.1:{port}/api/ws/audio"
    async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
        messages = []
        while len(messages) < count:
            messages.append(await asyncio.wait_for(ws.recv(), 10))
        return messages


async def rejected(port, sid):
    uri = f"ws://127.0.0.1:{port}/api/ws/audio"
    async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
        first = await asyncio.wait_for(ws.recv(), 10)
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as closed:
            return first, closed.rcvd
        return first, "still open"


def stalled_listener(port, sid):
    """A client that completes the handshake and then reads nothing, with a tiny receive window."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/ws/audio HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Cookie: tessery_session={sid}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def unsent_bytes(server_port, client_port):
    """The send queue of the server's end of one loopback connection, from /proc/net/tcp."""
    for line in open("/proc/net/tcp").readlines()[1:]:
        fields = line.split()
        local, remote = fields[1].split(":"), fields[2].split(":")
        if int(local[1], 16) == server_port and int(remote[1], 16) == client_port:
            return int(fields[4].split(":")[0], 16)
    raise AssertionError("no such connection")


def unpack(messages):
    packets = []
    for m in messages:
        assert isinstance(m, bytes)
        kind, stamp, duration, seq, length = struct.unpack("<BIHII", m[:15])
        assert (kind, duration, length) == (2, 20, len(m) - 15)
        packets.append((seq, stamp, m[15:]))
    return packets


async def loss_and_recovery(port, sid, control):
    """Unplugs the device and plugs it back once the loss is announced on the event socket."""
    uri = f"ws://127.0.0.1:{port}/api/ws"
    async with websockets.connect(uri, extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
        await subscribe(ws, ["stream.device_lost", "stream.reconnecting", "stream.recovered"])

        async def next_event(name):
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if message.get("event") == name:
                    return message["data"]

        (control / "unplug").write_text("")
        lost = await next_event("stream.device_lost")
        attempt = await next_event("stream.reconnecting")
        reconnecting = curl(port, "GET", "/api/audio/status", cookie=sid).json()
        assert (reconnecting["state"], reconnecting["streaming"]) == ("audio_reconnecting", False)
        (control / "unplug").unlink()
        back = await next_event("stream.recovered")
        return lost, attempt, back


def wait_status(port, sid, streaming, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        status = curl(port, "GET", "/api/audio/status", cookie=sid).json()
        if status["streaming"] == streaming or time.monotonic() > deadline:
            return status
        time.sleep(0.1)


def test_audio_stream_reaches_a_websocket_client(start_server, tmp_path):
    control = alsa_world(tmp_path / "alsa", os.environ["FAKE_PCM_LIB"])
    server = start_server(env={"ALSA_CONFIG_PATH": str(tmp_path / "alsa/asound.conf"),
                               "TESSERY_PLATFORM_ROOT": str(tmp_path / "alsa")})
    wait_ready(server)
    port = port_of(server)
    assert curl(port, "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret"}).json()["success"] is True
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))

    first, close = asyncio.run(rejected(port, sid))
    assert first == '{"error": "Audio not streaming"}' and close is None

    devices = curl(port, "GET", "/api/audio/devices", cookie=sid).json()
    assert [(d["name"], d["is_hdmi"], d["usb_bus"]) for d in devices] == [("hw:1,0", True, None)]

    evil = tmp_path / "written-by-alsa"
    refused = curl(port, "PATCH", "/api/config/audio", cookie=sid,
                   body={"enabled": True, "device": f"file:'{evil}',raw"}).json()
    assert refused["success"] is False and "Invalid audio device" in refused["message"], refused
    assert not evil.exists()

    applied = curl(port, "PATCH", "/api/config/audio", cookie=sid,
                   body={"enabled": True, "device": "hw:1,0", "quality": "voice"})
    assert applied.json() == {"enabled": True, "device": "hw:1,0", "quality": "voice"}, applied.body
    assert wait_status(port, sid, True)["streaming"] is True

    packets = unpack(asyncio.run(receive(port, sid, 150)))
    seqs = [p[0] for p in packets]
    assert seqs == list(range(seqs[0], seqs[0] + 150))
    assert packets[0][1] < 1000
    ogg = tmp_path / "tone.opus"
    write_ogg_opus(ogg, [p[2] for p in packets])
    subprocess.run(["opusinfo", str(ogg)], check=True, capture_output=True)
    wav = tmp_path / "tone.wav"
    subprocess.run(["opusdec", "--quiet", str(ogg), str(wav)], check=True, capture_output=True)
    stats = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", str(wav), "-af", "astats",
                            "-f", "null", "-"], capture_output=True, text=True).stderr
    assert "48000 Hz" in stats
    rms = float(re.search(r"Overall\s.*?RMS level dB: (-?[\d.]+)", stats, re.S).group(1))
    assert abs(rms - (-9.03)) < 1.5, stats  # a 0.5 full-scale sine
    zcr = float(re.search(r"Zero crossings rate: ([\d.]+)", stats).group(1))
    assert abs(zcr - 2000 / 48000) < 0.005, stats  # 1 kHz

    voice = sum(len(p[2]) for p in packets[-50:])
    assert curl(port, "POST", "/api/audio/quality", cookie=sid,
                body={"quality": "high"}).json()["success"] is True
    high = unpack(asyncio.run(receive(port, sid, 80)))[30:]
    assert sum(len(p[2]) for p in high) > 2 * voice

    # A listener that stops reading loses packets alone; the other one hears every packet.
    stalled = stalled_listener(port, sid)
    try:
        live = unpack(asyncio.run(receive(port, sid, 250)))
        seqs = [p[0] for p in live]
        assert seqs == list(range(seqs[0], seqs[0] + 250))
        # The server holds data for it that it does not take: it is stalled, not merely slow.
        assert unsent_bytes(port, stalled.getsockname()[1]) > 10000
        deadline = time.monotonic() + 10
        while curl(port, "GET", "/api/audio/status", cookie=sid).json()["subscriber_count"] != 1:
            assert time.monotonic() < deadline, "the stalled listener is no longer subscribed"
            time.sleep(0.1)
    finally:
        stalled.close()

    # The device goes away: the loss is announced, then audio comes back on its own.
    lost, attempt, back = asyncio.run(loss_and_recovery(port, sid, control))
    assert lost["kind"] == "audio" and lost["device"] == "hw:1,0", lost
    assert "Audio device lost while reading hw:1,0" in lost["reason"], lost
    assert attempt == {"device": "hw:1,0", "attempt": 1}
    assert back == {"device": "hw:1,0"}
    status = curl(port, "GET", "/api/audio/status", cookie=sid).json()
    assert (status["streaming"], status["state"]) == (True, "streaming")
    (control / "xrun").write_text("")
    assert len(unpack(asyncio.run(receive(port, sid, 20)))) == 20
    server.wait_for("Audio buffer overrun")
    assert wait_status(port, sid, True)["streaming"] is True  # recovered in place

    # A device that delivers nothing does not hold up the stop.
    (control / "stall").write_text("")
    time.sleep(0.5)
    assert server.stop() == 0
    assert "Server shutdown complete" in server.log()


def test_console_plays_the_stream(start_server, tmp_path):
    """The web UI in Chromium: the audio settings start capture, the console decodes and plays it."""
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    alsa_world(tmp_path / "alsa", os.environ["FAKE_PCM_LIB"])
    # The audio socket's line is below INFO: shown here, to see the console's socket.
    server = start_server(env={"SPDLOG_LEVEL": "info,tessery::web::handlers::audio=debug",
                               "ALSA_CONFIG_PATH": str(tmp_path / "alsa/asound.conf"),
                               "TESSERY_PLATFORM_ROOT": str(tmp_path / "alsa"),
                               "ONDREL_FRONTEND_DIR": None})
    wait_ready(server)
    port = port_of(server)
    assert curl(port, "POST", "/api/setup/init",
                body={"username": "admin", "password": "secret"}).json()["success"] is True
    base, work = f"http://127.0.0.1:{port}", tmp_path / "ui"
    work.mkdir()
    Driver("login", base, work).finish()
    audio = Driver("audio", base, work).finish()
    assert any(d.startswith("hw:1,0: HDMI Capture - Device 0") for d in audio.value("devices")), audio.reports
    assert audio.value("sound") == "Sound: on"
    assert not [r for r in audio.reports if "pageerror" in r], audio.reports
    server.wait_for("Audio WebSocket client connected")
