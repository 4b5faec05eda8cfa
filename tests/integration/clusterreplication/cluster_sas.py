#!/usr/bin/python3
"""A gateway's IKE SAs as bridge module 2 lists them, through tunnelq:
  cluster_sas.py TUNNELQ NETNS ROOT [count]
one SA a line (command 9's list, then command 11's record of each):
  REF SPI_I SPI_R VERSION STATE LOCAL REMOTE MY_ID PEER_ID RULE MSGS_SENT MSGS_RECV FLAGS
REF and the SPIs (the initiator's first, on either side) are their 8 bytes
in memory order (hex), the addresses
dotted with their ports, the identities as the daemon prints them (spaces
as "_"), FLAGS the record's state flags (1: from the cluster). An SA whose
record cannot be had (gone meanwhile, busy twice) is left out. With count,
only the number of SAs command 9 lists.
"""
import os
import socket
import struct
import subprocess
import sys


def calls(args, words):
    tunnelq, ns, root = args
    r = subprocess.run(["ip", "netns", "exec", ns, tunnelq, "calls", *words], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, TOLVANE_ROOT=root))
    lines = r.stdout.split("\n")
    out = []
    for i in range(0, len(lines) - 1, 2):
        if not lines[i].startswith("code "):
            break
        out.append((int(lines[i].split()[1]), bytes.fromhex(lines[i + 1].strip())))
    return out


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        value = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return value if len(value) > 1 else value[0]

    def text(self):
        n = self.take("I")
        value = self.data[self.at:self.at + n].decode(errors="replace")
        self.at += n
        return value


def refs(args):
    answers = calls(args, ["2:9"])
    if not answers or answers[0][0] != 0:
        raise SystemExit(f"module 2 command 9: {answers}")
    r = Reader(answers[0][1])
    return [r.take("Q") for _ in range(r.take("I"))]


def dotted(address, port):
    return f"{socket.inet_ntoa(struct.pack('>I', address))}:{port}"


def record(data):
    r = Reader(data)
    role, major, minor, goal, state, peer_type, exchange, start = r.take("8I")
    _, spi_i, spi_r = r.take("3Q")
    local, local_port, remote, remote_port = r.take("4I")
    r.take("6I")
    _, _, flags, _ = r.take("4I")
    r.take("5I")
    r.take("3I")
    r.take("Q")
    r.take("2I")
    r.take("4Q")
    sent, received = r.take("2I")
    r.take("14I")
    _, my_id, _, peer_id, rule = r.text(), r.text(), r.text(), r.text(), r.text()
    hexed = [struct.pack("<Q", v).hex() for v in (spi_i, spi_r)]
    return [*hexed, str(major), str(state), dotted(local, local_port), dotted(remote, remote_port),
            my_id.replace(" ", "_") or "-", peer_id.replace(" ", "_") or "-", rule or "-", str(sent),
            str(received), str(flags)]


def main():
    args = sys.argv[1:4]
    listed = refs(args)
    if sys.argv[4:] == ["count"]:
        print(len(listed))
        return
    for ref in listed:
        hexref = struct.pack("<Q", ref).hex()
        for _ in range(2):  # a busy SA answers its record at the second asking
            answers = calls(args, [f"2:11:{hexref}"])
            if answers and answers[0][0] == 0 and answers[0][1]:
                print(hexref, " ".join(record(answers[0][1])))
                break


if __name__ == "__main__":
    main()
