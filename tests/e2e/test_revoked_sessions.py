"""Ended sessions take their sockets with them, also when `tessery user set-password` changes the
password while the server runs (another process on the same data directory)."""
import asyncio
import os
import subprocess

import websockets

from api_client import curl, port_of, session_of, wait_ready
from conftest import tessery_bin
from test_hid_websocket import UDC, gadget_tree


def login(port, password):
    return curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": password})


async def connect(port, path, sid):
    return await websockets.connect(f"ws://127.0.0.1:{port}{path}",
                                    extra_headers={"Cookie": f"tessery_session={sid}"})


async def close_of(ws, timeout=5):
    """The server's close frame as (code, reason); fails when the socket stays open."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.exceptions.ConnectionClosed as closed:
        assert closed.rcvd is not None, "connection dropped without a close frame"
        return closed.rcvd.code, closed.rcvd.reason


def blocking(fn, *args):
    """curl and the command line run beside the event loop that serves the sockets."""
    return asyncio.get_running_loop().run_in_executor(None, fn, *args)


def test_logout_closes_the_event_socket_of_that_session(start_server):
    server = start_server()
    wait_ready(server)
    port = port_of(server)
    curl(port, "POST", "/api/setup/init", body={"username": "admin", "password": "secret"})
    sid = session_of(login(port, "secret"))

    async def main():
        ws = await connect(port, "/api/ws", sid)
        await ws.send('{"type":"subscribe","payload":{"topics":["*"]}}')
        out = await blocking(lambda: curl(port, "POST", "/api/auth/logout", cookie=sid))
        assert out.json() == {"success": True, "message": "Logged out"}
        assert await close_of(ws) == (1008, "Session expired")

    asyncio.run(main())
    assert curl(port, "GET", "/api/auth/check", cookie=sid).status == 401
    assert server.stop() == 0


def test_set_password_command_ends_the_running_servers_sessions(start_server, tmp_path):
    root = tmp_path / "platform"
    nodes = gadget_tree(root)
    try:
        server = start_server(env={"TESSERY_PLATFORM_ROOT": str(root)})
        wait_ready(server)
        port = port_of(server)
        curl(port, "POST", "/api/setup/init",
             body={"username": "admin", "password": "secret", "hid_backend": "otg",
                   "hid_otg_udc": UDC, "msd_enabled": False})
        sid = session_of(login(port, "secret"))

        def set_password():
            return subprocess.run([tessery_bin(), "--data-dir", str(tmp_path / "data"), "user",
                                   "set-password"], input=b"newpass1\nnewpass1\n",
                                  capture_output=True, timeout=30,
                                  env={**os.environ, "NO_COLOR": "1"})

        async def main():
            events = await connect(port, "/api/ws", sid)
            hid = await connect(port, "/api/ws/hid", sid)
            assert await asyncio.wait_for(hid.recv(), 5) == b"\x00"
            await hid.send(bytes([0x01, 0x00, 0x04, 0x00]))  # A held down
            assert nodes[0].read(8) == bytes([0, 0, 0x04, 0, 0, 0, 0, 0])

            done = await blocking(set_password)
            assert done.returncode == 0, done.stderr
            # At once, without waiting for anything: the old session is refused ...
            refused = await blocking(lambda: curl(port, "GET", "/api/auth/check", cookie=sid))
            assert (refused.status, refused.json()["message"]) == (401, "Password changed")
            # ... and both of its sockets are closed, saying why.
            assert await close_of(events) == (1008, "Password changed")
            assert await close_of(hid) == (1008, "Password changed")

        asyncio.run(main())
        assert nodes[0].read(8) == bytes(8)  # the held key was released with the socket
        server.wait_for("Ended 1 sessions opened before the password was changed")

        assert login(port, "secret").json()["success"] is False
        fresh = session_of(login(port, "newpass1"))
        assert curl(port, "GET", "/api/auth/check", cookie=fresh).json()["authenticated"] is True

        async def fresh_socket_stays():
            ws = await connect(port, "/api/ws", fresh)
            pong = await ws.ping()
            await asyncio.wait_for(pong, 3)
            await ws.close()

        asyncio.run(fresh_socket_stays())
        assert server.stop() == 0
    finally:
        for n in nodes:
            n.close()
