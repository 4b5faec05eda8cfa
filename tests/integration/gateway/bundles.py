#!/usr/bin/python3
"""A gateway's IPsec SA bundles as its bridge module 3 lists them (command 12,
then command 14 per bundle): one line per bundle,
  ID FILTER RULE ESP_SPI_IN ESP_SPI_OUT
(SPIs in hex, "-" without an ESP pair).
  bundles.py TUNNELQ NETNS ROOT
"""
import os
import struct
import subprocess
import sys


class Gone(RuntimeError):
    pass


def call(tunnelq, ns, root, command, payload=""):
    args = ["ip", "netns", "exec", ns, tunnelq, "call", "3", str(command)] + ([payload] if payload else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=30, env=dict(os.environ, TOLVANE_ROOT=root))
    lines = r.stdout.split("\n")
    if command == 14 and lines[0].strip() == "code 4":
        raise Gone()
    if r.returncode != 0 or not lines[0].startswith("code "):
        raise RuntimeError(f"module 3 command {command}: {r.stdout}{r.stderr}")
    return bytes.fromhex(lines[1].strip()) if len(lines) > 1 else b""


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("bundle record cut short")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def text(self):
        return self.take(self.u("I")).decode(errors="replace")


def part(r):
    """A pair's part record up to its flags: (SPI in, SPI out)."""
    r.u("I")
    r.text()
    # The SPIs as they go on the wire (the record holds them as stored).
    spi_in, spi_out = (struct.unpack(">I", r.take(4))[0] for _ in range(2))
    r.take(4 * 4 + 2 * 8 + 4)  # rekey SPI, creation time, two lifetimes, two limits, log level
    if r.u("B"):
        r.take(72)
    if r.u("B"):
        r.take(60)
    r.take(3 * 4)  # the two states and the flags
    return spi_in, spi_out


def bundle(data):
    r = Reader(data)
    r.take(8)
    r.text()
    r.take(20)
    for _ in range(2):
        r.take(16 * r.u("I"))
    r.take(4)
    _group, filt, rule = r.text(), r.text(), r.text()
    r.take(4 + 2)
    esp = None
    if r.u("B"):  # AH
        part(r)
        r.take(4)
        r.text()
    if r.u("B"):
        esp = part(r)
    return filt, rule, esp


def main():
    tunnelq, ns, root = sys.argv[1:4]
    listed = Reader(call(tunnelq, ns, root, 12))
    ids = [listed.u("I") for _ in range(listed.u("I"))]
    for i in ids:
        try:
            filt, rule, esp = bundle(call(tunnelq, ns, root, 14, struct.pack("<I", i).hex()))
        except Gone:
            continue  # it left between the two calls (a replaced bundle's end)
        spis = "%08X %08X" % esp if esp else "- -"
        print(i, filt, rule, spis)


if __name__ == "__main__":
    main()
