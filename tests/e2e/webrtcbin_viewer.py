"""A WebRTC viewer on GStreamer's webrtcbin (python3-gi), for the codec Chromium does not offer:
negotiates one recvonly video track through /api/webrtc/offer on loopback (no ICE server) and
writes the depayloaded stream to a file for ffprobe.
    python3 webrtcbin_viewer.py <base url> <session cookie> <H265|H264> <out file> <seconds>
Prints one JSON object: the session id and the number of RTP buffers received. With <seconds> 0
it watches until its standard input ends, and answers each line there with the number of RTP
buffers, of access units written and of RTCP reports sent so far."""
import json
import sys
import threading
import time
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

DEPAY = {"H265": ("rtph265depay", "h265parse"), "H264": ("rtph264depay", "h264parse")}


def post(base, sid, path, body):
    req = urllib.request.Request(f"{base}{path}", data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json",
                                          "Cookie": f"tessery_session={sid}"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def main(base, sid, codec, out, seconds):
    Gst.init(None)
    pipeline = Gst.Pipeline.new()
    webrtc = Gst.ElementFactory.make("webrtcbin")
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipeline.add(webrtc)
    received = {"buffers": 0, "frames": 0, "reports": 0}
    linked = threading.Event()

    def on_pad(_, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        depay_name, parse_name = DEPAY[codec]
        depay = Gst.ElementFactory.make(depay_name)
        parse = Gst.ElementFactory.make(parse_name)
        caps = Gst.ElementFactory.make("capsfilter")
        caps.set_property("caps", Gst.Caps.from_string(
            f"video/x-{codec.lower()},stream-format=byte-stream,alignment=au"))
        sink = Gst.ElementFactory.make("filesink")
        sink.set_property("location", out)
        for e in (depay, parse, caps, sink):
            pipeline.add(e)
            e.sync_state_with_parent()
        depay.link(parse)
        parse.link(caps)
        caps.link(sink)

        def count(field):
            def probe(_pad, _info):
                received[field] += 1
                return Gst.PadProbeReturn.OK
            return probe
        pad.add_probe(Gst.PadProbeType.BUFFER, count("buffers"))
        caps.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, count("frames"))
        pad.link(depay.get_static_pad("sink"))
        linked.set()

    webrtc.connect("pad-added", on_pad)
    pipeline.set_state(Gst.State.PLAYING)
    # Kept referenced for the pipeline's life: the bindings free it otherwise.
    ice = webrtc.get_property("ice-agent")
    agent = ice.get_property("agent")
    agent.set_property("upnp", False)  # the viewer sends nothing beyond loopback either
    loopback = Nice.Address()
    loopback.set_from_string("127.0.0.1")
    agent.add_local_address(loopback)

    # H.264 as browsers offer it: non-interleaved mode, which the server's payloader speaks.
    fmtp = ",packetization-mode=(string)1" if codec == "H264" else ""
    caps = Gst.Caps.from_string(
        f"application/x-rtp,media=video,encoding-name={codec},payload=96,clock-rate=90000{fmtp}")
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)

    promise = Gst.Promise.new()
    webrtc.emit("create-offer", None, promise)
    promise.wait()
    reply = promise.get_reply()
    offer = reply.get_value("offer")
    done = Gst.Promise.new()
    webrtc.emit("set-local-description", offer, done)
    done.wait()
    deadline = time.monotonic() + 5
    while (webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE
           and time.monotonic() < deadline):
        time.sleep(0.02)
    sdp = webrtc.get_property("local-description").sdp.as_text()
    answer = post(base, sid, "/api/webrtc/offer", {"sdp": sdp})
    if "sdp" not in answer:
        print(json.dumps({"error": answer}))
        return 1
    _, message = GstSdp.SDPMessage.new_from_text(answer["sdp"])
    description = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
    done = Gst.Promise.new()
    webrtc.emit("set-remote-description", description, done)
    done.wait()
    # The session exists once both descriptions are set; its reports tell the server the viewer
    # is there.
    session = webrtc.get_by_name("rtpbin").emit("get-internal-session", 0)

    def on_report(*_):
        received["reports"] += 1
        return False
    session.connect("on-sending-rtcp", on_report)
    for c in answer.get("ice_candidates", []):
        webrtc.emit("add-ice-candidate", c.get("sdpMLineIndex") or 0, c["candidate"])
    linked.wait(10)
    if seconds > 0:
        time.sleep(seconds)
    else:
        for _ in sys.stdin:
            print(json.dumps(received), flush=True)
    pipeline.set_state(Gst.State.NULL)
    post(base, sid, "/api/webrtc/close", {"session_id": answer["session_id"]})
    print(json.dumps({"session_id": answer["session_id"], "buffers": received["buffers"],
                      "linked": linked.is_set()}))
    return 0


if __name__ == "__main__":
    base, sid, codec, out, seconds = sys.argv[1:6]
    sys.exit(main(base, sid, codec, out, float(seconds)))
