#!/usr/bin/python3
"""A flood of malformed, truncated and duplicate IKE datagrams from outside.

flood.py TARGET SOURCE [--real HEX]... [--repeat N]

Sends with scapy from SOURCE (any address of 127.0.0.0/8) to TARGET's ports
500 and 4500 and prints one line: "sent=<n> logged=<m> silent=<k>", where
logged counts the datagrams the engine must refuse with one log line each
(an invalid message, or a message outside any SA) and silent the NAT
keepalives it drops without one. --real gives datagrams seen on the wire
(as sent to port 500): their truncated copies join the flood.
"""
import os
import random
import sys

from scapy.all import IP, UDP, Raw, conf, L3RawSocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ike_datagrams import header  # noqa: E402


def main():
    args = sys.argv[1:]
    target, source = args[0], args[1]
    real, repeat = [], 1
    i = 2
    while i < len(args):
        if args[i] == "--real":
            real.append(bytes.fromhex(args[i + 1]))
        elif args[i] == "--repeat":
            repeat = int(args[i + 1])
        i += 2
    rng = random.Random(4500)
    logged, silent = [], []  # (payload, port)

    for _ in range(repeat):
        # Short garbage (a one-byte 0x00 too): below the smallest header.
        for n in range(1, 28):
            body = bytes([0]) if n == 1 else bytes(rng.getrandbits(8) for _ in range(n))
            logged.append((body, 500))
        # Headers whose length runs past the datagram, or below a header's.
        for length in (29, 100, 0xFFFFFFFF, 0, 27):
            logged.append((header(rng.getrandbits(64), 0, 0, 0x20, 34, 0x08, 0, length), 500))
        # Unknown major versions.
        for version in (0x00, 0x30, 0xF0):
            logged.append((header(rng.getrandbits(64), 0, 0, version, 34, 0x08, 0, 28), 500))
        # Well formed, for SAs that do not exist: each is outside any SA; the
        # same datagram repeated is refused each time.
        stray = header(rng.getrandbits(64) | 1, rng.getrandbits(64) | 1, 0, 0x20, 37, 0x08, 5, 28)
        for _ in range(5):
            logged.append((stray, 500))
            logged.append((b"\0\0\0\0" + stray, 4500))
        for _ in range(10):
            logged.append((header(rng.getrandbits(64) | 1, 0, 0, 0x20, 34, 0x08, 1, 28), 500))
            logged.append((header(rng.getrandbits(64) | 1, rng.getrandbits(64), 0, 0x20, 35, 0x20, 1, 28), 500))
        # On the NAT traversal port: no marker, or a marker and too little.
        for n in (8, 30, 60):
            logged.append((b"\x01\x02\x03\x04" + bytes(n), 4500))
        logged.append((b"\0\0\0\0" + bytes(20), 4500))
        # Truncated copies of real messages (their SPIs may be known).
        for d in real:
            for cut in sorted({28, 32, len(d) // 2, len(d) - 1}):
                if 28 <= cut < len(d):
                    logged.append((d[:cut], 500))
        # NAT keepalives: dropped without a word.
        for _ in range(5):
            silent.append((b"\xff", 4500))
            silent.append((b"\xff", 500))

    everything = logged + silent
    rng.shuffle(everything)
    conf.verb = 0
    conf.L3socket = L3RawSocket  # loopback: the kernel routes 127/8 itself
    sock = L3RawSocket()
    for body, port in everything:
        sock.send(IP(src=source, dst=target) / UDP(sport=rng.randrange(1024, 65535), dport=port) / Raw(load=body))
    sock.close()
    print("sent=%d logged=%d silent=%d" % (len(everything), len(logged), len(silent)))


if __name__ == "__main__":
    main()
