#!/usr/bin/python3
"""RTSP relay of one H.264 file: tessery's RTSP server against gst-rtsp-server, in one run.

The same 1280x720 30 frames/s H.264 stream (made here with ffmpeg's libx264) is relayed by both
servers over RTP interleaved in the RTSP connection: ours from its access units at 30 frames/s
through the real service and sessions (bench/rtsp_relay), GStreamer's RTSP server from the
Matroska file of the same stream (matroskademux ! h264parse ! rtph264pay, one shared media).
For 1 and 4 concurrent players on each server at once, over the same window: CPU time of each
server process per relayed frame (from /proc/<pid>/task/*/schedstat), frames per second each player got,
and our time from the encoded frame to its RTP packets being written (p50/p99).

Usage: rtsp_bench.py <rtsp_relay binary> [window seconds]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = (1, 4)
WARMUP = 2.0

GST_SERVER = r'''
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[2])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(f"( filesrc location={sys.argv[1]} ! matroskademux ! h264parse ! "
                   "rtph264pay name=pay0 pt=96 config-interval=-1 )")
factory.set_shared(True)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
server.get_mount_points().add_factory("/live", factory)
server.attach(None)
print("listening", flush=True)
GLib.MainLoop().run()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """CPU time of every thread of the process, in nanoseconds from schedstat (ticks are too
    coarse for a few hundred microseconds per frame)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e9


