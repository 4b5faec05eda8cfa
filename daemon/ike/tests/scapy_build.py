#!/usr/bin/python3
"""Datagrams built by python3-scapy for the check tests: one per line,
"name expected-error local-port hex" (expected 0: passes)."""
from scapy.contrib.ikev2 import IKEv2, IKEv2_payload, IKEv2_payload_KE, IKEv2_payload_Nonce, IKEv2_payload_VendorID
from scapy.layers.isakmp import ISAKMP, ISAKMP_payload_Nonce, ISAKMP_payload_VendorID
from scapy.packet import Raw

DPD = bytes.fromhex("afcad71368a1f1c96b8696fc77570100")
RFC3947 = bytes.fromhex("4a131c81070358455c5728f20e95452f")
SPI = b"\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7"


def v2(**kw):
    return IKEv2(init_SPI=SPI, exch_type=34, flags="Initiator", **kw)


rows = [
    ("ike2-init", 0, 500, v2() / IKEv2_payload_KE(next_payload=40, group=14, load=bytes(256))
     / IKEv2_payload_Nonce(next_payload=43, load=b"N" * 32)
     / IKEv2_payload_VendorID(vendorID=DPD)),
    ("ike1-mm", 0, 500, ISAKMP(init_cookie=SPI, exch_type=2) / ISAKMP_payload_Nonce(load=b"n" * 20)
     / ISAKMP_payload_VendorID(load=RFC3947)),
    ("longer-header", 105, 500, v2(length=200) / IKEv2_payload_Nonce(load=b"N" * 32)),
    ("short-header", 104, 500, v2(length=20) / IKEv2_payload_Nonce(load=b"N" * 32)),
    ("payload-past-end", 106, 500, v2() / IKEv2_payload_Nonce(length=60, load=b"N" * 32)),
    ("major-3", 113, 500, IKEv2(init_SPI=SPI, exch_type=34, version=0x30)),
    ("unknown-critical", 126, 500, v2(next_payload=49) / Raw(bytes([0, 0x80, 0, 8]) + b"xxxx")),
    ("short-nonce", 127, 500, v2() / IKEv2_payload_Nonce(load=b"N" * 4)),
    ("seventy", 109, 500, v2() / b"".join(bytes(IKEv2_payload_Nonce(next_payload=40 if i < 69 else 0, load=b"N" * 8))
                                           for i in range(70))),
]
for name, error, port, pkt in rows:
    data = bytes(pkt)
    if name == "seventy":
        data = bytes(v2(next_payload=40, length=28 + 70 * 12)) + bytes(pkt)[28:]
    print(name, error, port, data.hex())
# On the NAT-traversal port without the zero marker.
print("no-marker", 110, 4500, (b"\x01\x02\x03\x04" + bytes(v2() / IKEv2_payload_Nonce(load=b"N" * 32))).hex())
print("marker", 0, 4500, (bytes(4) + bytes(v2() / IKEv2_payload_Nonce(load=b"N" * 32))).hex())
