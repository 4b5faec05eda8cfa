#!/usr/bin/python3
"""A gateway's configuration-address leases as its bridge module 22 shows them
(command 1 on a new session: every lease; then command 2 per lease), one line
per lease in ascending key order:
  IDREF IP FETCHED STATUS PEER_IP ID|RULE
(IDREF in hex, addresses dotted, FETCHED 0 or 1, STATUS the lease's code).
  leases.py TUNNELQ NETNS ROOT
  leases.py TUNNELQ NETNS ROOT --wait IDENTITY "IP FETCHED STATUS"
            until the lease whose peer identity text ends in IDENTITY (in quotes)
            reads so ("-": until there is none), asking again on each change of
            the gateway's log directory (its traces, VERBOSE_MODE_ON, say when a
            lease changes); 30 s at most
"""
import os
import socket
import struct
import subprocess
import sys


def call(tunnelq, ns, root, command, payload=""):
    args = ["ip", "netns", "exec", ns, tunnelq, "call", "22", str(command)] + ([payload] if payload else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=30, env=dict(os.environ, TOLVANE_ROOT=root))
    lines = r.stdout.split("\n")
    if r.returncode != 0 or lines[0].strip() != "code 0":
        raise RuntimeError(f"module 22 command {command}: {r.stdout}{r.stderr}")
    return bytes.fromhex(lines[1].strip()) if len(lines) > 1 else b""


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("lease record cut short")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def text(self):
        return self.take(self.u("I")).decode(errors="replace")

    def ids(self):
        return [self.u("Q") for _ in range(self.u("I"))]


def dotted(address):
    return socket.inet_ntoa(struct.pack(">I", address))


def leases(tunnelq, ns, root):
    """The lease lines, in key order."""
    lists = Reader(call(tunnelq, ns, root, 1))
    created, deleted = lists.ids(), lists.ids()
    if deleted:
        raise RuntimeError(f"a new session's first list names removed leases: {deleted}")
    for idref in created:
        r = Reader(call(tunnelq, ns, root, 2, struct.pack("<Q", idref).hex()))
        ip, key, ident, peer = r.u("I"), r.u("Q"), r.text(), r.u("I")
        fetched, status, _requested, _freed, rule = r.u("B"), r.u("I"), r.u("I"), r.u("I"), r.text()
        if key != idref or r.at != len(r.data):
            raise RuntimeError(f"lease {idref:016X}: record of {key:016X}, {len(r.data) - r.at} bytes left")
        yield f"{idref:016X} {dotted(ip)} {fetched} {status} {dotted(peer)} {ident}|{rule}"


def wait(tunnelq, ns, root, identity, want):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
    import charonlib as cl

    seen = []

    def reads():
        seen[:] = list(leases(tunnelq, ns, root))
        mine = [line for line in seen if line.split("|")[0].endswith(f'"{identity}"')]
        if want == "-":
            return not mine
        return len(mine) == 1 and " ".join(mine[0].split()[1:4]) == want

    try:
        cl.wait_for(reads, os.path.join(root, "var", "tolvane", "log"), what=f"{identity}'s lease")
    except TimeoutError:
        sys.exit(f"{identity}'s lease does not read '{want}'; the leases:\n" + "\n".join(seen))


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[4] == "--wait":
        wait(*sys.argv[1:4], *sys.argv[5:])
    elif len(sys.argv) == 4:
        for line in leases(*sys.argv[1:]):
            print(line)
    else:
        sys.exit(__doc__)
