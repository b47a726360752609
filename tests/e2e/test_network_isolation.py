"""The end-to-end tests run in a network namespace of their own (scripts/in-netns): loopback and a
veth pair with no route out, so that a forgotten override cannot send a packet off this machine."""
import errno
import os
import socket

import pytest

# Public addresses no test has a reason to reach: one IPv4, one IPv6.
OUTSIDE = [("1.1.1.1", 53, socket.AF_INET), ("2606:4700:4700::1111", 53, socket.AF_INET6)]


def routes_out():
    """Routes other than loopback's and the namespace's own veth subnet, from the kernel tables."""
    found = []
    with open("/proc/net/route") as f:
        for line in f.readlines()[1:]:
            iface, destination = line.split()[:2]
            if iface != "lo" and not iface.startswith("tessery"):
                found.append((iface, destination))
            elif destination == "00000000":
                found.append((iface, "default"))
    if os.path.exists("/proc/net/ipv6_route"):
        with open("/proc/net/ipv6_route") as f:
            for line in f:
                fields = line.split()
                destination, prefix, iface = fields[0], fields[1], fields[9]
                if destination == "0" * 32 and prefix == "00" and iface != "lo":
                    found.append((iface, "default"))
                elif iface not in ("lo",) and not iface.startswith("tessery"):
                    found.append((iface, destination))
    return found


def test_only_loopback_and_the_private_veth_exist():
    assert os.environ.get("TESSERY_NETNS") == "isolated", "not started through scripts/in-netns"
    names = {name for _, name in socket.if_nameindex()}
    assert names == {"lo", "tessery0", "tessery1"}
    # What programs that list /sys/class/net see, too.
    assert set(os.listdir("/sys/class/net")) == names
    assert routes_out() == []


@pytest.mark.parametrize("host,port,family", OUTSIDE)
def test_a_connection_to_an_outside_address_fails(host, port, family):
    # A UDP connect only looks the route up, so this first check sends nothing even where the
    # namespace is missing; the TCP attempt below runs only once it has shown there is no route.
    probe = socket.socket(family, socket.SOCK_DGRAM)
    with probe, pytest.raises(OSError) as unrouted:
        probe.connect((host, port))
    assert unrouted.value.errno == errno.ENETUNREACH

    stream = socket.socket(family, socket.SOCK_STREAM)
    stream.settimeout(5)
    with stream, pytest.raises(OSError) as refused:
        stream.connect((host, port))
    assert refused.value.errno == errno.ENETUNREACH


def test_loopback_and_the_private_address_still_carry_traffic():
    for address in ("127.0.0.1", "10.254.254.1"):
        with socket.socket() as server:
            server.bind((address, 0))
            server.listen()
            with socket.create_connection(server.getsockname(), timeout=5) as client:
                accepted, _ = server.accept()
                with accepted:
                    client.sendall(b"ping")
                    assert accepted.recv(4) == b"ping"
