#!/usr/bin/python3
"""Writes a pcap of one ESP tunnel packet made by scapy (an ICMP echo from
10.1.0.1 to 10.2.0.1 inside), as a peer would send it with the given SA.
  esp_oracle.py OUT.pcap SRC DST SPI CIPHER KEYHEX AUTH AUTHKEYHEX"""
import sys
import warnings

warnings.filterwarnings("ignore")
from scapy.all import ICMP, IP, wrpcap  # noqa: E402
from scapy.layers.ipsec import ESP, SecurityAssociation  # noqa: E402

out, src, dst, spi, cipher, key, auth, auth_key = sys.argv[1:9]
sa = SecurityAssociation(ESP, spi=int(spi, 16), crypt_algo=cipher, crypt_key=bytes.fromhex(key),
                         auth_algo=auth, auth_key=bytes.fromhex(auth_key) if auth_key else None,
                         tunnel_header=IP(src=src, dst=dst))
wrpcap(out, [sa.encrypt(IP(src="10.1.0.1", dst="10.2.0.1") / ICMP(id=0x4b4d))])
