"""The event WebSocket /api/ws with python3-websockets."""
import asyncio
import json

import websockets
import websockets.client
import websockets.frames

from conftest import curl, login


def ws_url(server):
    return server.base.replace("http", "ws", 1) + "/api/ws"


async def next_json(ws, timeout=5):
    """The next text frame as JSON (ping frames are answered by the library)."""
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def nothing_within(ws, seconds):
    try:
        frame = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected frame {frame!r}")


def publish(server, sid, kind, count=1):
    reply = curl(server.base + f"/api/test/publish?kind={kind}&count={count}", "-X", "POST",
                 "-b", f"tessery_session={sid}")
    assert reply.status == 200


def test_requires_a_session_and_an_upgrade(web_server):
    s = web_server()

    async def main():
        try:
            async with websockets.connect(ws_url(s)):
                raise AssertionError("connected without a session")
        except websockets.exceptions.InvalidStatusCode as e:
            assert e.status_code == 401

    asyncio.run(main())
    sid = login(s.base)
    # Not an upgrade: the router passes it, the upgrade step refuses it.
    assert curl(s.base + "/api/ws", "-b", f"tessery_session={sid}").status == 400
    assert curl(s.base + "/api/ws", "-X", "POST", "-b", f"tessery_session={sid}").status == 405


def test_subscribe_patterns_unsubscribe_and_ping(web_server):
    s = web_server()
    sid = login(s.base)

    async def main():
        headers = {"Cookie": f"tessery_session={sid}"}
        async with websockets.connect(ws_url(s), extra_headers=headers) as ws:
            pong = await ws.ping()  # the server answers pings itself
            await asyncio.wait_for(pong, 5)

            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["stream.recovered"]}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "recovered")
            publish(s, sid, "ice")  # not subscribed
            event = await next_json(ws)
            assert event == {"event": "stream.recovered", "data": {"device": "/dev/video0"}}
            assert await nothing_within(ws, 0.3)

            # A pattern and its members give one forwarder: each event arrives once.
            await ws.send(json.dumps({"payload": {"topics": ["stream.*", "stream.recovered", "stream.*"]},
                                      "type": "subscribe"}))
            await asyncio.sleep(0.2)
            publish(s, sid, "reconnecting")
            publish(s, sid, "recovered")
            assert (await next_json(ws))["event"] == "stream.reconnecting"
            assert (await next_json(ws))["event"] == "stream.recovered"
            assert await nothing_within(ws, 0.3)

            # Unsubscribing the exact name leaves the pattern in place.
            await ws.send(json.dumps({"type": "unsubscribe", "payload": {"topics": ["stream.recovered"]}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "recovered")
            assert (await next_json(ws))["event"] == "stream.recovered"

            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["webrtc.*", "nope.topic"]}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "ice")
            assert await next_json(ws) == {"event": "webrtc.ice_complete", "data": {"session_id": "s0"}}

            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["msd.upload_progress", "*"]}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "ice")
            publish(s, sid, "recovered")
            assert (await next_json(ws))["event"] == "webrtc.ice_complete"
            assert (await next_json(ws))["event"] == "stream.recovered"

            # Malformed messages are ignored and change nothing; ping changes nothing either.
            for bad in ["not json", '{"type":"subscribe"}', '{"type":"subscribe","payload":{}}',
                        '{"type":"dance","payload":{"topics":[]}}']:
                await ws.send(bad)
            await ws.send(json.dumps({"type": "ping"}))
            await asyncio.sleep(0.2)
            publish(s, sid, "recovered")
            assert (await next_json(ws))["event"] == "stream.recovered"
            # One warning a second for bad messages, so a client cannot flood the log.
            await asyncio.sleep(1.1)
            await ws.send('{"type":"dance","payload":{"topics":[]}}')

            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": []}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "recovered")
            assert await nothing_within(ws, 0.3)

    asyncio.run(main())
    for text in ["Failed to handle client message: ", "Client subscribed to unknown topic: nope.topic",
                 "unknown variant `dance`"]:
        s.wait_for(text)
    assert not any("missing field" in line for line in s.lines)


def test_server_pings_at_once(web_server):
    s = web_server()
    sid = login(s.base)

    async def main():
        got = asyncio.get_running_loop().create_future()

        class Probe(websockets.client.WebSocketClientProtocol):
            async def read_frame(self, max_size):
                frame = await super().read_frame(max_size)
                if frame.opcode == websockets.frames.Opcode.PING and not got.done():
                    got.set_result(frame.data)
                return frame

        async with websockets.connect(ws_url(s), extra_headers={"Cookie": f"tessery_session={sid}"},
                                      create_protocol=Probe):
            assert await asyncio.wait_for(got, 5) == b""

    asyncio.run(main())


def test_lag_notice_for_a_client_that_falls_behind(web_server):
    # One io thread: the burst below runs to its end before any forwarder reads the bus.
    s = web_server("--threads", "1", "--queue-capacity", "16")
    sid = login(s.base)

    async def main():
        async with websockets.connect(ws_url(s), extra_headers={"Cookie": f"tessery_session={sid}"}) as ws:
            await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": ["stream.recovered"]}}))
            await asyncio.sleep(0.2)
            publish(s, sid, "recovered", count=1000)
            events, notices = 0, []
            while True:
                try:
                    message = await next_json(ws, timeout=1)
                except asyncio.TimeoutError:
                    break
                if message["event"] == "error":
                    notices.append(message["data"]["message"])
                else:
                    events += 1
            assert notices, "no lag notice"
            missed = sum(int(n.split()[2]) for n in notices)
            assert all(n.startswith("Lagged by ") and n.endswith(" events") for n in notices)
            assert events + missed == 1000
            assert events <= 256 + 16 + 1  # bounded: the bus ring plus the client's queue

    asyncio.run(main())
    s.wait_for("WebSocket client lagged by ")


def test_sockets_that_close_leave_no_wait_on_the_bus(web_server):
    # Each socket waits on its topics, which carry no event here; rounds of sockets open, are
    # seen waiting, and close: the bus must be back to no waits each time, not one per socket
    # ever opened.
    s = web_server()
    sid = login(s.base)
    topics = ["stream.*", "msd.upload_progress", "webrtc.ice_complete"]
    per_round, rounds = 100, 20

    def waiting():
        reply = curl(s.base + "/api/test/waiting-receives", "-b", f"tessery_session={sid}")
        assert reply.status == 200
        return json.loads(reply.body)["waiting"]

    async def until(predicate, what, timeout=20):
        deadline = asyncio.get_running_loop().time() + timeout
        while not predicate(n := await asyncio.to_thread(waiting)):
            assert asyncio.get_running_loop().time() < deadline, f"{what}: {n} waits on the bus"
            await asyncio.sleep(0.05)

    async def main():
        headers = {"Cookie": f"tessery_session={sid}"}
        for _ in range(rounds):
            sockets = await asyncio.gather(*(websockets.connect(ws_url(s), extra_headers=headers)
                                             for _ in range(per_round)))
            for ws in sockets:
                await ws.send(json.dumps({"type": "subscribe", "payload": {"topics": topics}}))
            await until(lambda n: n == per_round * len(topics), "every socket waiting")
            await asyncio.gather(*(ws.close() for ws in sockets))
            await until(lambda n: n == 0, "after the sockets closed")

    asyncio.run(main())
