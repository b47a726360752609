"""A WebSocket opened with a session is closed by the server when that session ends, and only then."""
import asyncio
import ssl
import time

import pytest
import websockets

from conftest import curl, login


async def open_socket(server, sid):
    kwargs = {}
    if server.base.startswith("https"):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        kwargs["ssl"] = context
    url = server.base.replace("http", "ws", 1) + "/api/ws"
    return await websockets.connect(url, extra_headers={"Cookie": f"tessery_session={sid}"},
                                    **kwargs)


async def close_of(ws, timeout):
    """The server's close frame (code, reason) and the seconds it took; fails when none comes."""
    started = time.monotonic()
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.exceptions.ConnectionClosed as closed:
        assert closed.rcvd is not None, "connection dropped without a close frame"
        return (closed.rcvd.code, closed.rcvd.reason), time.monotonic() - started


async def still_open(ws):
    pong = await ws.ping()
    await asyncio.wait_for(pong, 3)
    return True


def in_thread(coro_fn, *args):
    """Runs blocking curl calls without stalling the event loop that serves the sockets."""
    return asyncio.get_running_loop().run_in_executor(None, coro_fn, *args)


@pytest.mark.parametrize("https", [False, True])
def test_logout_closes_the_sockets_of_that_session_only(web_server, https):
    s = web_server("--multiple-sessions", https=https)
    sid, kept = login(s.base, "-k"), login(s.base, "-k")

    async def main():
        ws, other = await open_socket(s, sid), await open_socket(s, kept)
        assert await still_open(ws)
        reply = await in_thread(lambda: curl(s.base + "/api/auth/logout", "-k", "-X", "POST",
                                             "-b", f"tessery_session={sid}"))
        assert reply.status == 200
        close, took = await close_of(ws, 5)
        assert close == (1008, "Session expired")
        assert took < 2
        # The server began the closing handshake and the client could answer it.
        assert ws.close_rcvd_then_sent is True
        assert await still_open(other)
        await other.close()

    asyncio.run(main())


def test_a_newer_login_closes_the_older_sessions_socket(web_server):
    s = web_server()  # one session at a time
    first = login(s.base)

    async def main():
        ws = await open_socket(s, first)
        second = await in_thread(login, s.base)
        close, _ = await close_of(ws, 5)
        assert close == (1008, "Logged in elsewhere")
        newer = await open_socket(s, second)
        assert await still_open(newer)
        await newer.close()

    asyncio.run(main())


def test_expiry_closes_the_socket_without_any_request(web_server):
    s = web_server("--session-timeout", "1")
    sid = login(s.base)

    async def main():
        ws = await open_socket(s, sid)
        close, took = await close_of(ws, 5)
        assert close == (1008, "Session expired")
        assert took < 3

    asyncio.run(main())
