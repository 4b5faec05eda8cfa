#!/usr/bin/python3
"""First IKEv2 messages from one address, each with an initiator SPI of its own.

    halfopen_flood.py MODE COUNT TARGET [SECONDS [PACE]]

MODE init: well-formed IKE_SA_INIT requests (AES-CBC-128, HMAC-SHA2-256,
MODP-2048) that a responder answers and then holds half-open; prints the
number of answers received within SECONDS (default 40; the held SAs
leave 60 s after they were made).
MODE refused: the same with exchange type 255 (refused by the SA they make);
prints 0.
Sent from UDP port 500 of this namespace to TARGET:500, PACE seconds apart
(default 0.002, which the responder's socket buffer absorbs; 0 as fast as
this program can send, answers not read).
"""
import os
import socket
import struct
import sys
import time


def transform(last, kind, ident, attrs=b""):
    return struct.pack("!BBHBBH", 0 if last else 3, 0, 8 + len(attrs), kind, 0, ident) + attrs


def payload(next_type, body):
    return struct.pack("!BBH", next_type, 0, 4 + len(body)) + body


def request(spi, exchange):
    transforms = (transform(False, 1, 12, struct.pack("!HH", 0x800E, 128)) + transform(False, 2, 5) +
                  transform(False, 3, 12) + transform(True, 4, 14))
    proposal = struct.pack("!BBHBBBB", 0, 0, 8 + len(transforms), 1, 1, 0, 4) + transforms
    sa = payload(34, proposal)  # next: KE
    ke = payload(40, struct.pack("!HH", 14, 0) + os.urandom(256))  # next: Nonce
    nonce = payload(0, os.urandom(32))
    body = sa + ke + nonce
    header = struct.pack("!QQBBBBII", spi, 0, 33, 0x20, exchange, 0x08, 0, 28 + len(body))
    return header + body


def main():
    mode, count, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 40.0
    pace = float(sys.argv[5]) if len(sys.argv) > 5 else 0.002
    exchange = 34 if mode == "init" else 255
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 500))
    answered = set()

    def take(wait):
        s.settimeout(wait)
        try:
            data = s.recv(65536)
        except (socket.timeout, BlockingIOError):
            return False
        if len(data) >= 28 and data[18] == 34 and data[19] & 0x20:
            answered.add(data[:8])
        return True

    base = int.from_bytes(os.urandom(4), "big") << 32
    for i in range(count):
        s.sendto(request(base + i + 1, exchange), (target, 500))
        # The answers so far are read between sends: the socket keeps few.
        end = time.time() + pace
        while time.time() < end:
            take(0.001)
    end = time.time() + seconds
    while mode == "init" and len(answered) < count and time.time() < end:
        take(0.05)
    print(len(answered))


if __name__ == "__main__":
    main()
