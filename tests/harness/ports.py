"""Loopback ports for servers a test starts later."""

import random
import socket


def ephemeral_low():
    """The lowest port the system hands out for outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        if low > 1024 + 4000:
            return low
    except (OSError, ValueError, IndexError):
        pass
    return 32768


def free_port():
    """A loopback port free a moment ago, for a server started later. Drawn below
    the ephemeral range: a port from bind(0) is one that any test's next outgoing
    connection may take before the server binds it."""
    high = ephemeral_low()
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randrange(max(1024, high - 12000), high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below %d" % high)
