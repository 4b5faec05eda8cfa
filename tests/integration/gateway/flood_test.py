#!/usr/bin/python3
"""A bounded flood of hostile IKE datagrams at a running gateway, with a
well-formed IKE_SA_INIT probe every few seconds (flood_test.sh runs it in
the attacker's namespace).

  flood_test.py --target ADDR --probe-source ADDR --sources ADDR,... --seconds N --rate N
                --probe-every S --deadline S --pids NAME=PID,... --gateway NS:ROOT:TUNNELQ
                --settle S [--seed N] [--without KIND,...]

For SECONDS, at most RATE datagrams a second from the SOURCES (random
ports) to the target's ports 500 and 4500 (with the 4-byte non-ESP marker
and without it), of the kinds in KINDS. Every PROBE_EVERY seconds the probe
(from PROBE_SOURCE port 500) sends a well-formed IKE_SA_INIT, resent every
two seconds as an initiator would: it must be answered within DEADLINE
seconds with the responder's SA, or with a COOKIE notify whose retry is then
answered with the SA. The processes of PIDS must run throughout. After the
flood, the gateway's half-open count (bridge module 2 command 5, word 28)
must return to 0 within SETTLE seconds.

One line per probe on standard output,
  PROBE phase=before|during|after t=SECONDS answer=sa|cookie ms=FIRST_ANSWER sa_ms=SA_ANSWER halfopen=N rss_NAME=KIB ...
then "SENT total=N seconds=S send_errors=N KIND=N ...", the settle lines ("HALFOPEN t=SECONDS n=N",
"SETTLED after=SECONDS") and a line "FAILED: why" for each failed check
(exit status 1).
"""
import argparse
import multiprocessing
import os
import random
import socket
import struct
import subprocess
import sys
import time

from scapy.all import IP, UDP, Raw, fragment

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402
import ike_datagrams as d  # noqa: E402

IKE_PORT, NATT_PORT = 500, 4500
HALF_OPEN_WORD = 28  # the engine's counter words: the half-open responders, all versions


def sa_init_chain(rng):
    """SA, KE and Nonce of a well-formed request (another random public each time)."""
    return [(d.SA, d.sa2([d.proposal2(1, d.ike_transforms())])),
            (d.KE, d.ke2(d.MODP_2048, rng.randbytes(256))), (d.NONCE, rng.randbytes(32))]


def spi(rng):
    return rng.getrandbits(64) | 1


# ---- the kinds of the flood: each makes a few IKE messages ----

def mutated_sa_init(rng, live):
    m = bytearray(d.sa_init2(spi(rng), rng.randbytes(256), rng.randbytes(32)))
    for _ in range(rng.randint(1, 8)):
        at = rng.randrange(16, len(m))  # past the SPIs: each mutant is a new SA
        m[at] = rng.getrandbits(8)
    out = [bytes(m)]
    # A field at a time: each length and count of the message, set to an edge.
    m = bytearray(d.sa_init2(spi(rng), rng.randbytes(256), rng.randbytes(32)))
    at = rng.choice([17, 18, 19, 24, 25, 26, 27, 30, 31, 34, 35, 38, 39, 42, 43, 46, 50, 51, 54, 58, 62])
    m[at] = rng.choice([0, 1, 3, 4, 5, 7, 8, 0x7F, 0x80, 0xFF])
    out.append(bytes(m))
    return out


def wrong_exchange(rng, live):
    # Responder SPI 0, message ID 0: each of them is a new SA's first message.
    xchg = rng.choice([35, 255, 35, 255, 0, 1, 2, 4, 5, 33, 36, 37, 38, 43, 53, rng.getrandbits(8)])
    flags = rng.choice([d.FLAG_I, d.FLAG_I, d.FLAG_R, 0, d.FLAG_I | d.FLAG_R, 0xFF])
    return [d.message(spi(rng), 0, xchg, flags, 0, sa_init_chain(rng))]


def claimed_transforms(rng, live):
    # A proposal that claims more transforms than it holds (200 for 4, one
    # past, the most a byte holds, none), in IKE_SA_INIT and then in IKE_AUTH
    # from the same SPI.
    count = rng.choice([200, 200, 5, 255, 0])
    ispi = spi(rng)
    payloads = sa_init_chain(rng)
    payloads[0] = (d.SA, d.sa2([d.proposal2(1, d.ike_transforms(), count=count)]))
    return [d.message(ispi, 0, xchg, d.FLAG_I, 0, payloads) for xchg in (d.IKE_SA_INIT, d.IKE_AUTH, 255)]


