#!/usr/bin/python3
"""A stand-in for ttyd (not packaged for Debian 12) speaking what the server relies on: its
command line (-i SOCKET -b BASE -W SHELL), a page under BASE/ and the "tty" WebSocket at BASE/ws
on a unix socket. Terminal messages are binary; input is "0" + bytes, output "0" + bytes; the
first client message is the JSON size announcement. The shell runs on a pty. Like ttyd it pings
each client (once, with the request's target as payload); it prints every ping and pong it
receives."""
import asyncio
import http
import os
import pty
import sys

import websockets
from websockets.frames import Opcode

PAGE = b"<!doctype html><html><head><title>ttyd stand-in</title></head><body>terminal</body></html>"


def options(argv):
    opts = {}
    it = iter(argv)
    for arg in it:
        if arg in ("-i", "-b"):
            opts[arg] = next(it)
        elif arg == "-W":
            opts["writable"] = True
        else:
            opts.setdefault("command", []).append(arg)
    return opts["-i"], opts["-b"].rstrip("/"), opts.get("command") or ["/bin/sh"]


class Protocol(websockets.WebSocketServerProtocol):
    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in (Opcode.PING, Opcode.PONG):
            print(f"{frame.opcode.name.lower()} {frame.data.decode(errors='replace')}", flush=True)
        return frame


def main():
    socket_path, base, command = options(sys.argv[1:])

    async def page(path, headers):
        if "upgrade" in headers.get("Connection", "").lower():
            return None
        if path.split("?")[0] == base + "/hosts":
            # What the proxy forwarded, and a cookie of the name the server's session uses.
            cookies = [("Set-Cookie", "tessery_session=from-ttyd; Path=/"),
                       ("Set-Cookie", "ttyd_pref=1")]
            return http.HTTPStatus.OK, cookies, ",".join(headers.get_all("Host")).encode()
        if path.split("?")[0] in (base + "/", base + "/index.html"):
            return http.HTTPStatus.OK, [("Content-Type", "text/html")], PAGE
        return http.HTTPStatus.NOT_FOUND, [], b"not found"

    async def terminal(ws, path):
        if path.split("?")[0] != base + "/ws":
            await ws.close()
            return
        await ws.recv()  # the size announcement
        await ws.ping(path.encode())
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp(command[0], command)
        loop = asyncio.get_running_loop()
        out = asyncio.Queue()
        loop.add_reader(fd, lambda: out.put_nowait(_read(fd)))

        async def pump():
            while (data := await out.get()):
                await ws.send(b"0" + data)
            await ws.close()

        task = asyncio.create_task(pump())
        try:
            async for message in ws:
                data = message.encode() if isinstance(message, str) else message
                if data[:1] == b"0":
                    os.write(fd, data[1:])
        finally:
            loop.remove_reader(fd)
            task.cancel()
            os.close(fd)
            os.kill(pid, 9)
            os.waitpid(pid, 0)

    async def serve():
        async with websockets.unix_serve(terminal, socket_path, subprotocols=["tty"],
                                         process_request=page, create_protocol=Protocol):
            print(f"Listening on {socket_path}", flush=True)
            await asyncio.Future()

    asyncio.run(serve())


def _read(fd):
    try:
        return os.read(fd, 4096)
    except OSError:
        return b""


if __name__ == "__main__":
    main()
