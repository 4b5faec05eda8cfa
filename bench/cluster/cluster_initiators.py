#!/usr/bin/python3
"""charon initiators holding IKEv2 SAs with one responder, made as
bench/ike_setup/setup_bench.py's held runs make them (its charons, its
connections: one identity per initiator address, the preshared key "bench
psk", children toward 10.99.0.0/16; batches of 1000 loaded by vici):
  cluster_initiators.py start WORK COUNT RESPONDER ADDRESS:NETNS...
      one charon per initiator address in its namespace (directory
      WORK/initK), COUNT connections over them; returns once the initiators
      hold COUNT established IKE SAs, printing "held N" (fewer when a batch
      stays stuck below 98 %)
  cluster_initiators.py stop WORK
"""
import argparse
import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike_setup"))
import setup_bench as sb  # noqa: E402

cl = sb.cl


class Named:
    def __init__(self, name):
        self.name = name


def established(inits):
    return sum(total - halfopen for total, halfopen in (c.stats() for c in inits))


def start(work, count, responder, initiators):
    sb.RESPONDER = responder
    sb.INITIATORS = [a for a, _ in initiators]
    sb.ADDRESS_IDS = True
    inits = [sb.Charon(os.path.join(work, f"init{k}"), Named(ns), 32, False) for k, (_, ns) in enumerate(initiators)]
    run = sb.Run(argparse.Namespace(own_selectors=False), work, None, None)
    # The secret alone first; each batch then loads its own connections.
    run.load_to(inits, [0] * len(inits), False)
    loaded = [0] * len(inits)
    held = 0
    for target in list(range(1000, count, 1000)) + [count]:
        counts = sb.split(target, len(inits))
        sb.finish(run.load_to(inits, counts, False, wait=False, loaded=loaded))
        loaded = counts
        deadline = time.monotonic() + max(60, target / 20)
        while True:
            held = established(inits)
            if held >= target or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        sb.log(f"initiators: {held} IKE SAs established of {target}")
        if held < 0.98 * target:
            break
    print("held", held)


def main():
    what, work = sys.argv[1], sys.argv[2]
    if what == "start":
        start(work, int(sys.argv[3]), sys.argv[4], [tuple(w.split(":", 1)) for w in sys.argv[5:]])
    elif what == "stop":
        cl.stop_groups(sorted(glob.glob(os.path.join(work, "init*", "pid"))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