def truncated(rng, live):
    m = d.sa_init2(spi(rng), rng.randbytes(256), rng.randbytes(32))
    cut = rng.randrange(1, len(m))
    shortened = bytearray(m[:cut])
    if cut >= 28:
        shortened[24:28] = struct.pack("!I", cut)  # a header that agrees, payloads that do not
    return [m[:cut], bytes(shortened)]


def oversized(rng, live):
    size = rng.choice([1500, 9000, 30000, 65000])
    base = d.sa_init2(spi(rng), rng.randbytes(256), rng.randbytes(32))
    first, body = d.chain(sa_init_chain(rng) + [(d.V, bytes(size - 28 - 400))])
    big = d.header(spi(rng), 0, first, d.VERSION2, d.IKE_SA_INIT, d.FLAG_I, 0, 28 + len(body)) + body
    # Bytes past the header's length; a length past the datagram.
    past = base + rng.randbytes(rng.choice([1, 100, 3000]))
    longer = bytearray(base)
    longer[24:28] = struct.pack("!I", rng.choice([len(base) + 1, 65535, 0xFFFFFFFF]))
    return [big, past, bytes(longer)]


def wrong_lengths(rng, live):
    ispi = spi(rng)
    chain = sa_init_chain(rng)
    which = rng.randrange(len(chain))
    wrong = rng.choice([0, 1, 3, 4, 5, len(chain[which][1]) + 3, len(chain[which][1]) + 5, 0xFFFF])
    chain[which] = (chain[which][0], chain[which][1], wrong)
    out = [d.message(ispi, 0, d.IKE_SA_INIT, d.FLAG_I, 0, chain)]
    # Inside the SA payload: a transform's, a proposal's, an attribute's length.
    ts = d.ike_transforms()
    body = d.transform2(*ts[0], last=False, length=rng.choice([0, 4, 7, 9, 0xFFFF]))
    body += b"".join(d.transform2(*t, last=k == 2) for k, t in enumerate(ts[1:]))
    prop = struct.pack("!BxHBBBB", 0, 8 + len(body), 1, 1, 0, 4) + body
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, prop)] + chain[1:]))
    prop = d.proposal2(1, ts, length=rng.choice([0, 7, 8, 9, 200, 0xFFFF]))
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, prop)] + chain[1:]))
    tlv = struct.pack("!HH", d.KEY_LENGTH, rng.choice([0, 1, 200, 0xFFFF])) + b"\0\x80"
    prop = d.proposal2(1, [(d.ENCR, d.ENCR_AES_CBC, tlv)] + ts[1:])
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, prop)] + chain[1:]))
    # A KE payload without its group, a Notify whose SPI runs past it, the
    # SPI size of a proposal past its end.
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0,
                         chain[:1] + [(d.KE, b"\0")] + chain[2:] + [(d.N, struct.pack("!BBH", 1, 255, 16388))]))
    prop = struct.pack("!BxHBBBB", 0, 8, 1, 1, 255, 4)
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, prop)] + chain[1:]))
    return out


def many_parts(rng, live):
    chain = sa_init_chain(rng)
    n = rng.choice([1000, 3000, 5000])
    kind = rng.randrange(3)
    if kind == 0:  # thousands of Notify payloads
        extra = [(d.N, d.notify2(rng.choice([16388, 16389, 16430, 40000])))] * n
        return [d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, chain + extra)]
    if kind == 1:  # thousands of transforms over proposals of up to 255 each
        proposals, left, number = [], n, 1
        while left > 0:
            k = min(left, 255)
            ts = [(d.ENCR, rng.randrange(1, 40), d.key_length(128))] * (k - 1) + [(d.DH, d.MODP_2048, b"")]
            left -= k
            proposals.append(d.proposal2(number, ts, last=left == 0))
            number += 1
        return [d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, d.sa2(proposals))] + chain[1:])]
    # hundreds of proposals of one transform each
    proposals = [d.proposal2(k % 256, [(d.DH, d.MODP_2048, b"")], last=k == 999) for k in range(1000)]
    return [d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SA, d.sa2(proposals))] + chain[1:])]


