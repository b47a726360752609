"""What many authenticated WebSocket sessions leave in the log of the real binary: sockets that
come and go by the thousand are routine, so none of them writes at INFO under the default filter,
and each writes one line below it. The clients are the websockets library; half of them close,
half drop the connection."""
import asyncio
import time

import websockets

from api_client import curl, port_of, session_of, wait_ready
from server_process import LOG_LINE
from test_hid_websocket import UDC, gadget_tree

SOCKETS = 300  # per path
PATHS = ("/api/ws", "/api/ws/hid")
TARGETS = ("tessery::web::ws", "tessery::hid::websocket")


async def one_socket(port, sid, path, i):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}",
                                  extra_headers={"Cookie": f"tessery_session={sid}"})
    if path == "/api/ws":
        await ws.send('{"type":"subscribe","payload":{"topics":["*"]}}')
        await asyncio.wait_for(ws.recv(), 10)  # the device-info snapshot
    else:
        assert await asyncio.wait_for(ws.recv(), 10) == b"\x00"  # the HID back-end is there
    if i % 2:
        ws.transport.abort()  # gone without a close, as a laptop whose lid shuts
    else:
        await ws.close()


async def crowd(port, sid):
    for path in PATHS:
        for start in range(0, SOCKETS, 20):
            await asyncio.gather(*(one_socket(port, sid, path, i) for i in range(start, start + 20)))


def signed_in_server(start_server, root, data_dir, env=None):
    """A server on the gadget tree at `root`, set up with the OTG keyboard, and a session on it."""
    server = start_server(env={"TESSERY_PLATFORM_ROOT": str(root), **(env or {})}, data_dir=data_dir)
    wait_ready(server)
    port = port_of(server)
    setup = curl(port, "POST", "/api/setup/init",
                 body={"username": "admin", "password": "secret", "hid_backend": "otg",
                       "hid_otg_udc": UDC, "msd_enabled": False})
    assert setup.json()["success"] is True, setup.body
    sid = session_of(curl(port, "POST", "/api/auth/login",
                          body={"username": "admin", "password": "secret"}))
    return server, port, sid


def test_routine_sockets_write_nothing_at_info_and_one_line_each_below(start_server, tmp_path):
    root = tmp_path / "platform"
    nodes = gadget_tree(root)
    try:
        # (filter, lines each socket writes): the default one, then the sockets' targets at DEBUG.
        for name, filter_text, each in (("default", None, 0),
                                        ("debug", "info," + ",".join(f"{t}=debug" for t in TARGETS), 1)):
            server, port, sid = signed_in_server(start_server, root, tmp_path / name,
                                                 {"SPDLOG_LEVEL": filter_text})
            time.sleep(1)  # what the set-up starts has logged
            before = len(server.lines)
            asyncio.run(crowd(port, sid))
            if each:
                for text in ("Event WebSocket ended", "WebSocket HID connection"):
                    server.wait_for(text, count=SOCKETS)
            time.sleep(1)  # the last sockets' ends are logged by now
            during = server.lines[before:]
            parsed = [m.groups() for m in map(LOG_LINE.match, during) if m]
            mine = [p for p in parsed if p[1] in TARGETS]
            print(f"{name} filter: {len(during)} lines during {len(PATHS) * SOCKETS} sockets, "
                  f"{len(mine)} of them the sockets' own")
            assert len(parsed) == len(during), during[:20]
            assert len(mine) == each * len(PATHS) * SOCKETS, "\n".join(during[:40])
            assert all(level == "DEBUG" for level, _, _ in mine), mine[:10]
            # Nothing else at INFO or above either: the upgrades themselves are routine.
            assert [p for p in parsed if p[0] != "DEBUG"] == [], during[:40]
            # Still the same login, still served.
            assert curl(port, "GET", "/api/auth/check", cookie=sid).json()["authenticated"] is True
            assert server.stop() == 0, server.log()
    finally:
        for n in nodes:
            n.close()


async def hold_pages(port, sid, pages):
    """The sockets of `pages` open consoles: each an event socket and a HID socket."""
    held = []
    for _ in range(pages):
        for path in PATHS:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}",
                                          extra_headers={"Cookie": f"tessery_session={sid}"})
            if path == "/api/ws":
                await ws.send('{"type":"subscribe","payload":{"topics":["*"]}}')
            await asyncio.wait_for(ws.recv(), 10)
            held.append(ws)
    return held


def test_an_ordinary_shutdown_with_pages_open_writes_no_warning(start_server, tmp_path):
    root = tmp_path / "platform"
    nodes = gadget_tree(root)
    try:
        server, port, sid = signed_in_server(start_server, root, tmp_path / "data")
        loop = asyncio.new_event_loop()
        held = loop.run_until_complete(hold_pages(port, sid, 4))
        before = len(server.lines)
        assert server.stop() == 0, server.log()
        parsed = [m.groups() for m in map(LOG_LINE.match, server.lines[before:]) if m]
        # The server closes the pages' sockets itself: routine, not a fault of theirs.
        assert not [p for p in parsed if p[1] in TARGETS and p[0] in ("ERROR", " WARN")], parsed
        assert not [p for p in parsed if "Operation canceled" in p[2]], parsed
        for ws in held:
            ws.transport.abort()
        loop.close()
    finally:
        for n in nodes:
            n.close()
