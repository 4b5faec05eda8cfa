#!/usr/bin/env python3
"""Writes the seeds of tunneld_lsp_listener_fuzz: a selector byte (0 settings,
1 a reason, 2 a reason and a policy text), then the payload."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "listener_seeds")


def s(text):
    raw = text.encode()
    return struct.pack("<I", len(raw)) + raw


def i(v):
    return struct.pack("<i", v)


def settings(timeout=10, ddp=1, level=2):
    pmp = s("10.0.0.1:4500") + i(3) + i(0) + i(0) + i(4) + s("CN=gw") + s("") + s("") + i(timeout)
    return i(1) + i(ddp) + s("/etc/policy.txt") + pmp + i(level)


seeds = {
    "settings": b"\0" + settings(),
    "settings_timeout0": b"\0" + settings(timeout=0),
    "settings_short": b"\0" + settings()[:-2],
    "reason": b"\1" + s("console"),
    "reason_text": b"\2" + s("console") + s("FILTER pass all\n"),
    "reason_cut": b"\2" + s("console") + struct.pack("<I", 99),
}
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
