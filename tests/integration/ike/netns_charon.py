#!/usr/bin/python3
"""charon as an IKE peer in a network namespace of its own (see charonlib).

  netns_charon.py start DIR NS --remote ADDR --remote-port PORT --version 1|2
  netns_charon.py initiate DIR
  netns_charon.py stop DIR
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charonlib as cl  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "initiate", "stop"])
    ap.add_argument("dir")
    ap.add_argument("ns", nargs="?")
    ap.add_argument("--remote", default="127.0.0.1")
    ap.add_argument("--remote-port", type=int, default=500)
    ap.add_argument("--version", type=int, default=2)
    a = ap.parse_args()
    peer = cl.Charon(a.dir, a.ns, "127.0.0.1", a.remote, version=a.version, remote_port=a.remote_port) \
        if a.command == "start" else None
    try:
        if a.command == "start":
            peer.start()
        elif a.command == "initiate":
            # Do not wait: the peer under test does not answer.
            r = cl.Charon.swanctl_at(a.dir, "--initiate", "--ike", "t", "--timeout", "-1")
            if r.returncode != 0:
                sys.exit("swanctl --initiate: " + r.stdout + r.stderr)
        else:
            cl.stop_group(os.path.join(os.path.abspath(a.dir), "pid"))
    except (RuntimeError, TimeoutError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main()
