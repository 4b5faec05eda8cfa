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
