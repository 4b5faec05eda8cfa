#!/usr/bin/python3
"""ESP and AH packets built and opened by scapy's IPsec layer, as an
independent oracle for the packet module's transforms.

Reads one JSON list of operations on standard input and prints one line per
operation: the resulting IPv4 packet in hex, or "ERR <reason>".

Each operation: op ("encrypt" or "decrypt"), proto ("ESP" or "AH"), spi,
crypt (scapy's name or null), crypt_key (hex), icv (combined-mode ICV size),
auth (scapy's name or null), auth_key (hex), seq, iv (hex, encrypt only, or
null for a fresh one), esn (high sequence word, or null), packet (hex).
"""
import json
import sys

from scapy.layers.inet import IP
from scapy.layers.ipsec import AH, ESP, SecurityAssociation


def run(op):
    kwargs = {"spi": op["spi"], "seq_num": op.get("seq", 1)}
    if op["proto"] == "ESP":
        kwargs["crypt_algo"] = op["crypt"] or "NULL"
        kwargs["crypt_key"] = bytes.fromhex(op.get("crypt_key") or "")
        if op.get("icv"):
            kwargs["crypt_icv_size"] = op["icv"]
    kwargs["auth_algo"] = op.get("auth") or "NULL"
    kwargs["auth_key"] = bytes.fromhex(op.get("auth_key") or "")
    if op.get("esn") is not None:
        kwargs["esn_en"] = True
        kwargs["esn"] = op["esn"]
    sa = SecurityAssociation(ESP if op["proto"] == "ESP" else AH, **kwargs)
    pkt = IP(bytes.fromhex(op["packet"]))
    if op["op"] == "encrypt":
        extra = {"seq_num": op.get("seq", 1)}
        if op["proto"] == "ESP" and op.get("iv"):
            extra["iv"] = bytes.fromhex(op["iv"])
        return bytes(sa.encrypt(pkt, **extra)).hex()
    return bytes(sa.decrypt(pkt)).hex()


def main():
    for op in json.load(sys.stdin):
        try:
            print(run(op))
        except Exception as e:  # one failed operation must not hide the others
            print("ERR %s: %s" % (type(e).__name__, str(e).replace("\n", " ")))


if __name__ == "__main__":
    main()
