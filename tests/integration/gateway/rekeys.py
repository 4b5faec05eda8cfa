#!/usr/bin/python3
"""A gateway's child SA rekeys and bundle deletions as its event log shows
them (bin_log.txt: a record per line, its continuation lines indented).
  rekeys.py count LOG PURPOSE [ROLE]  exchanges completed with that purpose
      (in that role, Initiator or Responder, when given)
  rekeys.py deletions LOG LOW HIGH [PEERLOG]  checks that a bundle left
      (379, with its pairs 378) for each child rekey, no sooner than LOW
      seconds and within HIGH seconds after it (the log's times are whole
      seconds); prints the count of rekeys, or the fault on stderr (exit 1;
      exit 2 while a bundle is still to leave). With PEERLOG the peer's
      rekeys count too: an IKEv1 responder's Quick Mode does not know it
      replaces a bundle.
  rekeys.py expiries LOG HIGH [PEERLOG]  the same for bundles that leave at
      their hard lifetime (IKEv1): each rekey's replaced bundle leaves no
      sooner than the rekey and within HIGH seconds after it, and its pairs'
      records (378) give the reason TimeExpired after their whole lifetime.
      The time from the rekey is not bounded below: a Quick Mode slowed by a
      retransmission completes that much nearer the old bundle's end.
"""
import datetime
import re
import sys

RECORD = re.compile(r"^(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)\t")


def records(path):
    """(time, text) per record, the continuation lines joined to it."""
    out = []
    for line in open(path, errors="replace"):
        m = RECORD.match(line)
        if m:
            out.append([datetime.datetime.strptime(m.group(1), "%Y.%m.%d %H:%M:%S"), line])
        elif out:
            out[-1][1] += line
    return out


def completed(recs, purpose, role=""):
    return [(t, text) for t, text in recs
            if f"\tExchange completed ({role}" in text and f"Purpose:\t{purpose}" in text]


SPIS = re.compile(r"SPI\(in/out\)=([0-9A-F]+/[0-9A-F]+)")
LIFE = re.compile(r"Life time: \t?(\d+) \(exp\. (\d+)\) sec\.")


def expiry_fault(bundle, pairs):
    """Why a deleted bundle did not leave at its pairs' hard lifetime, or ""
    (the whole-second times may make the lifetime read one short)."""
    spis = SPIS.findall(bundle)
    if not spis:
        return "names no SPIs"
    for spi in spis:
        record = next((p for p in pairs if f"SPI(in/out)={spi}" in p), None)
        if record is None:
            return f"has no pair record for {spi}"
        life = LIFE.search(record)
        if "Reason: \tTimeExpired" not in record or life is None or int(life.group(1)) < int(life.group(2)) - 1:
            return f"left before its hard lifetime ({spi}): {' '.join(record.split())}"
    return ""


def main():
    what, path = sys.argv[1], sys.argv[2]
    recs = records(path)
    if what == "count":
        print(len(completed(recs, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")))
        return 0
    if what == "expiries":
        low, high, peer = 0, int(sys.argv[3]), sys.argv[4:5]
    else:
        low, high, peer = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:6]
    rekeys = completed(recs, "Rekey existing IPsec SA(s)")
    if peer:
        rekeys = sorted(rekeys + completed(records(peer[0]), "Rekey existing IPsec SA(s)"), key=lambda r: r[0])
    deleted = [(t, text) for t, text in recs if "\tIPsec SA bundle deleted (#" in text]
    pairs = [text for t, text in recs if "\tIPsec SA deleted:" in text]
    if len(pairs) < len(deleted):
        print(f"{len(deleted)} bundles deleted, only {len(pairs)} pairs", file=sys.stderr)
        return 1
    # Each rekey's replaced bundle: the first deletion not taken yet that
    # comes no sooner than LOW; deletions for other reasons (a peer's
    # delete, a stop) stay untaken.
    taken = [False] * len(deleted)
    for at, _ in rekeys:
        gone = next((i for i, (t, _) in enumerate(deleted)
                     if not taken[i] and (t - at).total_seconds() >= low), None)
        if gone is None:
            print(f"rekey at {at}: no bundle deleted since ({len(rekeys)} rekeys, {len(deleted)} deletions)",
                  file=sys.stderr)
            return 2
        when, bundle = deleted[gone]
        seconds = (when - at).total_seconds()
        if seconds > high:
            print(f"rekey at {at}: the next bundle deleted at {when} ({seconds:.0f} s)", file=sys.stderr)
            return 1
        if what == "expiries":
            fault = expiry_fault(bundle, pairs)
            if fault:
                print(f"rekey at {at}: the bundle deleted at {when} {fault}", file=sys.stderr)
                return 1
        taken[gone] = True
    print(len(rekeys))
    return 0


if __name__ == "__main__":
    sys.exit(main())
