#!/usr/bin/python3
"""The cluster's bridge payloads for the node tests, through tunnelq:
  cluster_bridge.py TUNNELQ NETNS ROOT mode
      the node mode (module 19 command 3): 0, 1 or 2
  cluster_bridge.py TUNNELQ NETNS ROOT set-mode MODE
      module 19 command MODE (0 single, 1 passive, 2 active)
  cluster_bridge.py TUNNELQ NETNS ROOT stats
      the 516-byte statistics record (module 19 command 4) as NAME VALUE lines
      (periods, then CATEGORY.sent|recv.messages|bytes|errors)
  cluster_bridge.py TUNNELQ NETNS ROOT set-ha MODE GROUP PORT ADDR...
      the HA group written through the local parameters (module 13 command 0)
  cluster_bridge.py TUNNELQ NETNS ROOT filters
      the names of the filters the filter database holds (module 17 column 32)
"""
import os
import struct
import subprocess
import sys

PERIODS = ["single_start_at", "single_stop_at", "single_start_count", "active_start_at", "active_stop_at",
           "active_start_count", "passive_start_at", "passive_stop_at", "passive_start_count"]
CATEGORIES = ["total", "create_ike_sa", "update_ike_sa", "delete_ike_sa", "request_ike_sa_list", "get_ike_sa",
              "unknown", "ikecfg_sync", "ikecfg_del", "ikecfg_clear"]


def call(args, module, command, payload=b""):
    tunnelq, ns, root = args
    argv = ["ip", "netns", "exec", ns, tunnelq, "call", str(module), str(command)] + ([payload.hex()] if payload else [])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=dict(os.environ, TOLVANE_ROOT=root))
    lines = r.stdout.split("\n")
    if not lines[0].startswith("code "):
        raise RuntimeError(f"module {module} command {command}: {r.stdout}{r.stderr}")
    code = int(lines[0].split()[1])
    return code, bytes.fromhex(lines[1].strip()) if len(lines) > 1 and lines[1].strip() else b""


def text(value):
    data = value.encode()
    return struct.pack("<I", len(data)) + data


def main():
    args, what, rest = sys.argv[1:4], sys.argv[4], sys.argv[5:]
    if what == "mode":
        code, reply = call(args, 19, 3)
        if code != 0 or len(reply) != 4:
            raise RuntimeError(f"module 19 command 3: code {code}, {len(reply)} bytes")
        print(struct.unpack("<I", reply)[0])
    elif what == "set-mode":
        code, reply = call(args, 19, int(rest[0]))
        if code != 0 or reply:
            raise RuntimeError(f"module 19 command {rest[0]}: code {code}, {len(reply)} bytes")
    elif what == "stats":
        code, reply = call(args, 19, 4)
        if code != 0 or len(reply) != 516:
            raise RuntimeError(f"module 19 command 4: code {code}, {len(reply)} bytes")
        for i, name in enumerate(PERIODS):
            print(name, struct.unpack_from("<I", reply, 4 * i)[0])
        for c, name in enumerate(CATEGORIES):
            for d, direction in enumerate(["sent", "recv"]):
                for f, field in enumerate(["messages", "bytes", "errors"]):
                    offset = 36 + 48 * c + 24 * d + 8 * f
                    print(f"{name}.{direction}.{field}", struct.unpack_from("<Q", reply, offset)[0])
    elif what == "set-ha":
        mode, group, port, addresses = int(rest[0]), rest[1], int(rest[2]), rest[3:]
        payload = text("HA") + text("") + struct.pack("<i", mode) + text("") + text(group) + struct.pack("<I", port)
        payload += struct.pack("<i", 1) + struct.pack("<I", len(addresses)) + b"".join(text(a) for a in addresses)
        code, reply = call(args, 13, 0, payload)
        if code != 0:
            raise RuntimeError(f"module 13 command 0: code {code}")
    elif what == "filters":
        index = 0xFFFFFFFF
        while True:
            code, reply = call(args, 17, 32, struct.pack("<I", index))
            if code != 0 or len(reply) < 5:
                raise RuntimeError(f"module 17 command 32: code {code}, {len(reply)} bytes")
            index, end = struct.unpack_from("<IB", reply)
            if end:
                break
            length = struct.unpack_from("<I", reply, 5)[0]
            print(reply[9:9 + length].decode(errors="replace"))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
