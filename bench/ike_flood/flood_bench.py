#!/usr/bin/python3
"""The gateway flood test's flood, longer and against a release build: how
fast a well-formed IKE_SA_INIT is still answered, and what tunneld and the
packet module host hold, before, during and after.

  flood_bench.py [--build DIR] [--seconds 300] [--rate 400] [--without KIND,...]

Runs tests/integration/gateway/flood_test.sh with the daemon's own
half-open limit and exchange timeout (--own-limits) on the build DIR
(build/release by default:
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORMINE_BENCH=OFF
  ninja -C build/release tunneld pktcore tunnelq sumlist stdplug stdplug_user \\
        gateway_install_plugins gateway_token_trust
), and reports, one "RESULT what value unit" line each: the probe's answer
time under the flood (the first answer, SA or COOKIE, and the SA itself:
median, p95, max; how many were COOKIEs), before and after the flood; the
RSS of tunneld and pktcore before the flood, at its largest during it and
after the half-open SAs left; the half-open count over time (one sample a
probe) and how long it took to return to 0. The machine is named first
(CPU model and count, load, `openssl speed -evp aes-128-gcm` at 16 KiB).
Needs root and what the test needs; the progress goes to standard error.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TEST = os.path.join(TOP, "tests", "integration", "gateway", "flood_test.sh")


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    print(f"MACHINE cpus {os.cpu_count()} model {model}", flush=True)
    print(f"LOAD {load}", flush=True)
    r = subprocess.run(["openssl", "speed", "-seconds", "1", "-bytes", "16384", "-evp", "aes-128-gcm"],
                       capture_output=True, text=True)
    last = [l for l in r.stdout.splitlines() if l.lower().startswith("aes-128-gcm")]
    if last:
        # openssl's figure is in thousands of bytes a second.
        print(f"MACHINE openssl aes-128-gcm 16KiB {last[-1].split()[-1]} (1000 bytes/s)", flush=True)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


def result(what, value, unit=""):
    print(f"RESULT {what} {value} {unit}".rstrip(), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(TOP, "build", "release"))
    p.add_argument("--seconds", type=int, default=300)
    p.add_argument("--rate", type=int, default=400)
    p.add_argument("--without", default="", help="kinds of the flood left out (flood_test.py's KINDS)")
    args = p.parse_args()
    bindir = os.path.join(args.build, "bin")
    for program in ("tunneld", "pktcore", "tunnelq", "gateway_install_plugins", "gateway_token_trust"):
        if not os.access(os.path.join(bindir, program), os.X_OK):
            print(f"{sys.argv[0]}: no {program} in {bindir}; build it (see --help) or pass --build", file=sys.stderr)
            return 2
    if os.geteuid() != 0:
        print(f"{sys.argv[0]}: needs root (network namespaces, NFQUEUE)", file=sys.stderr)
        return 2
    machine()
    print(f"FLOOD seconds {args.seconds} rate {args.rate}/s build {args.build} without {args.without or '-'}",
          flush=True)
    r = subprocess.Popen(["bash", TEST, "--seconds", str(args.seconds), "--rate", str(args.rate), "--own-limits",
                          "--without", args.without, bindir], stdout=subprocess.PIPE, text=True)
    before, during, after, halfopen, failed = [], [], [], [], []
    sent = end = settled = None
    for line in r.stdout:
        sys.stderr.write(line)
        if line.startswith("PROBE "):
            f = fields(line)
            {"before": before, "during": during, "after": after}[f["phase"]].append(f)
            if f["halfopen"] != "None":
                halfopen.append((float(f["t"]), int(f["halfopen"])))
        elif line.startswith("SENT "):
            sent = fields(line)
        elif line.startswith("HALFOPEN "):
            f = fields(line)
            if f["n"] != "None":
                halfopen.append((float(f["t"]), int(f["n"])))
        elif line.startswith("SETTLED "):
            settled = fields(line)["after"]
        elif line.startswith("END "):
            end = fields(line)
        elif line.startswith("FAILED:"):
            failed.append(line.strip())
    status = r.wait()

    if sent:
        result("datagrams_sent", sent["total"])
        result("flood_seconds", sent["seconds"], "s")
        result("datagrams_per_second", f"{int(sent['total']) / max(float(sent['seconds']), 0.1):.0f}", "/s")
    for name, probes in (("before", before), ("during", during), ("after", after)):
        if not probes:
            continue
        for key, label in (("ms", "first_answer"), ("sa_ms", "sa_answer")):
            ms = [float(f[key]) for f in probes]
            if len(ms) == 1:
                result(f"probe_{label}_{name}", f"{ms[0]:.1f}", "ms")
            else:
                result(f"probe_{label}_{name}_median", f"{statistics.median(ms):.1f}", "ms")
                result(f"probe_{label}_{name}_p95", f"{percentile(ms, 95):.1f}", "ms")
                result(f"probe_{label}_{name}_max", f"{max(ms):.1f}", "ms")
        result(f"probes_{name}", len(probes))
        result(f"probes_{name}_cookie", sum(1 for f in probes if f["answer"] == "cookie"))
    for proc in ("tunneld", "pktcore"):
        key = "rss_" + proc
        if before:
            result(f"{key}_before", before[0][key], "KiB")
        if during:
            result(f"{key}_during_max", max(int(f[key]) for f in during), "KiB")
            result(f"{key}_during_last", during[-1][key], "KiB")
        if end:
            result(f"{key}_after", end[key], "KiB")
    if halfopen:
        result("halfopen_max", max(n for _, n in halfopen))
        # About twenty samples over the run.
        step = max(1, len(halfopen) // 20)
        result("halfopen_over_time", " ".join(f"{t:.0f}s:{n}" for t, n in halfopen[::step] + halfopen[-1:]))
    result("halfopen_zero_after_flood", settled if settled is not None else "never", "s" if settled else "")
    with open("/proc/loadavg") as f:
        print("LOAD", f.read().strip(), flush=True)
    for line in failed:
        print(line, flush=True)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
