"""Virtual media end to end: a temporary gadget tree, the real binary, curl, and the exFAT tools."""
import json
import os
import subprocess

import pytest

from api_client import curl, port_of, session_of, wait_ready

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
    env = {"TESSERY_PLATFORM_ROOT": str(root)}
    first = start_server(env=env, data_dir=data)
    wait_ready(first)
    setup = curl(port_of(first), "POST", "/api/setup/init",
                 body={"username": "admin", "password": "secret", "hid_backend": "otg",
                       "hid_otg_udc": UDC, "msd_enabled": True})
    assert setup.json()["success"] is True, setup.body
    assert first.stop() == 0
    # The controller starts with the gadget that start-up applies; the resources come with it.
    ventoy_resources(data / "msd" / "ventoy")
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
    assert again == {"success": False, "message": "Internal error: Image already exists: a_b_c.iso"}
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

    listed = curl_json(*auth, f"{base}/msd/images")
    assert sorted(i["name"] for i in listed) == ["a_b_c.iso", "big.img"]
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

    fetched = subprocess.run(["curl", "-sS", "-D", "-", *auth, f"{base}/msd/drive/files/isos/rescue.iso"],
                             capture_output=True, check=True).stdout
    head, _, body = fetched.partition(b"\r\n\r\n")
    assert body == payload.read_bytes()
    assert b"filename*=UTF-8''rescue.iso" in head
    listing = curl_json(*auth, f"{base}/msd/drive/files")
    assert listing == [{"path": "isos", "name": "isos", "size": 32768, "is_dir": True, "modified": None}]

    # While the target has the drive, nothing of ours writes to it.
    assert post_json("/msd/connect", {"mode": "drive"})["success"] is True
    assert (lun(root, "file"), lun(root, "ro"), lun(root, "cdrom")) == (str(drive), "0", "0")
    refused = curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive/files/isos/empty.txt")
    assert refused["success"] is False and "Disconnect first" in refused["message"], refused
    assert "Disconnect first" in curl_json(*auth, "-X", "DELETE", f"{base}/msd/drive")["message"]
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
    assert (usb / "1-1" / "authorized").read_text() == "1"
    missing = curl_json(*auth, "-H", "Content-Type: application/json", "-d", "[2, 9]", f"{base}/devices/usb/reset")
    assert missing["message"] == "IO error: USB reset failed for device 2-9: USB device 2-9 not found in sysfs"
    assert server.stop() == 0
