#!/usr/bin/python3
"""A cluster peer for the transport tests, with its own seal written from
the channel's description over python3-cryptography (the oracle).

  seal_peer.py send --bind ADDR --to ADDR --port P   < JSON list of datagrams
      each {"inner": hex, "key": text or null (unsealed), "epoch": n,
            "counter": n, "flip": bit index or null, "raw": hex (sent as is)}
  seal_peer.py seal --key K --epoch E --counter C   < hex inner -> hex sealed
  seal_peer.py open --key K                         < hex sealed -> hex inner
      ("tag" when the tag fails)
  seal_peer.py recv --port P --count N [--group G --iface A ...] [--bind A]
                    [--key K]
      prints "ready" once bound, then one JSON line per datagram:
      {"src": addr, "wire": hex, "inner": hex or null, "epoch": n, "counter": n}

A sealed datagram: epoch (8 bytes, big-endian), counter (8 bytes,
big-endian), then AES-256-GCM of the inner datagram with the key
HKDF-SHA256(KEY, salt "kormine cluster seal v1", info epoch), the nonce 4 zero
bytes and the counter, and the 16-byte head as associated data.
"""
import argparse
import json
import socket
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"kormine cluster seal v1"
HEAD = 16


def datagram_key(key, epoch):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=struct.pack(">Q", epoch)).derive(key)


def seal(key, epoch, counter, inner):
    head = struct.pack(">QQ", epoch, counter)
    nonce = b"\0\0\0\0" + struct.pack(">Q", counter)
    return head + AESGCM(datagram_key(key, epoch)).encrypt(nonce, inner, head)


def open_sealed(key, wire):
    """(epoch, counter, inner) or (epoch, counter, None) when the tag fails."""
    if len(wire) < HEAD + 16:
        return None, None, None
    epoch, counter = struct.unpack(">QQ", wire[:HEAD])
    nonce = b"\0\0\0\0" + wire[8:HEAD]
    try:
        return epoch, counter, AESGCM(datagram_key(key, epoch)).decrypt(nonce, wire[HEAD:], wire[:HEAD])
    except InvalidTag:
        return epoch, counter, None


def send(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.bind, 0))
    for d in json.load(sys.stdin):
        if d.get("raw") is not None:
            wire = bytes.fromhex(d["raw"])
        elif d.get("key") is None:
            wire = bytes.fromhex(d["inner"])
        else:
            wire = bytearray(seal(d["key"].encode(), d["epoch"], d["counter"], bytes.fromhex(d["inner"])))
            if d.get("flip") is not None:
                wire[d["flip"] // 8] ^= 1 << (d["flip"] % 8)
            wire = bytes(wire)
        s.sendto(wire, (args.to, args.port))
    print("sent", flush=True)


def recv(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.bind or args.group or "", args.port))
    for iface in args.iface:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(args.group) + socket.inet_aton(iface))
    s.settimeout(60)
    print("ready", flush=True)
    for _ in range(args.count):
        wire, (src, _port) = s.recvfrom(65535)
        line = {"src": src, "wire": wire.hex(), "inner": None, "epoch": None, "counter": None}
        if args.key is not None:
            line["epoch"], line["counter"], inner = open_sealed(args.key.encode(), wire)
            line["inner"] = inner.hex() if inner is not None else None
        else:
            line["inner"] = wire.hex()
        print(json.dumps(line), flush=True)


def seal_one(args):
    print(seal(args.key.encode(), args.epoch, args.counter, bytes.fromhex(sys.stdin.read().strip())).hex())


def open_one(args):
    _epoch, _counter, inner = open_sealed(args.key.encode(), bytes.fromhex(sys.stdin.read().strip()))
    print("tag" if inner is None else inner.hex())


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    ps = sub.add_parser("send")
    ps.add_argument("--bind", required=True)
    ps.add_argument("--to", required=True)
    ps.add_argument("--port", type=int, required=True)
    pr = sub.add_parser("recv")
    pr.add_argument("--port", type=int, required=True)
    pr.add_argument("--count", type=int, required=True)
    pr.add_argument("--group")
    pr.add_argument("--iface", action="append", default=[])
    pr.add_argument("--bind")
    pr.add_argument("--key")
    pseal = sub.add_parser("seal")
    pseal.add_argument("--key", required=True)
    pseal.add_argument("--epoch", type=int, required=True)
    pseal.add_argument("--counter", type=int, required=True)
    popen = sub.add_parser("open")
    popen.add_argument("--key", required=True)
    args = p.parse_args()
    {"send": send, "recv": recv, "seal": seal_one, "open": open_one}[args.mode](args)


if __name__ == "__main__":
    main()
