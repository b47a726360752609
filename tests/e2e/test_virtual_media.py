"""Virtual media end to end: a temporary gadget tree, the real binary, curl, and the exFAT tools."""
import asyncio
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest
import websockets

from api_client import curl, port_of, session_of, subscribe, wait_ready
from mapped_objects import holding

UDC = "fe980000.usb"
LUN = "sys/kernel/config/usb_gadget/tessery/functions/mass_storage.usb0/lun.0"


def gadget_tree(root):
    for d in ["sys/kernel/config/usb_gadget", f"sys/class/udc/{UDC}", "dev", "proc", "sys/module/libcomposite"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "sys/class/udc" / UDC / "state").write_text("configured\n")
    (root / "proc/mounts").write_text(f"configfs {root}/sys/kernel/config configfs rw 0 0\n")
    for i in range(4):
        (root / "dev" / f"hidg{i}").write_bytes(b"")


def ventoy_resources(directory):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "boot.img").write_bytes(os.urandom(512))
    (directory / "core.img").write_bytes(os.urandom(40000))
    (directory / "ventoy.disk.img").write_bytes(os.urandom(50000))


def curl_json(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", "120", *args], capture_output=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def msd_server(start_server, tmp_path):
    """A server whose gadget carries the mass-storage function, logged in."""
    root = tmp_path / "platform"
    gadget_tree(root)
    data = tmp_path / "data"
    env = {"TESSERY_PLATFORM_ROOT": str(root), "ONDREL_FRONTEND_DIR": None}
    first = start_server(env=env, data_dir=data)
    wait_ready(first)
    setup = curl(port_of(first), "POST", "/api/setup/init",
                 body={"username": "admin", "password": "secret", "hid_backend": "otg",
                       "hid_otg_udc": UDC, "msd_enabled": True})
    assert setup.json()["success"] is True, setup.body
    assert first.stop() == 0
    # The controller starts with the gadget that start-up applies; the resources come with it.
    ventoy_resources(data / "ventoy")
    server = start_server(env=env, data_dir=data)
    wait_ready(server)
    server.wait_for("MSD controller initialized")
    port = port_of(server)
    sid = session_of(curl(port, "POST", "/api/auth/login", body={"username": "admin", "password": "secret"}))
    base = f"http://127.0.0.1:{port}/api"
    return server, root, data, base, ["-H", f"Cookie: tessery_session={sid}"]


def lun(root, name):
    return (root / LUN / name).read_text().strip()


def test_images_upload_list_connect_and_delete(msd_server, tmp_path):
    server, root, data, base, auth = msd_server
    iso = tmp_path / "x.iso"
    iso.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    image = curl_json(*auth, "-F", f"file=@{iso};filename=a/b:c.iso", f"{base}/msd/images")
    assert image["name"] == "a_b_c.iso" and image["size"] == iso.stat().st_size, image
    stored = data / "msd" / "images" / "a_b_c.iso"
    assert stored.read_bytes() == iso.read_bytes()
    again = curl_json(*auth, "-F", f"file=@{iso};filename=a/b:c.iso", f"{base}/msd/images")
    assert again == {"success": False, "message": "Bad request: Image already exists: a_b_c.iso"}
    refused = curl_json(*auth, "-F", f"other=@{iso}", f"{base}/msd/images")
    assert refused["message"] == "Bad request: No file provided"

    # A 4 GiB sparse image streams to disk and stays sparse there.
    big = tmp_path / "big.img"
    with open(big, "wb") as f:
        f.truncate(4 << 30)
        f.seek(1 << 30)
        f.write(b"marker")
    big_info = curl_json(*auth, "-F", f"file=@{big}", f"{base}/msd/images")
    assert big_info["size"] == 4 << 30, big_info
    big_stored = data / "msd" / "images" / "big.img"
    with open(big_stored, "rb") as f:
        f.seek(1 << 30)
        assert f.read(6) == b"marker"
    assert big_stored.stat().st_blocks * 512 < 64 << 20
    assert not [p for p in (data / "msd" / "images").iterdir() if p.name.startswith(".upload_")]

    # A running upload's temporary file is never listed, and goes when the client gives up.
    slow = subprocess.Popen(["curl", "-sS", "--limit-rate", "1M", *auth, "-F", f"file=@{iso};filename=slow.iso",
                             f"{base}/msd/images"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    images = data / "msd" / "images"
    deadline = time.monotonic() + 20
    while not list(images.glob(".upload_*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(images.glob(".upload_*"))
    listed = curl_json(*auth, f"{base}/msd/images")
    assert sorted(i["name"] for i in listed) == ["a_b_c.iso", "big.img"]
    slow.kill()
    slow.wait()
    deadline = time.monotonic() + 20
    while list(images.glob(".upload_*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not list(images.glob(".upload_*")) and not (images / "slow.iso").exists()
    assert curl_json(*auth, f"{base}/msd/images/{image['id']}") == image

    connect = lambda body: curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps(body),
                                     f"{base}/msd/connect")
    assert connect({"mode": "image"})["message"] == "Bad request: image_id required for image mode"
    assert connect({"mode": "image", "image_id": image["id"], "cdrom": True}) == {
        "success": True, "message": "MSD connected"}
    assert lun(root, "file") == str(stored)
    assert (lun(root, "cdrom"), lun(root, "ro"), lun(root, "removable"), lun(root, "nofua")) == ("1", "1", "1", "1")
    status = curl_json(*auth, f"{base}/msd/status")
    assert status["available"] is True
    assert status["state"]["mode"] == "image" and status["state"]["connected"] is True
    assert status["state"]["current_image"]["name"] == "a_b_c.iso"
    assert connect({"mode": "drive"})["message"] == "Internal error: Already connected. Disconnect first."
    deleting = curl_json(*auth, "-X", "DELETE", f"{base}/msd/images/{image['id']}")
    assert deleting["success"] is False and stored.exists(), deleting

    assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect") == {"success": True, "message": "MSD disconnected"}
    assert lun(root, "file") == ""
    assert connect({"mode": "image", "image_id": big_info["id"], "read_only": False})["success"] is True
    assert (lun(root, "file"), lun(root, "cdrom"), lun(root, "ro")) == (str(big_stored), "0", "0")
    assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect")["success"] is True

    assert curl_json(*auth, "-X", "DELETE", f"{base}/msd/images/{image['id']}") == {
        "success": True, "message": "Image deleted"}
    assert not stored.exists()
    assert server.stop() == 0


def fsck_partition(image, tmp_path, step):
    part = tmp_path / "p1.img"
    subprocess.run(["dd", f"if={image}", f"of={part}", "bs=512", "skip=2048", "count=2029568", "conv=sparse",
                    "status=none"], check=True)
    done = subprocess.run(["fsck.exfat", "-n", str(part)], capture_output=True, text=True)
    assert done.returncode == 0, f"after {step}:\n{done.stdout}{done.stderr}"


def icat(image, path):
    """A file's bytes as sleuthkit reads them from the data partition, found through fls among the entries in
    use (a replaced file's old entry stays behind, marked deleted)."""
    listing = subprocess.run(["fls", "-f", "exfat", "-o", "2048", "-r", "-p", "-u", str(image)], capture_output=True,
                             text=True, check=True).stdout
    for line in listing.splitlines():
        kind_inode, _, name = line.partition("\t")
        if name == path:
            inode = kind_inode.split()[-1].rstrip(":")
            return subprocess.run(["icat", "-f", "exfat", "-o", "2048", str(image), inode], capture_output=True,
                                  check=True).stdout
    raise AssertionError(f"{path} not in the listing:\n{listing}")


def test_ventoy_drive_files(msd_server, tmp_path):
    server, root, data, base, auth = msd_server
    drive = data / "msd" / "ventoy" / "ventoy.img"
    post_json = lambda path, body: curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps(body),
                                             f"{base}{path}")
    assert curl_json(*auth, f"{base}/msd/drive") == {"success": False, "message": "Internal error: Drive not initialized"}
    info = post_json("/msd/drive/init", {"size_mb": 100})
    assert info == {"size": 1 << 30, "used": 0, "free": 1 << 30, "initialized": True}, info
    dump = subprocess.run(["sfdisk", "--dump", str(drive)], capture_output=True, text=True, check=True).stdout
    assert "start=        2048, size=     2029568, type=7, bootable" in dump, dump
    assert "start=     2031616, size=       65536, type=ef" in dump, dump
    fsck_partition(drive, tmp_path, "init")
    assert post_json("/msd/drive/init", {})["success"] is False  # an existing drive is kept

    assert curl_json(*auth, "-X", "POST", f"{base}/msd/drive/mkdir/isos")["message"] == "Directory created: isos"
    fsck_partition(drive, tmp_path, "mkdir")
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    assert curl_json(*auth, "-F", f"file=@{empty}", f"{base}/msd/drive/files?path=/isos/")["message"] == \
        "File uploaded: /isos/empty.txt"
    fsck_partition(drive, tmp_path, "empty file")
    payload = tmp_path / "rescue.iso"
    payload.write_bytes(os.urandom(5 * 1024 * 1024 + 99))
    assert curl_json(*auth, "-F", f"file=@{payload}", f"{base}/msd/drive/files?path=/isos")["success"] is True
    fsck_partition(drive, tmp_path, "multi-cluster file")
    payload.write_bytes(os.urandom(200000))
    assert curl_json(*auth, "-F", f"file=@{payload}", f"{base}/msd/drive/files?path=/isos")["success"] is True
    fsck_partition(drive, tmp_path, "overwrite")
    assert icat(drive, "isos/rescue.iso") == payload.read_bytes()
    assert icat(drive, "isos/empty.txt") == b""
    # Names the volume cannot hold, or that would leave the directory, are refused.
    for name in ["a:b.iso", "q?.iso", "..", "ctl\x01.iso"]:
        refused = curl_json(*auth, "-F", f"file=@{payload};filename={name}", f"{base}/msd/drive/files?path=/isos")
        assert refused["success"] is False and "Invalid filename" in refused["message"], (name, refused)
    for path in ["..", "isos/../x", "bad|name"]:
        refused = curl_json(*auth, "--path-as-is", "-X", "POST", f"{base}/msd/drive/mkdir/{path}")
        assert refused["success"] is False, (path, refused)
    assert not list(drive.parent.glob(".upload_*"))
    fsck_partition(drive, tmp_path, "refused names")

    fetched = subprocess.run(["curl", "-sS", "-D", "-", *auth, f"{base}/msd/drive/files/isos/rescue.iso"],
                             capture_output=True, check=True).stdout
    head, _, body = fetched.partition(b"\r\n\r\n")
    assert body == payload.read_bytes()
    assert b"filename*=UTF-8''rescue.iso" in head
    listing = curl_json(*auth, f"{base}/msd/drive/files")
    assert listing == [{"path": "isos", "name": "isos", "size": 32768, "is_dir": True, "modified": None}]

    # While the target has the drive, nothing of ours writes to it.
    connected = post_json("/msd/connect", {"mode": "drive"})
    assert connected["success"] is True, connected
    assert (lun(root, "file"), lun(root, "ro"), lun(root, "cdrom")) == (str(drive), "0", "0")
    refused = curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive/files/isos/empty.txt")
    assert refused["success"] is False and "Disconnect first" in refused["message"], refused
    assert "Disconnect first" in curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive")["message"]
    for refused in (curl_json(*auth, "-F", f"file=@{payload}", f"{base}/msd/drive/files?path=/isos"),
                    curl_json(*auth, "-X", "POST", f"{base}/msd/drive/mkdir/more"),
                    post_json("/msd/drive/init", {"replace": True})):
        assert refused["success"] is False and "Disconnect first" in refused["message"], refused
    assert not list(drive.parent.glob(".upload_*"))
    assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect")["success"] is True

    assert curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive/files/isos/empty.txt")["message"] == \
        "Deleted: isos/empty.txt"
    fsck_partition(drive, tmp_path, "delete")
    missing = curl_json(*auth, f"{base}/msd/drive/files/isos/nothing")
    assert missing["message"] == "Not found: File not found: isos/nothing"
    assert curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive") == {"success": True, "message": "Virtual drive deleted"}
    assert not drive.exists()
    assert server.stop() == 0


def test_msd_config_and_usb_devices(msd_server):
    server, root, data, base, auth = msd_server
    config = curl_json(*auth, f"{base}/config/msd")
    assert config == {"enabled": True, "msd_dir": str(data / "msd")}
    patch = lambda body: curl_json(*auth, "-X", "PATCH", "-H", "Content-Type: application/json", "-d",
                                   json.dumps(body), f"{base}/config/msd")
    assert patch({"msd_dir": "relative"})["message"] == "Bad request: MSD directory must be an absolute path"
    assert patch({"msd_dir": "   "})["message"] == "Bad request: MSD directory cannot be empty"
    # A folder that cannot be made is refused before it is stored.
    assert patch({"msd_dir": "/proc/nope"})["message"] == \
        "Bad request: MSD directory '/proc/nope' cannot be used: No such file or directory"
    assert curl_json(*auth, f"{base}/config/msd") == config
    moved = data / "elsewhere"
    assert patch({"msd_dir": f"  {moved}  "}) == {"enabled": True, "msd_dir": str(moved)}
    assert (moved / "images").is_dir() and (moved / "ventoy").is_dir()
    assert curl_json(*auth, f"{base}/msd/status")["available"] is True

    usb = root / "sys/bus/usb/devices"
    for name, bus, dev in [("usb1", 1, 1), ("1-1", 1, 4), ("1-1:1.0", None, None)]:
        d = usb / name
        d.mkdir(parents=True)
        if bus is not None:
            (d / "busnum").write_text(f"{bus}\n")
            (d / "devnum").write_text(f"{dev}\n")
            (d / "idVendor").write_text("16c0\n")
            (d / "authorized").write_text("1\n")
    (usb / "1-1" / "product").write_text("Capture Stick\n")
    listed = curl_json(*auth, f"{base}/devices/usb")
    assert [(d["bus_num"], d["dev_num"]) for d in listed] == [(1, 1), (1, 4)]
    assert listed[1]["product"] == "Capture Stick" and listed[1]["authorized"] is True
    assert "manufacturer" not in listed[1]
    reset = curl_json(*auth, "-H", "Content-Type: application/json", "-d", '{"bus_num":1,"dev_num":4}',
                      f"{base}/devices/usb/reset")
    assert reset == {"message": "USB device 1-4 reset successfully", "success": True}
    assert (usb / "1-1" / "authorized").read_text().strip() == "1"
    missing = curl_json(*auth, "-H", "Content-Type: application/json", "-d", "[2, 9]", f"{base}/devices/usb/reset")
    assert missing["message"] == "IO error: USB reset failed for device 2-9: USB device 2-9 not found in sysfs"
    assert server.stop() == 0


class _Origin(http.server.BaseHTTPRequestHandler):
    """The far server of the URL downloads: one path per behaviour."""
    payload = os.urandom(3 * 1024 * 1024 + 5)

    def log_message(self, *args):
        pass

    def _head(self, length, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def do_HEAD(self):
        if self.path.startswith("/nohead/"):
            self.send_error(405)
        elif self.path.startswith("/short/"):
            self._head(1000)
        elif self.path.startswith("/huge/"):
            self._head(34359738369)
        elif self.path.startswith("/slow/"):
            self._head(1 << 30)
        elif self.path == "/cd":
            self._head(len(self.payload), [("Content-Disposition", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.iso")])
        else:
            self._head(len(self.payload))

    def do_GET(self):
        if self.path.startswith("/short/"):
            self._head(1000)
            self.wfile.write(b"x" * 500)
        elif self.path.startswith("/slow/"):
            self._head(1 << 30)
            try:
                while True:
                    self.wfile.write(b"s" * 65536)
                    time.sleep(0.05)
            except OSError:
                pass
        else:
            self._head(len(self.payload))
            for i in range(0, len(self.payload), 256 * 1024):
                self.wfile.write(self.payload[i:i + 256 * 1024])
                time.sleep(0.03)


@pytest.fixture
def origin():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Origin)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()


def test_url_download_progress_failures_and_cancel(msd_server, origin):
    server, root, data, base, auth = msd_server
    images = data / "msd" / "images"
    cookie = auth[1].split(": ", 1)[1]
    post = lambda path, body: curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps(body),
                                        f"{base}{path}")

    async def until_done(ws, ids, seen):
        """Collects the download events until each id has ended (completed or failed)."""
        ended = {}
        while set(ids) - set(ended):
            event = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if event.get("event") != "msd.download_progress":
                continue
            d = event["data"]
            seen.setdefault(d["download_id"], []).append(d)
            if d["status"] == "completed" or d["status"].startswith("failed"):
                ended[d["download_id"]] = d
        return ended

    async def main():
        ws = await websockets.connect(base.replace("http", "ws", 1) + "/ws", extra_headers={"Cookie": cookie})
        await subscribe(ws, ["msd.download_progress"])
        run = lambda *a: asyncio.get_running_loop().run_in_executor(None, *a)
        seen = {}

        # libcurl is mapped by the first download, not at start-up.
        assert holding(server.proc.pid, ("libcurl",)) == set()
        good = await run(post, "/msd/images/download", {"url": f"http://admin:hunter2@{origin}/files/ubuntu.iso"})
        # The answer comes before the download, which loads libcurl, begins.
        await run(server.wait_for, "Starting download from: ")
        assert holding(server.proc.pid, ("libcurl",)) != set()
        assert good["status"] == "started" and good["url"] == f"http://{origin}/files/ubuntu.iso", good
        assert good["filename"] == "ubuntu.iso" and good["total_bytes"] is None and good["error"] is None
        cases = {
            "nohead": (f"http://{origin}/nohead/x.iso", "failed: Internal error: Server returned error: 405"),
            "short": (f"http://{origin}/short/s.iso",
                      "failed: Internal error: Download incomplete: got 500 bytes, expected 1000"),
            "huge": (f"http://{origin}/huge/h.iso",
                     "failed: Bad request: File too large: 34359738369 bytes (max 32 GB)"),
            "scheme": ("ftp://127.0.0.1/x.iso", "failed: Bad request: Invalid URL: only http and https are supported"),
            "refused": ("http://127.0.0.1:1/x.iso", "failed: Internal error: Failed to connect: "),
        }
        started = {k: (await run(post, "/msd/images/download", {"url": u}))["download_id"] for k, (u, _) in cases.items()}
        named = await run(post, "/msd/images/download", {"url": f"http://{origin}/cd"})
        ended = await until_done(ws, [good["download_id"], named["download_id"], *started.values()], seen)

        done = ended[good["download_id"]]
        assert done == {"download_id": good["download_id"], "url": good["url"], "filename": "ubuntu.iso",
                        "bytes_downloaded": len(_Origin.payload), "total_bytes": len(_Origin.payload),
                        "progress_pct": 100.0, "status": "completed"}
        steps = seen[good["download_id"]]
        assert steps[0]["status"] == "started"
        progress = [s for s in steps if s["status"] == "in_progress"]
        assert len(progress) >= 3 and progress[0]["bytes_downloaded"] == 0
        assert all(s["total_bytes"] == len(_Origin.payload) for s in progress)
        assert [s["bytes_downloaded"] for s in progress] == sorted(s["bytes_downloaded"] for s in progress)
        assert (images / "ubuntu.iso").read_bytes() == _Origin.payload
        assert ended[named["download_id"]]["filename"] == "résumé.iso"
        assert (images / "résumé.iso").stat().st_size == len(_Origin.payload)
        for key, (_, status) in cases.items():
            assert ended[started[key]]["status"].startswith(status), (key, ended[started[key]])
        assert not (images / "s.iso").exists()

        again = await run(post, "/msd/images/download", {"url": f"http://{origin}/files/ubuntu.iso"})
        ended = await until_done(ws, [again["download_id"]], seen)
        assert ended[again["download_id"]]["status"] == "failed: Bad request: Image already exists: ubuntu.iso"

        # Cancel: the transfer stops, its temporary file goes, and the id is gone.
        slow = await run(post, "/msd/images/download", {"url": f"http://{origin}/slow/big.iso"})
        while True:
            event = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if event["data"]["download_id"] == slow["download_id"] and event["data"]["bytes_downloaded"] > 0:
                break
        assert list(images.glob(".download_*"))
        cancel = lambda: post("/msd/images/download/cancel", {"download_id": slow["download_id"]})
        assert await run(cancel) == {"success": True, "message": "Download cancelled"}
        assert (await run(cancel))["message"] == f"Not found: Download not found: {slow['download_id']}"
        ended = await until_done(ws, [slow["download_id"]], seen)
        assert ended[slow["download_id"]]["status"].startswith("failed")
        await ws.close()
        return seen

    seen = asyncio.run(main())
    assert not list(images.glob(".download_*"))
    assert sorted(i["name"] for i in curl_json(*auth, f"{base}/msd/images")) == ["résumé.iso", "ubuntu.iso"]
    assert "hunter2" not in json.dumps(seen) and "hunter2" not in server.log()
    assert server.stop() == 0


def test_media_panel_in_the_browser(msd_server, origin, tmp_path, monkeypatch):
    from test_web_ui import WEB, Driver
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        pytest.fail("web/node_modules is missing: `make test-build` installs it")
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
        pytest.skip("no chromium on PATH (scripts/install-deps installs it)")
    server, root, data, base, auth = msd_server
    work = tmp_path / "ui"
    work.mkdir()
    cookie = {"name": "tessery_session", "value": auth[1].split("=", 1)[1], "domain": "127.0.0.1", "path": "/",
              "expires": -1, "httpOnly": True, "secure": False, "sameSite": "Lax"}
    (work / "storage.json").write_text(json.dumps({"cookies": [cookie], "origins": []}))
    image = tmp_path / "rescue.iso"
    image.write_bytes(os.urandom(24 * 1024 * 1024 + 3))
    second = tmp_path / "second.iso"
    second.write_bytes(os.urandom(8 * 1024 * 1024))
    drive_file = tmp_path / "notes.txt"
    drive_file.write_bytes(b"boot me\n")
    moved = data / "media-elsewhere"
    for key, value in {"MEDIA_IMAGE": image, "MEDIA_URL": f"http://{origin}/files/ubuntu.iso",
                       "MEDIA_DRIVE_FILE": drive_file, "MEDIA_DIR": moved, "MEDIA_SECOND_IMAGE": second}.items():
        monkeypatch.setenv(key, str(value))
    images = data / "msd" / "images"

    page = Driver("media", base.removesuffix("/api"), work)
    page.until("connected")
    stored = images / "rescue.iso"
    assert stored.read_bytes() == image.read_bytes()
    assert page.value("uploadNote") == "Uploaded rescue.iso"
    assert page.value("duplicateNote") == "rescue.iso: Image already exists: rescue.iso"
    assert page.value("notesDuringNextUpload") == 0
    # The bar moved through values between the ends, not only straight to the end.
    shown = [int(t.split(" %")[0]) for t in page.value("uploadProgress") if " %" in t]
    assert any(0 < p < 100 for p in shown), page.value("uploadProgress")
    assert shown == sorted(shown), shown
    assert page.value("connectedState") == "rescue.iso connected"
    assert (lun(root, "file"), lun(root, "cdrom"), lun(root, "ro")) == (str(stored), "1", "1")
    page.answer()
    page.until("disconnected")
    assert lun(root, "file") == ""
    page.answer()
    page.finish()

    assert "Failed to connect to 127.0.0.1 port 1" in page.value("failedDownload"), page.reports
    assert page.value("failedName") == "nothing.iso"
    assert page.value("failedCancel") == 0
    assert page.value("failedBarBusy") is False  # a still bar, not the busy animation
    shown = [int(t.split(" %")[0]) for t in page.value("downloadProgress") if " %" in t]
    assert any(0 < p < 100 for p in shown), page.value("downloadProgress")
    assert (images / "ubuntu.iso").read_bytes() == _Origin.payload
    assert page.value("driveInfo").endswith("1.0 GiB free"), page.value("driveInfo")
    assert page.value("driveEntries") == ["isos/", "notes.txt"]
    assert not stored.exists()
    assert page.value("imagesLeft") == ["ubuntu.iso"]
    assert page.value("msdDir") == str(moved) and (moved / "images").is_dir()
    assert page.value("wolInterface") == "lo"
    assert curl_json(*auth, f"{base}/config/atx")["wol_interface"] == "lo"
    assert (page.value("httpsPort"), page.value("bindAddresses")) == ("9443", "127.0.0.1, ::1")
    web = curl_json(*auth, f"{base}/config/web")
    assert (web["https_port"], web["bind_addresses"]) == (9443, ["127.0.0.1", "::1"]), web
    for name in ["media", "settings-msd", "settings-atx", "settings-web"]:
        assert (work / f"{name}.png").stat().st_size > 1000, name
    assert not [r for r in page.reports if "pageerror" in r]
    # Opening the panel before a drive exists is no failed request.
    assert "Drive not initialized" not in server.log()
    assert server.stop() == 0


def test_a_refused_large_upload_still_gets_its_answer(msd_server, tmp_path):
    """The refusal comes while most of the body is still on its way. Browsers read the answer only
    after sending the whole body: the server must take it all, not reset the connection (the page
    then only says that the connection was lost)."""
    server, root, data, base, auth = msd_server
    (data / "msd" / "images").mkdir(parents=True, exist_ok=True)
    (data / "msd" / "images" / "taken.iso").write_bytes(b"x")
    boundary = "tesseryboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"taken.iso\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    size = 64 * 1024 * 1024
    port = int(base.split(":")[2].split("/")[0])
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((f"POST /api/msd/images HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth[1]}\r\n"
                   f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                   f"Content-Length: {len(head) + size + len(tail)}\r\n\r\n").encode() + head)
        piece = bytes(1 << 20)
        for _ in range(size >> 20):
            s.sendall(piece)
        s.sendall(tail)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert b"Image already exists: taken.iso" in answer, answer[:300]
    assert answer.startswith(b"HTTP/1.1 200") and b"connection: close" in answer.lower(), answer[:300]
    assert server.stop() == 0


def test_connects_and_drive_changes_at_once_never_lock_each_other_out(msd_server, tmp_path):
    """An image connect held up in the gadget, a drive connect and a drive change queued behind it:
    each ends, and the status answers meanwhile."""
    server, root, data, base, auth = msd_server
    iso = tmp_path / "held.iso"
    iso.write_bytes(os.urandom(64 * 1024))
    image = curl_json(*auth, "-F", f"file=@{iso}", f"{base}/msd/images")
    post_json = lambda path, body: ["curl", "-sS", "--max-time", "60", *auth, "-H", "Content-Type: application/json",
                                    "-d", json.dumps(body), f"{base}{path}"]
    assert subprocess.run(post_json("/msd/drive/init", {"size_mb": 1024}), capture_output=True).returncode == 0
    # The LUN's "file" as a FIFO: a write to it waits until the test opens the other end.
    lun_file = root / LUN / "file"
    lun_file.unlink(missing_ok=True)
    os.mkfifo(lun_file)
    run = lambda args: subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    image_connect = run(post_json("/msd/connect", {"mode": "image", "image_id": image["id"]}))
    time.sleep(0.5)
    drive_connect = run(post_json("/msd/connect", {"mode": "drive"}))
    time.sleep(0.5)
    mkdir = run(["curl", "-sS", "--max-time", "60", *auth, "-X", "POST", f"{base}/msd/drive/mkdir/queued"])
    time.sleep(0.5)
    reader = os.open(lun_file, os.O_RDWR | os.O_NONBLOCK)  # writes now pass straight into the pipe
    try:
        answers = [json.loads(p.communicate(timeout=30)[0]) for p in (image_connect, drive_connect, mkdir)]
        assert answers[0] == {"success": True, "message": "MSD connected"}, answers
        assert answers[1] == {"success": False, "message": "Internal error: Already connected. Disconnect first."}
        assert answers[2] == {"success": True, "message": "Directory created: queued"}, answers
        status = curl_json(*auth, "--max-time", "10", f"{base}/msd/status")
        assert status["state"]["mode"] == "image" and status["state"]["connected"] is True
        assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect")["success"] is True
    finally:
        for p in (image_connect, drive_connect, mkdir):
            p.kill()
            p.wait()
        os.close(reader)
    assert server.stop() == 0


def test_a_slow_drive_download_holds_back_no_one(msd_server, tmp_path):
    """A reader taking 1 KiB/s keeps the drive's lock only while a piece is read: a drive connect
    goes through and the status answers while the download goes on."""
    server, root, data, base, auth = msd_server
    post_json = lambda path, body: curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps(body),
                                             f"{base}{path}")
    assert post_json("/msd/drive/init", {"size_mb": 1024})["initialized"] is True
    # More than the socket buffers of both ends hold, so the body is still being sent.
    payload = tmp_path / "big.bin"
    payload.write_bytes(os.urandom(32 * 1024 * 1024))
    assert curl_json(*auth, "-F", f"file=@{payload}", f"{base}/msd/drive/files")["success"] is True
    slow = subprocess.Popen(["curl", "-sS", "--limit-rate", "1k", "-o", str(tmp_path / "got.bin"), *auth,
                             f"{base}/msd/drive/files/big.bin"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while not (tmp_path / "got.bin").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        assert slow.poll() is None
        connected = curl_json(*auth, "--max-time", "15", "-H", "Content-Type: application/json", "-d",
                              '{"mode":"drive"}', f"{base}/msd/connect")
        assert connected == {"success": True, "message": "MSD connected"}, connected
        status = curl_json(*auth, "--max-time", "10", f"{base}/msd/status")
        assert status["state"]["mode"] == "drive" and status["state"]["connected"] is True
        assert slow.poll() is None
    finally:
        slow.kill()
        slow.wait()
    assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect")["success"] is True
    # A change of the drive during a download ends the body short instead of mixing two volumes.
    cut = subprocess.Popen(["curl", "-sS", "--limit-rate", "2M", "-o", str(tmp_path / "cut.bin"), *auth,
                            f"{base}/msd/drive/files/big.bin"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(2)
    assert curl_json(*auth, "--max-time", "15", "-X", "POST", f"{base}/msd/drive/mkdir/during")["success"] is True
    assert cut.wait(timeout=60) != 0
    assert (tmp_path / "cut.bin").stat().st_size < payload.stat().st_size
    # Without a change in between, a download is whole.
    fetched = subprocess.run(["curl", "-sS", "--max-time", "60", *auth, f"{base}/msd/drive/files/big.bin"],
                             capture_output=True, check=True).stdout
    assert fetched == payload.read_bytes()
    assert server.stop() == 0


def test_a_drive_upload_that_fails_leaves_the_volume_as_it_was(msd_server, tmp_path):
    """An upload goes straight into the volume: one the client drops, one cut off by a connect, a
    body that ends inside the file part and a file larger than the free room each leave no file
    and a clean volume; downloads of other files go on meanwhile."""
    server, root, data, base, auth = msd_server
    drive = data / "msd" / "ventoy" / "ventoy.img"
    post_json = lambda path, body: curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps(body),
                                             f"{base}{path}")
    assert post_json("/msd/drive/init", {"size_mb": 1024})["initialized"] is True
    kept = tmp_path / "kept.bin"
    kept.write_bytes(os.urandom(3 * 1024 * 1024))
    assert curl_json(*auth, "-F", f"file=@{kept}", f"{base}/msd/drive/files")["success"] is True
    payload = tmp_path / "big.iso"
    payload.write_bytes(os.urandom(48 * 1024 * 1024))
    names = lambda: sorted(i["name"] for i in curl_json(*auth, f"{base}/msd/drive/files"))
    slow_upload = lambda name: subprocess.Popen(
        ["curl", "-sS", "--max-time", "120", "--limit-rate", "4M", *auth, "-F", f"file=@{payload};filename={name}",
         f"{base}/msd/drive/files"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    # The client goes away mid-body; meanwhile another file downloads whole.
    dropped = slow_upload("dropped.iso")
    try:
        time.sleep(2)
        fetched = subprocess.run(["curl", "-sS", "--max-time", "30", *auth, f"{base}/msd/drive/files/kept.bin"],
                                 capture_output=True, check=True).stdout
        assert fetched == kept.read_bytes()
        assert dropped.poll() is None, "the upload was to be still running"
    finally:
        dropped.kill()
        dropped.wait()
    assert names() == ["kept.bin"]
    fsck_partition(drive, tmp_path, "dropped upload")

    # The target takes the drive mid-body: the connect goes through, the upload stops.
    cut = slow_upload("cut.iso")
    try:
        time.sleep(2)
        assert post_json("/msd/connect", {"mode": "drive"}) == {"success": True, "message": "MSD connected"}
        taken = drive.stat().st_mtime_ns  # the target's from now on: nothing of ours writes to it
        answer = json.loads(cut.communicate(timeout=60)[0])
        assert drive.stat().st_mtime_ns == taken
    finally:
        cut.kill()
        cut.wait()
    assert answer == {"success": False,
                      "message": "Bad request: The drive is connected to the target. Disconnect first."}, answer
    assert curl_json(*auth, "-X", "POST", f"{base}/msd/disconnect")["success"] is True
    assert names() == ["kept.bin"]
    fsck_partition(drive, tmp_path, "upload cut by a connect")

    # The body ends inside the file part.
    torn = tmp_path / "torn.body"
    torn.write_bytes(b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"torn.iso\"\r\n\r\n" +
                     os.urandom(3 * 1024 * 1024))
    answer = curl_json(*auth, "-H", "Content-Type: multipart/form-data; boundary=XyZ", "--data-binary", f"@{torn}",
                       f"{base}/msd/drive/files")
    assert answer == {"success": False,
                      "message": "Internal error: Multipart error: body ended inside the file part"}, answer

    # More than the volume has free (sparse here, so quick to send).
    huge = tmp_path / "huge.iso"
    with open(huge, "wb") as f:
        f.truncate(1100 << 20)
    answer = curl_json(*auth, "-F", f"file=@{huge}", f"{base}/msd/drive/files")
    assert answer == {"success": False, "message": "Bad request: Not enough free space on the drive"}, answer
    assert names() == ["kept.bin"]
    fsck_partition(drive, tmp_path, "torn body and full volume")

    # The room of each failed upload is free again: a file of nearly the whole volume (991 MiB of
    # clusters, 3 of them taken) fits.
    fits = tmp_path / "fits.iso"
    with open(fits, "wb") as f:
        f.truncate(960 << 20)
        f.seek(-6, os.SEEK_END)
        f.write(b"marker")
    assert curl_json(*auth, "-F", f"file=@{fits}", f"{base}/msd/drive/files")["success"] is True
    fsck_partition(drive, tmp_path, "a file filling the volume")
    assert icat(drive, "kept.bin") == kept.read_bytes()
    assert server.stop() == 0


def test_a_drive_larger_than_the_free_disk_is_refused(msd_server):
    server, root, data, base, auth = msd_server
    st = os.statvfs(data)
    free_mb = st.f_bavail * st.f_frsize >> 20
    if free_mb + 1024 > 131072:
        pytest.skip("the data disk has more free space than the largest drive")
    refused = curl_json(*auth, "-H", "Content-Type: application/json", "-d", json.dumps({"size_mb": free_mb + 1024}),
                        f"{base}/msd/drive/init")
    assert refused["success"] is False, refused
    assert refused["message"].startswith(f"Bad request: Not enough disk space for a {free_mb + 1024} MB drive"), refused
    assert not (data / "msd" / "ventoy" / "ventoy.img").exists()
    assert curl_json(*auth, "-H", "Content-Type: application/json", "-d", '{"size_mb":1024}',
                     f"{base}/msd/drive/init")["initialized"] is True
    assert server.stop() == 0


def test_an_image_name_that_is_not_utf8_still_lists_as_json(msd_server):
    server, root, data, base, auth = msd_server
    images = data / "msd" / "images"
    images.mkdir(parents=True, exist_ok=True)
    raw = b"caf\xe9-\xff.iso"
    with open(os.path.join(os.fsencode(images), raw), "wb") as f:
        f.write(b"x" * 4096)
    body = subprocess.run(["curl", "-sS", "--max-time", "30", *auth, f"{base}/msd/images"], capture_output=True,
                          check=True).stdout
    listed = json.loads(body.decode("utf-8"))
    assert [i["name"] for i in listed] == ["caf\ufffd-\ufffd.iso"], listed
    # The id still names the file by its bytes.
    connected = curl_json(*auth, "-H", "Content-Type: application/json", "-d",
                          json.dumps({"mode": "image", "image_id": listed[0]["id"]}), f"{base}/msd/connect")
    assert connected["success"] is True, connected
    assert (root / LUN / "file").read_bytes().strip() == os.fsencode(images) + b"/" + raw
    assert server.stop() == 0


class _SilentOrigin:
    """A far server that answers every request's head and then sends nothing, holding each
    connection open: the stalled downloads."""

    def __init__(self):
        import selectors
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.clients = []
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import selectors
        pending = {}
        while not self.stopped:
            for key, _ in self.selector.select(0.1):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.clients.append(conn)
                    pending[conn] = b""
                    self.selector.register(conn, selectors.EVENT_READ)
                    continue
                conn = key.fileobj
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(conn)
                    continue
                pending[conn] += data
                while b"\r\n\r\n" in pending[conn]:
                    _, pending[conn] = pending[conn].split(b"\r\n\r\n", 1)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")

    def close(self):
        self.stopped = True
        self.thread.join()
        for c in self.clients:
            c.close()
        self.listener.close()


def test_stalled_url_downloads_never_take_the_api_down(msd_server):
    """More stalled downloads than the blocking pool has threads: they wait their turn, and the
    image list, the system information and the devices still answer."""
    server, root, data, base, auth = msd_server
    origin = _SilentOrigin()
    try:
        import http.client
        port = int(base.split(":")[2].split("/")[0])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        ids = []
        for i in range(600):
            conn.request("POST", "/api/msd/images/download",
                         json.dumps({"url": f"http://127.0.0.1:{origin.port}/stalled/{i}.iso"}),
                         {"Content-Type": "application/json", "Cookie": auth[1].split(": ", 1)[1]})
            reply = json.loads(conn.getresponse().read())
            assert reply["status"] == "started", reply
            ids.append(reply["download_id"])
        conn.close()
        time.sleep(1)
        for path in ["/msd/images", "/info", "/devices"]:
            done = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", *auth,
                                   f"{base}{path}"], capture_output=True, text=True)
            assert done.returncode == 0 and done.stdout == "200", (path, done.stdout, done.stderr)
        assert len(origin.clients) <= 8, "only a few transfers run at once"
        # A queued download can still be cancelled.
        cancel = curl_json(*auth, "-H", "Content-Type: application/json", "-d",
                           json.dumps({"download_id": ids[-1]}), f"{base}/msd/images/download/cancel")
        assert cancel == {"success": True, "message": "Download cancelled"}
        # The queued downloads are dropped with the server: a fault at its exit shows here.
        code = server.stop()
        assert code == 0, server.proc.stderr.read().decode("utf-8", "replace")[:20000]
    finally:
        origin.close()


def test_a_client_that_asks_before_sending_is_told_to_go_on(msd_server, tmp_path):
    """curl asks with "Expect: 100-continue" for bodies over 1 MiB (or when told to) and, without
    an answer, waits a second before it sends: a streamed upload and a buffered route both answer
    at once."""
    server, root, data, base, auth = msd_server
    iso = tmp_path / "ask.iso"
    iso.write_bytes(os.urandom(2 * 1024 * 1024))
    cases = [
        (["-F", f"file=@{iso}", f"{base}/msd/images"], "ask.iso"),
        (["-H", "Expect: 100-continue", "-H", "Content-Type: application/json", "-d", '{"mode":"none"}',
          f"{base}/msd/connect"], "Invalid mode: none"),
    ]
    for args, answer in cases:
        done = subprocess.run(["curl", "-sS", "-v", "--max-time", "60", *auth, *args], capture_output=True)
        assert done.returncode == 0, done.stderr
        assert answer in done.stdout.decode(), done.stdout
        trace = done.stderr.decode(errors="replace")
        assert "< HTTP/1.1 100 Continue" in trace, trace
        assert "Done waiting for 100-continue" not in trace, trace
    assert server.stop() == 0
