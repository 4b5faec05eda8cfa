#!/usr/bin/python3
"""A checked TCP stream between the host networks that lasts until the test
says so: the sender writes pseudo-random bytes (a random MiB, each copy
stamped with its number) until it has sent at least MB mebibytes and the file
GO exists, then closes; each side prints the byte count and the sha256 of what
it sent or received. With MIBPS, the sender's kernel paces it to that many
mebibytes a second.
  stream.py receive PORT READY     listens; READY appears once it does
  stream.py send ADDRESS PORT MB GO [MIBPS]
"""
import hashlib
import os
import socket
import struct
import sys

MIB = 1 << 20
SO_MAX_PACING_RATE = 47  # bytes per second (socket.h)


def receive(port, ready):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    open(ready, "w").close()
    c, _ = s.accept()
    h, total = hashlib.sha256(), 0
    buffer = bytearray(MIB)
    view = memoryview(buffer)
    while True:
        n = c.recv_into(buffer)
        if n == 0:
            break
        h.update(view[:n])
        total += n
    print(total, h.hexdigest(), flush=True)


def send(address, port, mib, go, mibps=0):
    block = bytearray(os.urandom(MIB))
    c = socket.create_connection((address, port), timeout=120)
    if mibps:
        c.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, mibps * MIB)
    h, sent = hashlib.sha256(), 0
    while sent < mib or not os.path.exists(go):
        # Each copy differs, so a repeated or lost MiB changes the digest.
        struct.pack_into("<Q", block, 0, sent)
        c.sendall(block)
        h.update(block)
        sent += 1
    c.close()
    print(sent * MIB, h.hexdigest(), flush=True)


def main():
    if sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]) if len(sys.argv) > 6 else 0)


if __name__ == "__main__":
    main()
