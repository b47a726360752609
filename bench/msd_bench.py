#!/usr/bin/python3
"""Virtual-media uploads of the real binary against peers, in the same run.

- Image upload: curl -F of the same file to POST /api/msd/images and to nginx, which stores the
  request body in a file (client_body_in_file_only) and answers without reading it further.
  For each: MB/s of the whole request and the server's CPU time (utime + stime) per MB.
- Ventoy file write: the same file through POST /api/msd/drive/files (written into the exFAT
  volume as it arrives, the drive synced before the answer) against dd writing the same bytes
  into a file on the same disk and syncing it.

The servers (tessery, nginx) and dd run pinned to the same CPUs, curl on others (taskset), so
the figures compare like with like on a shared machine. Each figure is the median of the rounds
with the spread (lowest-highest) beside it.

Usage: msd_bench.py <tessery binary> [MiB per file] [rounds]
Environment: SERVER_CPUS (default "2,3"), CLIENT_CPUS (default "4,5").
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from server_wait import wait_http

TICK = os.sysconf("SC_CLK_TCK")
SERVER_CPUS = os.environ.get("SERVER_CPUS", "2,3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4,5")
UDC = "fe980000.usb"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [pid] + [int(p) for p in out]


def curl(*args):
    done = subprocess.run(["taskset", "-c", CLIENT_CPUS, "curl", "-sS", "--max-time", "600", *args],
                          capture_output=True, check=True)
    return done.stdout


def gadget_tree(root):
    for d in ["sys/kernel/config/usb_gadget", f"sys/class/udc/{UDC}", "dev", "proc", "sys/module/libcomposite"]:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "sys/class/udc", UDC, "state"), "w") as f:
        f.write("configured\n")
    with open(os.path.join(root, "proc/mounts"), "w") as f:
        f.write(f"configfs {root}/sys/kernel/config configfs rw 0 0\n")
    for i in range(4):
        open(os.path.join(root, "dev", f"hidg{i}"), "wb").close()


def ventoy_resources(directory):
    os.makedirs(directory, exist_ok=True)
    for name, size in (("boot.img", 512), ("core.img", 40000), ("ventoy.disk.img", 50000)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(os.urandom(size))


def start_tessery(binary, work):
    root, data = os.path.join(work, "platform"), os.path.join(work, "data")
    gadget_tree(root)
    env = dict(os.environ, TESSERY_PLATFORM_ROOT=root)
    port = free_port()
    args = ["taskset", "-c", SERVER_CPUS, binary, "--data-dir", data, "--http-port", str(port), "--address", "127.0.0.1"]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}/api"
    wait_http(f"{base}/health", proc)
    body = {"username": "admin", "password": "secret", "hid_backend": "otg", "hid_otg_udc": UDC, "msd_enabled": True}
    curl("-H", "Content-Type: application/json", "-d", json.dumps(body), f"{base}/setup/init")
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)
    ventoy_resources(os.path.join(data, "ventoy"))
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"{base}/health", proc)
    time.sleep(1)
    headers = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json",
                              "-d", '{"username":"admin","password":"secret"}', f"{base}/auth/login"],
                             capture_output=True, text=True, check=True).stdout
    sid = next(line.split("=", 1)[1].split(";")[0] for line in headers.splitlines()
               if line.lower().startswith("set-cookie:") and "tessery_session=" in line)
    return proc, base, ["-H", f"Cookie: tessery_session={sid}"], data


def start_nginx(work):
    # The workers run as an unprivileged user: they need a body directory they may write.
    os.chmod(work, 0o755)
    os.makedirs(os.path.join(work, "nginx-body"), exist_ok=True)
    os.chmod(os.path.join(work, "nginx-body"), 0o777)
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx-body;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{port};
    location /upload {{
      client_body_in_file_only on;
      proxy_pass http://127.0.0.1:1;
    }}
    location /ready {{ return 200 "ok"; }}
  }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_http(f"http://127.0.0.1:{port}/ready", proc)
    return proc, f"http://127.0.0.1:{port}/upload"


def timed(pids, fn):
    cpu0, t0 = cpu_seconds(pids), time.monotonic()
    fn()
    return time.monotonic() - t0, cpu_seconds(pids) - cpu0


def main():
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="msd-bench-")
    procs = []
    try:
        payload = os.path.join(work, "payload.iso")
        with open(payload, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        tessery, base, auth, data = start_tessery(binary, work)
        procs.append(tessery)
        nginx, nginx_url = start_nginx(work)
        procs.append(nginx)

        up_t, up_c, ng_t, ng_c = [], [], [], []
        for _ in range(rounds):
            t, c = timed(children(tessery.pid), lambda: curl(*auth, "-F", f"file=@{payload}", f"{base}/msd/images"))
            up_t.append(t), up_c.append(c)
            image = json.loads(curl(*auth, f"{base}/msd/images"))[0]
            curl(*auth, "-X", "DELETE", f"{base}/msd/images/{image['id']}")
            out = []
            t, c = timed(children(nginx.pid), lambda: out.append(
                curl("-F", f"file=@{payload}", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}", nginx_url)))
            # 502: the body was stored whole, then the (absent) upstream was tried.
            code, sent = out[0].decode().split()
            assert code == "502" and int(sent) > mib << 20, out
            ng_t.append(t), ng_c.append(c)
            for root, _, files in os.walk(os.path.join(work, "nginx-body")):
                for name in files:
                    os.remove(os.path.join(root, name))

        curl(*auth, "-H", "Content-Type: application/json", "-d", json.dumps({"size_mb": 1024 + 2 * mib}),
             f"{base}/msd/drive/init")
        vt, dd = [], []
        for i in range(rounds):
            t, _ = timed([], lambda: curl(*auth, "-F", f"file=@{payload};filename=p{i}.iso", f"{base}/msd/drive/files"))
            vt.append(t)
            curl(*auth, "-X", "DELETE", f"{base}/msd/drive/files/p{i}.iso")
            target = os.path.join(data, "dd-target.img")
            t, _ = timed([], lambda: subprocess.run(["taskset", "-c", SERVER_CPUS, "dd", f"if={payload}", f"of={target}", "bs=64K", "conv=fsync",
                                                     "status=none"], check=True))
            dd.append(t)
            os.remove(target)

        med = statistics.median
        rate = lambda times: f"{mib / med(times):7.1f} MB/s ({mib / max(times):.0f}-{mib / min(times):.0f})"
        print(f"file: {mib} MiB, rounds: {rounds}, servers on CPUs {SERVER_CPUS}, curl on {CLIENT_CPUS}")
        print(f"image upload   tessery {rate(up_t)}  {med(up_c) / mib * 1000:6.2f} ms CPU/MB")
        print(f"               nginx   {rate(ng_t)}  {med(ng_c) / mib * 1000:6.2f} ms CPU/MB")
        print(f"               ratio   {med(ng_t) / med(up_t):7.2f} of nginx's speed  "
              f"{med(up_c) / max(med(ng_c), 1e-9):6.2f}x its CPU per MB")
        print(f"ventoy write   tessery {rate(vt)} (upload into exFAT, synced)")
        print(f"               dd      {rate(dd)}")
        print(f"               ratio   {med(dd) / med(vt):7.2f} of dd's speed")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