def ikev1_first(rng, live):
    cookie = spi(rng)
    out = [d.main_mode1(cookie), d.aggressive1(spi(rng), rng.randbytes(256), rng.randbytes(16))]
    count = rng.choice([200, 2, 255, 0])
    attrs = d.phase1_attributes()
    two = [d.transform1(1, attrs, last=False), d.transform1(2, attrs)]
    out.append(d.main_mode1(spi(rng), d.sa1([d.proposal1(two, count=count)])))
    # Lengths that lie: a transform's, a proposal's, a TLV attribute's.
    bad = [d.transform1(1, attrs, last=False, length=rng.choice([0, 4, 7, 9, 0xFFFF])), d.transform1(2, attrs)]
    out.append(d.main_mode1(spi(rng), d.sa1([d.proposal1(bad)])))
    out.append(d.main_mode1(spi(rng), d.sa1([d.proposal1(two, length=rng.choice([0, 7, 8, 9, 0xFFFF]))])))
    tlv = attrs + struct.pack("!HH", 12, rng.choice([1, 9, 200, 0xFFFF])) + b"\0\0"
    out.append(d.main_mode1(spi(rng), d.sa1([d.proposal1([d.transform1(1, tlv)])])))
    out.append(d.main_mode1(spi(rng), b"\0\0\0\1"))  # the SA's DOI without its situation
    out.append(d.main_mode1(spi(rng), d.default_sa1(rng.choice([255, 1000]))))
    # Mutants of a good one.
    m = bytearray(d.main_mode1(spi(rng)))
    for _ in range(rng.randint(1, 6)):
        m[rng.randrange(8, len(m))] = rng.getrandbits(8)
    out.append(bytes(m))
    return out


def fragments(rng, live):
    # RFC 7383 fragments with numbers and totals out of order: to the probe's
    # live half-open SA when there is one (its responder SPI is known), else
    # to an SA that is not there.
    ispi, rspi = live if live else (spi(rng), spi(rng))
    number, total = rng.choice([(0, 1), (2, 1), (1, 0), (0, 0), (1, 257), (300, 300), (1, 0xFFFF), (0xFFFF, 0xFFFF),
                                (2, 2), (1, 2)])
    body = d.skf2(number, total, rng.randbytes(rng.choice([0, 16, 48, 200])))
    out = [d.message(ispi, rspi, d.IKE_AUTH, d.FLAG_I, 1, [(d.SKF, body)])]
    # A payload too short for its numbers; a later fragment after another payload.
    out.append(d.message(ispi, rspi, d.IKE_AUTH, d.FLAG_I, 1, [(d.SKF, struct.pack("!H", 1))]))
    out.append(d.message(ispi, rspi, d.IKE_AUTH, d.FLAG_I, 1,
                         [(d.N, d.notify2(16388)), (d.SKF, d.skf2(2, 3, rng.randbytes(48)))]))
    # In IKE_SA_INIT with responder SPI 0.
    out.append(d.message(spi(rng), 0, d.IKE_SA_INIT, d.FLAG_I, 0, [(d.SKF, body)]))
    return out


KINDS = [("mutated_sa_init", mutated_sa_init), ("wrong_exchange", wrong_exchange),
         ("claimed_transforms", claimed_transforms), ("truncated", truncated), ("oversized", oversized),
         ("wrong_lengths", wrong_lengths), ("many_parts", many_parts), ("ikev1_first", ikev1_first),
         ("fragments", fragments)]


def datagrams(rng, live, kinds):
    """(kind, port, UDP payload) of one of kinds' messages, each to a port of its own."""
    name, make = kinds[rng.randrange(len(kinds))]
    for m in make(rng, live):
        where = rng.random()
        if where < 0.6:
            yield name, IKE_PORT, m
        elif where < 0.85:
            yield name, NATT_PORT, d.MARKER + m
        else:
            # No marker: the bytes go for ESP in UDP; the first SPI's half as its SPI.
            yield name, NATT_PORT, m


