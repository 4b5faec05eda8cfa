#!/usr/bin/python3
"""A cluster peer for the transport tests, with its own seal written from
the channel's description over python3-cryptography (the oracle).

  seal_peer.py send --bind ADDR --to ADDR --port P   < JSON list of datagrams
      each {"inner": hex, "key": text or null (unsealed), "epoch": n,
            "counter": n, "sender": addr (ADDR unless given),
            "flip": bit index or null, "raw": hex (sent as is)}
  seal_peer.py flood --sources FIRST --count N --to ADDR --port P --raw HEX
                     [--iface A]
      the datagram HEX from each of N source addresses counted up from
      FIRST, over a raw socket (root); to a group out of the interface of
      the address A
  seal_peer.py seal --key K --epoch E --counter C --sender A < hex inner
      -> hex sealed
  seal_peer.py open --key K                         < hex sealed -> hex inner
      ("tag" when the tag fails)
  seal_peer.py recv --port P --count N [--group G --iface A ...] [--bind A]
                    [--key K]
      prints "ready" once bound, then one JSON line per datagram:
      {"src": addr, "wire": hex, "inner": hex or null, "epoch": n,
       "counter": n, "sender": addr}

A sealed datagram: a 20-byte head of the epoch (8 bytes, big-endian), the
counter (8 bytes, big-endian) and the sender's address (4 bytes), then
AES-256-GCM of the inner datagram with the key HKDF-SHA256(KEY, salt
"kormine cluster seal v2", info sender address and epoch), the nonce 4 zero
bytes and the counter, and the head as associated data.
"""
import argparse
import ipaddress
import json
import socket
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"kormine cluster seal v2"
HEAD = 20


def datagram_key(key, sender, epoch):
    info = socket.inet_aton(sender) + struct.pack(">Q", epoch)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(key)


def seal(key, epoch, counter, sender, inner):
    head = struct.pack(">QQ", epoch, counter) + socket.inet_aton(sender)
    nonce = b"\0\0\0\0" + struct.pack(">Q", counter)
    return head + AESGCM(datagram_key(key, sender, epoch)).encrypt(nonce, inner, head)


def open_sealed(key, wire):
    """(epoch, counter, sender, inner); inner None when the tag fails."""
    if len(wire) < HEAD + 16:
        return None, None, None, None
    epoch, counter = struct.unpack(">QQ", wire[:16])
    sender = socket.inet_ntoa(wire[16:HEAD])
    nonce = b"\0\0\0\0" + wire[8:16]
    try:
        inner = AESGCM(datagram_key(key, sender, epoch)).decrypt(nonce, wire[HEAD:], wire[:HEAD])
    except InvalidTag:
        inner = None
    return epoch, counter, sender, inner


def send(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.bind, 0))
    for d in json.load(sys.stdin):
        if d.get("raw") is not None:
            wire = bytes.fromhex(d["raw"])
        elif d.get("key") is None:
            wire = bytes.fromhex(d["inner"])
        else:
            sender = d.get("sender") or args.bind
            wire = bytearray(seal(d["key"].encode(), d["epoch"], d["counter"], sender, bytes.fromhex(d["inner"])))
            if d.get("flip") is not None:
                wire[d["flip"] // 8] ^= 1 << (d["flip"] % 8)
            wire = bytes(wire)
        s.sendto(wire, (args.to, args.port))
    print("sent", flush=True)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def flood(args):
    payload = bytes.fromhex(args.raw)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    if args.iface:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.iface))
    first = int(ipaddress.IPv4Address(args.sources))
    to = socket.inet_aton(args.to)
    udp_length = 8 + len(payload)
    for i in range(args.count):
        source = struct.pack("!I", first + i)
        udp = struct.pack("!HHHH", args.port, args.port, udp_length, 0)
        pseudo = source + to + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_length)
        udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp + payload) or 0xFFFF)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_length, i & 0xFFFF, 0, 64, socket.IPPROTO_UDP, 0,
                         source, to)
        s.sendto(ip + udp + payload, (args.to, 0))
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
        line = {"src": src, "wire": wire.hex(), "inner": None, "epoch": None, "counter": None, "sender": None}
        if args.key is not None:
            line["epoch"], line["counter"], line["sender"], inner = open_sealed(args.key.encode(), wire)
            line["inner"] = inner.hex() if inner is not None else None
        else:
            line["inner"] = wire.hex()
        print(json.dumps(line), flush=True)


def seal_one(args):
    inner = bytes.fromhex(sys.stdin.read().strip())
    print(seal(args.key.encode(), args.epoch, args.counter, args.sender, inner).hex())


def open_one(args):
    _epoch, _counter, _sender, inner = open_sealed(args.key.encode(), bytes.fromhex(sys.stdin.read().strip()))
    print("tag" if inner is None else inner.hex())


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    ps = sub.add_parser("send")
    ps.add_argument("--bind", required=True)
    ps.add_argument("--to", required=True)
    ps.add_argument("--port", type=int, required=True)
    pf = sub.add_parser("flood")
    pf.add_argument("--sources", required=True)
    pf.add_argument("--count", type=int, required=True)
    pf.add_argument("--to", required=True)
    pf.add_argument("--port", type=int, required=True)
    pf.add_argument("--raw", required=True)
    pf.add_argument("--iface")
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
    pseal.add_argument("--sender", required=True)
    popen = sub.add_parser("open")
    popen.add_argument("--key", required=True)
    args = p.parse_args()
    {"send": send, "flood": flood, "recv": recv, "seal": seal_one, "open": open_one}[args.mode](args)


if __name__ == "__main__":
    main()
