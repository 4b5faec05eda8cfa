#!/usr/bin/env python3
"""Writes the seed events of tunneld_kernel_event_fuzz: one well-formed event
per handler kind (u32 link word: module id | procedure << 16, then the payload)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "event_seeds")

def word(module, proc):
    return struct.pack("<I", module | proc << 16 | 0x80000000)

def sel(split, ranges):
    return struct.pack("<II", split, len(ranges)) + b"".join(struct.pack("<IIII", *r) for r in ranges)

RANGES = [(0x0A000002, 0x06000050, 0x0A000002, 0x06000050), (0x0A000001, 0, 0x0A000001, 0xFFFFFFFF)]
REF = struct.pack("<Q", 0x1122334455667788)
SPIS = struct.pack("<IIII", 0xAAAA, 50, 0xBBBB, 50)
soft = REF + struct.pack("<II", 0x15, 1) + SPIS + sel(1, RANGES)
hard = REF + struct.pack("<III", 0x15, 1, 1) + SPIS + sel(1, RANGES) + bytes([10, 0, 0, 2, 0x11, 0x94, 0, 0x44])
dfilter = struct.pack("<IBBI", 0, 3, 1, 60) + struct.pack("<IIII", 0x71, 0x72, 0x11, 0) + bytes(64) + b"\x01"

COOKIE = bytes(range(1, 21))
SPI = bytes([0xC0, 0xFF, 0xEE, 0x01])
IFACE = struct.pack("<I", 1)
TCP_SUM = bytes([10, 0, 0, 2, 10, 0, 0, 1, 0, 60, 0, 1, 0x40, 0, 0x85, 6, 0x04, 0xD2, 0, 80])
FRAG_SUM = bytes([10, 0, 0, 2, 10, 0, 0, 1, 0x05, 0xDC, 0, 7, 0x20, 185, 0x05, 17])
FILTER = bytes(range(0x11, 0x19)) + struct.pack("<I", 0x2A) + bytes(8)
PAIR = struct.pack("<IIIIIIII", 0x0A000001, 0x06000015, 0x0A000001, 0x06000015, 0x0A000002, 0x06000401,
                   0x0A000002, 0x06000401)

SEEDS = {
    "dropped_count": word(0, 0) + struct.pack("<I", 42),
    "start_dpd": word(1, 0) + REF,
    "peer_changed": word(1, 2) + REF + bytes([10, 0, 0, 9, 0x11, 0x94]),
    "ref_updated": word(1, 3) + REF,
    "soft_traffic": word(1, 4) + soft,
    "hard_expired": word(1, 7) + hard,
    "destroyed": word(1, 8) + bytes(range(96)),
    "invalid_spi": word(1, 9) + struct.pack("<IIIHHB", 0xC0FFEE, 1, 2, 3, 4, 1),
    "del_sa_pkt": word(1, 10) + REF + struct.pack("<IIHB", 5, 6, 7, 50),
    "bundle_request": word(2, 0) + struct.pack("<II", 0x31, 0) + struct.pack("<IIII", *RANGES[0]),
    "dfilt_info": word(2, 4) + dfilter,
    "fw_message": word(2, 6) + b"rule1\0nat\0line one\nline two\0",
    "fw_not_found": word(2, 8) + b"rule1\0nat\0",
    "in_log": word(3, 9) + bytes(28),
    "out_log": word(4, 35) + bytes(40) + b"rule\0",
    # The packet-event log's forms (summary: TCP 10.0.0.2:1234 -> 10.0.0.1:80 with its transport part).
    "log_packet": word(3, 6) + COOKIE + IFACE + TCP_SUM,
    "log_packet_value": word(4, 0) + struct.pack("<I", 5) + IFACE + TCP_SUM,
    "log_sa_packet": word(3, 26) + COOKIE + SPI + struct.pack("<I", 3) + IFACE + TCP_SUM + b"rule\0",
    "log_sa_lookup": word(3, 23) + COOKIE + SPI + IFACE + FRAG_SUM,
    "log_filter_packet": word(4, 31) + FILTER + struct.pack("<I", 1300) + IFACE + TCP_SUM + b"\x01\0web\0",
    "log_filter_action": word(3, 12) + FILTER + IFACE + TCP_SUM + b"\x01\0\x04rule\0proc\0",
    "log_filter_apply": word(3, 13) + FILTER + SPI + IFACE + TCP_SUM + b"\0\0rule\0proc\0",
    "log_fw_message": word(4, 26) + FILTER + IFACE + TCP_SUM + b"\0\0rule\0ftp\0one\ntwo\0",
    "log_dynfilter": word(4, 29) + PAIR + PAIR + FILTER + struct.pack("<IIII", 0x77, 0, 60, 0) + TCP_SUM
    + b"\x01\0rule\0ftp\0",
    "log_del_dynfilter": word(3, 20) + struct.pack("<IIQQQQ", 0x1F, 0, 1, 100, 2, 200),
    "log_replay": word(3, 25) + COOKIE + SPI + struct.pack("<II", 10, 4) + IFACE + TCP_SUM + b"r\0",
    "log_new_mtu": word(4, 35) + COOKIE + SPI + struct.pack("<I", 1400) + bytes([10, 0, 0, 9, 10, 0, 0, 8]) + b"m\0",
    "log_tunnel_outer": word(3, 32) + COOKIE + SPI + IFACE + bytes([10, 0, 0, 9, 10, 0, 0, 8]) + struct.pack("<I", 6)
    + b"o\0",
    "log_reasm": word(3, 33) + FRAG_SUM,
    # A 16-byte summary (no transport part) of a TCP packet: its ports must not be read (a finding of this target).
    "log_summary_without_transport": word(3, 33) + TCP_SUM[:14] + bytes([0x05, 6]),
    # A filter action without procedure whose code names a firewall-procedure message (a finding of this target).
    "log_filter_action_code_4": word(3, 21) + FILTER + IFACE + TCP_SUM + b"\x01\0\x04rule\0",
    "log_arp": word(3, 44) + bytes([0, 1, 2, 0, 0, 0, 0, 10, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1]),
    "overflow": word(5, 0) + struct.pack("<I", 9),
    "dfilter_record": dfilter,
    # Hard expiry with the soft flag and fewer outbound than inbound SAs (a finding of this target).
    "hard_unequal_lists": word(1, 7) + REF + struct.pack("<III", 0x15, 2, 0) + bytes(16) + sel(0, [])
    + bytes([10, 0, 0, 2, 0x11, 0x94, 0, 0x44]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