class Flood:
    """The sender, in a process of its own so that the probe's timing does
    not wait on it; live: the probe's last SA (two shared words, 0 for none)."""

    def __init__(self, args):
        self.args = args
        self.live = multiprocessing.Array("Q", 2)
        self.stop = multiprocessing.Event()
        self.counts = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=self.run)

    def set_live(self, spis):
        self.live[0], self.live[1] = spis

    def frames(self, rng, source, port, body, to_live):
        # The probe's own address and port reach its live SA.
        sport = IKE_PORT if port == IKE_PORT else NATT_PORT
        if not to_live:
            sport = rng.choice([sport, rng.randrange(1024, 65535)])
        packet = IP(src=source, dst=self.args.target, id=rng.getrandbits(16)) / UDP(sport=sport, dport=port) / \
            Raw(load=body)
        return fragment(packet, fragsize=1400) if len(body) > 1400 else [packet]

    def run(self):
        rng = random.Random(self.args.seed)
        sources = self.args.sources.split(",")
        kinds = [k for k in KINDS if k[0] not in self.args.without.split(",")]
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        sent, errors, total = {}, 0, 0
        # Bursts every 20 ms: RATE a second at most, for SECONDS, bounded in count too.
        end = time.monotonic() + self.args.seconds
        budget = int(self.args.rate * self.args.seconds)
        per_tick = max(1, self.args.rate // 50)
        n = 0  # sent in this tick (a kind's last messages may run over into the next)
        while not self.stop.is_set() and time.monotonic() < end and total < budget:
            tick = time.monotonic()
            n = max(0, n - per_tick)
            while n < per_tick and total < budget:
                live = (self.live[0], self.live[1]) if self.live[1] else None
                for name, port, body in datagrams(rng, live, kinds):
                    to_live = name == "fragments" and live is not None
                    source = self.args.probe_source if to_live else rng.choice(sources)
                    for frame in self.frames(rng, source, port, body, to_live):
                        try:
                            sock.sendto(bytes(frame), (self.args.target, 0))
                        except OSError:
                            errors += 1  # a full send buffer: the pacing goes on
                    sent[name] = sent.get(name, 0) + 1
                    n += 1
                    total += 1
            rest = 0.02 - (time.monotonic() - tick)
            if rest > 0:
                self.stop.wait(rest)
        self.counts.put((total, errors, sent, time.monotonic() - end + self.args.seconds))


class Gateway:
    def __init__(self, args):
        self.ns, self.root, self.tunnelq = args.gateway.split(":", 2)
        self.pids = dict(p.split("=", 1) for p in args.pids.split(","))

    def info(self):
        """The engine's counter words over the bridge, or None."""
        try:
            r = subprocess.run(["ip", "netns", "exec", self.ns, self.tunnelq, "call", "2", "5"], capture_output=True,
                               text=True, timeout=20, env=dict(os.environ, TOLVANE_ROOT=self.root))
        except subprocess.TimeoutExpired:
            return None
        lines = r.stdout.split("\n")
        if r.returncode != 0 or lines[0].strip() != "code 0" or len(lines) < 2:
            return None
        raw = bytes.fromhex(lines[1].strip())
        return struct.unpack("<%dI" % (len(raw) // 4), raw)

    def half_open(self):
        words = self.info()
        return words[HALF_OPEN_WORD] if words and len(words) > HALF_OPEN_WORD else None

    @staticmethod
    def state(pid):
        """A process's state letter, or None when it is gone."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return None

    def gone(self):
        return [name for name, pid in self.pids.items() if self.state(pid) in (None, "Z", "X")]

    def rss(self):
        out = {}
        for name, pid in self.pids.items():
            try:
                with open(f"/proc/{pid}/status") as f:
                    out[name] = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            except (OSError, StopIteration):
                out[name] = -1
        return out


class Probe:
    """A well-formed initiator's first message from PROBE_SOURCE:500."""

    def __init__(self, args, rng):
        self.args, self.rng = args, rng
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((args.probe_source, IKE_PORT))
        self.secret = rng.getrandbits(256)
        self.public = d.modp2048_public(self.secret)

    def exchange(self, request, ispi, until):
        """The answer to request (resent every 2 s) up to monotonic time until: (kind, payloads) or None."""
        resend = 0.0
        while time.monotonic() < until:
            now = time.monotonic()
            if now >= resend:
                self.sock.sendto(request, (self.args.target, IKE_PORT))
                resend = now + 2.0
            self.sock.settimeout(max(0.01, min(resend, until) - time.monotonic()))
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            a = d.answer2(data)
            if a is None or a[0] != ispi or a[2] != d.IKE_SA_INIT or not a[3] & d.FLAG_R:
                continue  # a flood answer, or an old one
            return a
        return None

    def run(self):
        """(kind, ms to the first answer, ms to the SA, live SPIs) or (None, why)."""
        ispi = self.rng.getrandbits(64) | 1
        nonce = self.rng.randbytes(32)
        start = time.monotonic()
        until = start + self.args.deadline
        a = self.exchange(d.sa_init2(ispi, self.public, nonce), ispi, until)
        if a is None:
            return None, f"no answer to IKE_SA_INIT within {self.args.deadline} s"
        first_ms = (time.monotonic() - start) * 1000
        kind = "sa"
        types = [t for t, _ in a[5]]
        notifies = [d.notify_type(b) for t, b in a[5] if t == d.N]
        if d.COOKIE in notifies:
            kind = "cookie"
            cookie = d.notify_data(next(b for t, b in a[5] if t == d.N and d.notify_type(b) == d.COOKIE))
            a = self.exchange(d.sa_init2(ispi, self.public, nonce, cookie=cookie), ispi, until)
            if a is None:
                return None, f"the retry with the COOKIE got no answer within {self.args.deadline} s"
            types = [t for t, _ in a[5]]
            notifies = [d.notify_type(b) for t, b in a[5] if t == d.N]
        if not (d.SA in types and d.KE in types and d.NONCE in types and a[1] != 0):
            return None, f"IKE_SA_INIT answered without SA, KE and Nonce: payloads {types}, notifies {notifies}"
        return kind, first_ms, (time.monotonic() - start) * 1000, (ispi, a[1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", required=True)
    p.add_argument("--probe-source", required=True)
    p.add_argument("--sources", required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--rate", type=int, default=500)
    p.add_argument("--probe-every", type=float, default=3)
    p.add_argument("--deadline", type=float, default=20)
    p.add_argument("--pids", required=True)
    p.add_argument("--gateway", required=True)
    p.add_argument("--settle", type=float, default=120)
    p.add_argument("--seed", type=int, default=65)
    p.add_argument("--without", default="", help="kinds left out (names, comma-separated)")
    args = p.parse_args()

    gateway = Gateway(args)
    flood = Flood(args)
    probe = Probe(args, random.Random(args.seed + 1))
    failures = []

    def fail(why):
        failures.append(why)
        print("FAILED:", why, flush=True)

    def record(phase, t, answer, ms, sa_ms):
        rss = " ".join(f"rss_{k}={v}" for k, v in gateway.rss().items())
        print(f"PROBE phase={phase} t={t:.1f} answer={answer} ms={ms:.1f} sa_ms={sa_ms:.1f} halfopen={gateway.half_open()} {rss}",
              flush=True)

    begin = time.monotonic()
    # Before the flood: the probe is answered by an idle gateway.
    result = probe.run()
    if result[0] is None:
        fail("before the flood: " + result[1])
    else:
        record("before", 0.0, result[0], result[1], result[2])
    flood.process.start()
    next_probe = time.monotonic() + args.probe_every
    while flood.process.is_alive():
        flood.process.join(max(0.0, next_probe - time.monotonic()))
        if not flood.process.is_alive():
            break
        next_probe = time.monotonic() + args.probe_every
        gone = gateway.gone()
        if gone:
            fail(f"{', '.join(gone)} ended under the flood at {time.monotonic() - begin:.1f} s")
            flood.stop.set()
            break
        result = probe.run()
        t = time.monotonic() - begin
        if result[0] is None:
            fail(f"at {t:.1f} s: {result[1]}")
            continue
        record("during", t, result[0], result[1], result[2])
        flood.set_live(result[3])
    total, errors, sent, lasted = flood.counts.get(timeout=60)
    flood.process.join()
    print("SENT total=%d seconds=%.1f send_errors=%d %s" %
          (total, lasted, errors, " ".join(f"{k}={v}" for k, v in sorted(sent.items()))), flush=True)
    gone = gateway.gone()
    if gone and not failures:
        fail(f"{', '.join(gone)} ended under the flood")
    if not gone:
        # After the flood as before it.
        result = probe.run()
        if result[0] is None:
            fail("after the flood: " + result[1])
        else:
            record("after", time.monotonic() - begin, result[0], result[1], result[2])
        # Every half-open SA leaves once its time has passed.
        settle_from = time.monotonic()
        seen = {"last": None, "shown": 0.0}

        def settled():
            n = gateway.half_open()
            now = time.monotonic()
            if n != seen["last"] or now - seen["shown"] >= 5:
                print(f"HALFOPEN t={now - begin:.1f} n={n}", flush=True)
                seen["last"], seen["shown"] = n, now
            return n == 0

        # Each SA that leaves writes to the daemon's logs; the count is asked
        # again on each such change, and at least every second.
        try:
            cl.wait_for(settled, os.path.join(gateway.root, "var/tolvane/log"), seconds=args.settle,
                        what="half-open count at 0", resend=1.0)
            print(f"SETTLED after={time.monotonic() - settle_from:.1f}", flush=True)
        except TimeoutError:
            fail(f"the half-open count stays at {seen['last']} {args.settle:.0f} s after the flood")
        gone = gateway.gone()
        if gone:
            fail(f"{', '.join(gone)} ended after the flood")
        rss = " ".join(f"rss_{k}={v}" for k, v in gateway.rss().items())
        print(f"END t={time.monotonic() - begin:.1f} halfopen={gateway.half_open()} {rss}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
