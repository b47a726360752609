#!/usr/bin/python3
"""The server's memory over many WebRTC sessions, one after another: each a webrtcbin peer
(python3-gi) that offers through /api/webrtc/offer, waits for the first RTP packet and closes
through /api/webrtc/close, against the real binary on the LD_PRELOAD fake camera (1080p30 MJPEG),
loopback, no ICE server. With none left open the shared pipeline stops, so every session also
builds and tears down a capture, decode and encode pipeline.

First `offers` H.264 sessions: RSS, threads and descriptors before the first and after the 1st,
40th and every 40th; the figure is the growth from the 40th to the last. Then `switch_offers`
sessions with the codec switched (H.264, VP8, VP9, H.265 in turn) every `switch_every`: RSS every
100, which should level off. Its anonymous part is shown beside it: the rest is the libraries'
code, whose pages come in as each codec's paths first run. Last, anonymous mappings of 4 MiB or
more still resident, the mark of large buffers kept after their sessions.

Usage: webrtc_session_memory_bench.py <tessery binary> <fake camera library>
           [offers=200] [switch_offers=2000] [switch_every=10]
"""
import json
import os
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

from webrtc_first_frame_bench import call, start_on_fake_camera  # noqa: E402

CODECS = ("h264", "vp8", "vp9", "h265")
FMTP = {"h264": ",packetization-mode=(string)1"}


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return {"rss_mb": int(fields["VmRSS"][0]) / 1024, "anon_mb": int(fields["RssAnon"][0]) / 1024,
            "threads": int(fields["Threads"][0]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def large_anonymous(pid, least_kib=4096):
    """Resident sizes (KiB) of anonymous mappings holding at least `least_kib`."""
    out, current, anonymous = [], None, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                anonymous = len(head) < 6 or head[5].startswith("[anon") or head[5] == "[heap]"
                current = None
            elif head[0] == "Rss:" and anonymous:
                current = int(head[1])
                if current >= least_kib:
                    out.append(current)
    return out


class Peer:
    """One receive-only peer connection on webrtcbin."""

    def __init__(self, port, cookie, codec):
        self.port, self.cookie = port, cookie
        self.pipeline = Gst.Pipeline.new()
        self.webrtc = Gst.ElementFactory.make("webrtcbin")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipeline.add(self.webrtc)
        self.received = threading.Event()
        self.webrtc.connect("pad-added", self.on_pad)
        self.pipeline.set_state(Gst.State.PLAYING)
        # Kept referenced for the peer's life: the bindings free them otherwise.
        self.ice = self.webrtc.get_property("ice-agent")
        self.agent = self.ice.get_property("agent")
        self.agent.set_property("upnp", False)
        loopback = Nice.Address()
        loopback.set_from_string("127.0.0.1")
        self.agent.add_local_address(loopback)
        caps = Gst.Caps.from_string(f"application/x-rtp,media=video,encoding-name={codec.upper()},"
                                    f"payload=96,clock-rate=90000{FMTP.get(codec, '')}")
        self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)

    def on_pad(self, _, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("async", False)
        self.pipeline.add(sink)
        sink.sync_state_with_parent()

        def count(_pad, _info):
            self.received.set()
            return Gst.PadProbeReturn.OK
        pad.add_probe(Gst.PadProbeType.BUFFER, count)
        pad.link(sink.get_static_pad("sink"))

    def offer(self):
        promise = Gst.Promise.new()
        self.webrtc.emit("create-offer", None, promise)
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        done = Gst.Promise.new()
        self.webrtc.emit("set-local-description", offer, done)
        done.wait()
        deadline = time.monotonic() + 5
        while (self.webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE
               and time.monotonic() < deadline):
            time.sleep(0.005)
        sdp = self.webrtc.get_property("local-description").sdp.as_text()
        _, answer = call(self.port, "POST", "/api/webrtc/offer", {"sdp": sdp}, self.cookie)
        if "sdp" not in answer:
            raise SystemExit(f"offer refused: {answer}")
        _, message = GstSdp.SDPMessage.new_from_text(answer["sdp"])
        description = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
        done = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", description, done)
        done.wait()
        for c in answer.get("ice_candidates", []):
            self.webrtc.emit("add-ice-candidate", c.get("sdpMLineIndex") or 0, c["candidate"])
        return answer["session_id"]

    def close(self, session_id):
        call(self.port, "POST", "/api/webrtc/close", {"session_id": session_id}, self.cookie)
        self.pipeline.set_state(Gst.State.NULL)


def session(port, cookie, codec):
    """One offer, the first packet, one close; False when no packet came."""
    peer = Peer(port, cookie, codec)
    session_id = peer.offer()
    got = peer.received.wait(15)
    peer.close(session_id)
    return got


def settled(pid):
    """The process's figures once the last session's threads are gone (GLib's idle pool threads
    end within half a second of their last task)."""
    time.sleep(1.5)
    return status(pid)


def main():
    binary, lib = sys.argv[1], sys.argv[2]
    offers = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    switch_offers = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    switch_every = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    Gst.init(None)
    with tempfile.TemporaryDirectory() as work:
        proc, port = start_on_fake_camera(binary, lib, work, 1920, 1080)
        pid = proc.pid
        try:
            headers, _ = call(port, "POST", "/api/auth/login", {"username": "admin", "password": "secret"})
            sid = headers["Set-Cookie"].split("tessery_session=")[1].split(";")[0]
            before = settled(pid)
            print(f"before the first session: RSS {before['rss_mb']:.1f} MB ({before['anon_mb']:.1f} anonymous), "
                  f"{before['threads']} threads, "
                  f"{before['fds']} descriptors", flush=True)
            marks = {}
            missed = 0
            started = time.monotonic()
            for i in range(1, offers + 1):
                missed += not session(port, sid, "h264")
                if i == 1 or i % 40 == 0 or i == offers:
                    marks[i] = settled(pid)
                    s = marks[i]
                    print(f"after {i:4d} offers and closes: RSS {s['rss_mb']:.1f} MB ({s['anon_mb']:.1f} anonymous), "
                          f"{s['threads']} threads, "
                          f"{s['fds']} descriptors ({time.monotonic() - started:.0f} s)", flush=True)
            first = 40 if 40 in marks else 1
            growth = marks[offers]["rss_mb"] - marks[first]["rss_mb"]
            print(f"RSS growth from the {first}th to the {offers}th offer and close: {growth:.1f} MB "
                  f"(goal at most 16 MB); sessions without a packet: {missed}", flush=True)

            curve = []
            codec = "h264"
            for i in range(1, switch_offers + 1):
                if i % switch_every == 1 or switch_every == 1:
                    codec = CODECS[(i // switch_every) % len(CODECS)]
                    call(port, "POST", "/api/stream/mode", {"mode": codec}, sid)
                missed += not session(port, sid, codec)
                if i % 100 == 0 or i == switch_offers:
                    s = settled(pid)
                    curve.append((i, s["rss_mb"], s["anon_mb"]))
                    print(f"after {i:4d} with codec switches: RSS {s['rss_mb']:.1f} MB ({s['anon_mb']:.1f} anonymous), "
                          f"{s['threads']} threads, "
                          f"{s['fds']} descriptors ({time.monotonic() - started:.0f} s)", flush=True)
            if len(curve) >= 4:
                half = curve[len(curve) // 2]
                print(f"with codec switches, RSS from {half[0]} to {curve[-1][0]}: "
                      f"{curve[-1][1] - half[1]:+.1f} MB ({curve[-1][2] - half[2]:+.1f} anonymous)", flush=True)
            blocks = large_anonymous(pid)
            print(f"anonymous mappings of 4 MiB or more resident at the end: {len(blocks)} "
                  f"({sum(blocks) / 1024:.0f} MiB); sessions without a packet: {missed}")
            print(json.dumps({"before": before, "marks": marks, "curve": curve}))
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