class Player(threading.Thread):
    """A minimal RTSP/TCP player: DESCRIBE, SETUP, PLAY, then counts access units (marker bits)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.frames = 0
        self.stop = False
        self.error = None

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported by the driver
            self.error = repr(e)

    def _request(self, s, buf, method, url, cseq, extra=""):
        s.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}\r\n".encode())
        while True:
            # A shared media may start sending before it answers PLAY.
            data = buf[0]
            while len(data) >= 4 and data[0] == 0x24 and len(data) >= 4 + ((data[2] << 8) | data[3]):
                data = data[4 + ((data[2] << 8) | data[3]):]
            buf[0] = data
            end = data.find(b"\r\n\r\n")
            if data and data[0] != 0x24 and end >= 0:
                head = data[:end].decode()
                headers = dict(l.split(": ", 1) for l in head.split("\r\n")[1:] if ": " in l)
                length = int(headers.get("Content-Length", "0"))
                if len(data) >= end + 4 + length:
                    buf[0] = data[end + 4 + length:]
                    return head, headers, data[end + 4:end + 4 + length].decode()
            buf[0] += s.recv(65536)

    def _run(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        url = f"rtsp://127.0.0.1:{self.port}/live"
        buf = [b""]
        head, headers, sdp = self._request(s, buf, "DESCRIBE", url, 1, "Accept: application/sdp\r\n")
        control = [l[len("a=control:"):] for l in sdp.splitlines() if l.startswith("a=control:")][-1]
        base = headers.get("Content-Base", url + "/").rstrip("/")
        track = control if control.startswith("rtsp://") else f"{base}/{control}"
        head, headers, _ = self._request(s, buf, "SETUP", track, 2,
                                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = headers["Session"].split(";")[0]
        self._request(s, buf, "PLAY", url, 3, f"Session: {session}\r\nRange: npt=0-\r\n")
        data = buf[0]
        while not self.stop:
            while len(data) >= 4 and data[0] == 0x24:
                length = (data[2] << 8) | data[3]
                if len(data) < 4 + length:
                    break
                if data[1] == 0 and data[5] & 0x80:
                    self.frames += 1
                data = data[4 + length:]
            if data and data[0] != 0x24:
                end = data.find(b"\r\n\r\n")
                if end >= 0:
                    data = data[end + 4:]
                    continue
            chunk = s.recv(262144)
            if not chunk:
                raise RuntimeError("closed by the server")
            data += chunk
        s.close()


def make_clip(work):
    mkv = os.path.join(work, "clip.mkv")
    annexb = os.path.join(work, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-g", "30", "-bf", "0",
                    "-bsf:v", "h264_metadata=aud=insert", mkv], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", mkv, "-c", "copy", "-bsf:v", "h264_mp4toannexb",
                    "-f", "h264", annexb], check=True)
    return mkv, annexb


def wait_listening(proc, what):
    line = proc.stdout.readline()
    if "listening" not in line:
        raise SystemExit(f"{what} did not start: {line}{proc.stderr.read()}")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    ours_bin = sys.argv[1]
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    with tempfile.TemporaryDirectory() as work:
        mkv, annexb = make_clip(work)
        ours_port, gst_port = free_port(), free_port()
        ours = subprocess.Popen([ours_bin, annexb, str(ours_port)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        gst = subprocess.Popen(["/usr/bin/python3", "-c", GST_SERVER, mkv, str(gst_port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_listening(ours, "rtsp_relay")
            wait_listening(gst, "gst-rtsp-server")
            rows = []
            for n in CLIENTS:
                players = {"tessery": [Player(ours_port) for _ in range(n)],
                           "gst-rtsp-server": [Player(gst_port) for _ in range(n)]}
                for group in players.values():
                    for p in group:
                        p.start()
                time.sleep(WARMUP)
                ours.stdin.write("mark\n")
                ours.stdin.flush()
                ours.stdout.readline()
                start = {"tessery": cpu_seconds(ours.pid), "gst-rtsp-server": cpu_seconds(gst.pid)}
                frames0 = {k: [p.frames for p in g] for k, g in players.items()}
                t0 = time.monotonic()
                time.sleep(window)
                elapsed = time.monotonic() - t0
                cpu = {"tessery": cpu_seconds(ours.pid) - start["tessery"],
                       "gst-rtsp-server": cpu_seconds(gst.pid) - start["gst-rtsp-server"]}
                got = {k: [p.frames - f0 for p, f0 in zip(g, frames0[k])] for k, g in players.items()}
                ours.stdin.write("mark\n")
                ours.stdin.flush()
                latency = json.loads(ours.stdout.readline())
                for group in players.values():
                    for p in group:
                        p.stop = True
                for name, group in players.items():
                    errors = [p.error for p in group if p.error]
                    if errors:
                        raise SystemExit(f"{name}: {errors}")
                    fps = sum(got[name]) / len(group) / elapsed
                    relayed = fps * elapsed  # source frames, each sent to every player
                    rows.append((n, name, fps, cpu[name] / relayed * 1e6 if relayed else 0,
                                 cpu[name] / sum(got[name]) * 1e6 if sum(got[name]) else 0))
                rows.append((n, "latency", latency))
                time.sleep(1.0)
        finally:
            ours.kill()
            gst.kill()
    print(f"RTSP relay, 1280x720 H.264 4 Mb/s 30 frames/s, window {window:.0f} s")
    print(f"{'players':>7} {'server':<16} {'fps/player':>10} {'CPU us/frame':>13} {'CPU us/player-frame':>20}")
    by = {}
    for row in rows:
        if row[1] == "latency":
            l = row[2]
            print(f"{row[0]:>7} {'ours: encoded frame -> RTP written':<40} p50 {l['p50_us']} us, "
                  f"p99 {l['p99_us']} us, max {l['max_us']} us ({l['writes']} writes)")
            continue
        n, name, fps, per_frame, per_client = row
        by[(n, name)] = per_frame
        print(f"{n:>7} {name:<16} {fps:>10.1f} {per_frame:>13.1f} {per_client:>20.1f}")
    for n in CLIENTS:
        if by.get((n, "gst-rtsp-server")):
            print(f"{n} player(s): tessery / gst-rtsp-server CPU per frame = "
                  f"{by[(n, 'tessery')] / by[(n, 'gst-rtsp-server')]:.2f}")


if __name__ == "__main__":
    main()
