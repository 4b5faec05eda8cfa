#!/usr/bin/python3
"""dnsmasq's leases as its lease file gives them, waited on through the
changes of the file's directory (30 s at most).
  dnsmasq_leases.py mac IDREF
            the MAC a lease key gives: its six low bytes, least significant first
  dnsmasq_leases.py wait FILE MAC ADDRESS
            until the lease file gives MAC the ADDRESS ("-": no lease at all)
  dnsmasq_leases.py wait-ready NETNS DIR
            until a dnsmasq listens on UDP port 67 in the namespace (DIR: where it logs)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402


def mac(idref):
    value = int(idref, 16)
    return ":".join(f"{(value >> (8 * i)) & 0xFF:02x}" for i in range(6))


def leased(path, address_of):
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return ""
    for line in lines:
        fields = line.split()
        if len(fields) >= 3 and fields[1] == address_of:
            return fields[2]
    return ""


def wait(path, who, want):
    want = "" if want == "-" else want
    try:
        cl.wait_for(lambda: leased(path, who) == want, os.path.dirname(path), what=f"lease of {who}")
    except TimeoutError:
        sys.exit(f"{who} has '{leased(path, who)}', not '{want}', in {path}:\n" + open(path).read())


def listening(ns):
    r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hulnp", "sport = :67"], capture_output=True, text=True)
    return "dnsmasq" in r.stdout


def main(argv):
    if len(argv) == 3 and argv[1] == "mac":
        print(mac(argv[2]))
    elif len(argv) == 5 and argv[1] == "wait":
        wait(*argv[2:5])
    elif len(argv) == 4 and argv[1] == "wait-ready":
        # Its log may come before its socket: asked again every 100 ms as well.
        try:
            cl.wait_for(lambda: listening(argv[2]), argv[3], what="dnsmasq listening", resend=0.1)
        except TimeoutError:
            sys.exit("dnsmasq does not listen on port 67")
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
