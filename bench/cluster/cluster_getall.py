#!/usr/bin/python3
"""The passive node's get-all transfer, for cluster_pair_bench.sh:
  cluster_getall.py watch TUNNELQ NETNS ROOT PIDS OLDPID COUNT SECONDS STOP OUT
      while the node's tunneld is restarted: finds its new pid in PIDS (the
      product tree's list), samples its CPU time every 10 ms and counts its
      IKE SAs (bridge module 2 command 9) until the file STOP exists (or
      SECONDS passed); OUT gets "cpu WALL SECONDS" lines and "held WALL N":
      when it first held COUNT, or its last new SA when it never did
  cluster_getall.py report OUT PCAP PORT REQUESTER SENDER RECEIVED SIZES
      from OUT and the capture of the sync link: the time from REQUESTER's
      get-all datagram (the byte 0xAE) to the watch's last count, and to
      SENDER's last datagram on the link, and the tunneld CPU over that time
      per RECEIVED datagram, as "NAME VALUE UNIT" lines; SIZES gets the
      lengths of SENDER's datagrams after the request, one a line
  cluster_getall.py udp-loop SENDER_NS SOURCE RECEIVER_NS DESTINATION PORT SIZES
      a plain UDP loop between the namespaces: one datagram of each length
      in SIZES sent back to back from SOURCE to DESTINATION:PORT and
      received by a socket with default buffers ("sent N", "received N",
      "seconds S" between the first and the last datagram received)
  cluster_getall.py receive ADDRESS PORT COUNT READY   (the loop's receiver)
  cluster_getall.py send SOURCE DESTINATION PORT SIZES (the loop's sender)
"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration",
                                "clusterreplication"))
import cluster_sas  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def new_pid(pids, old, deadline):
    while time.monotonic() < deadline:
        try:
            for line in open(pids):
                name, pid = line.split()
                if name == "tunneld" and pid != old:
                    return int(pid)
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    raise SystemExit("no new tunneld in " + pids)


def watch(tunnelq, ns, root, pids, old, count, seconds, stop_file, out):
    deadline = time.monotonic() + seconds
    pid = new_pid(pids, old, deadline)
    samples, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            try:
                samples.append((time.time(), cpu_of(pid)))
            except OSError:
                return
            stop.wait(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    held, when = 0, time.time()
    try:
        while time.monotonic() < deadline and not os.path.exists(stop_file):
            if held < count:
                try:
                    now = len(cluster_sas.refs([tunnelq, ns, root]))
                except (SystemExit, OSError, ValueError):
                    now = 0  # the bridge is not up yet
                if now > held:
                    held, when = now, time.time()
            time.sleep(0.05)
    finally:
        stop.set()
        sampler.join()
    with open(out, "w") as f:
        for t, c in samples:
            f.write(f"cpu {t:.6f} {c:.3f}\n")
        f.write(f"held {when:.6f} {held}\n")


def report(out, pcap, port, requester, sender, received, sizes):
    lines = [l.split() for l in open(out)]
    cpu = [(float(t), float(c)) for kind, t, c in lines if kind == "cpu"]
    held_at = next(float(t) for kind, t, _ in lines if kind == "held")
    rows = subprocess.run(["tshark", "-r", pcap, "-Y", f"udp.port == {port}", "-T", "fields", "-e", "frame.time_epoch",
                           "-e", "ip.src", "-e", "udp.length", "-e", "data"], capture_output=True, text=True,
                          timeout=600, check=True).stdout.splitlines()
    rows = [r.split("\t") for r in rows]
    # With a KEY the request travels sealed: the requester's first datagram
    # after its restart is its get-all request either way.
    t0 = next(float(r[0]) for r in rows if r[1] == requester)
    after = [r for r in rows if r[1] == sender and float(r[0]) >= t0]
    with open(sizes, "w") as f:
        for r in after:
            f.write(f"{int(r[2]) - 8}\n")
    last = float(after[-1][0]) if after else t0
    before = [c for t, c in cpu if t <= t0] or [cpu[0][1]]
    spent = cpu[-1][1] - before[-1]
    print(f"hold_time {held_at - t0:.3f} s (the get-all request on the link to the count held, at 50 ms steps)")
    print(f"transfer_time {last - t0:.3f} s (the request to the active node's last datagram on the link)")
    print(f"passive_cpu {spent:.3f} s (tunneld, from the request to the transfer's end)")
    print(f"passive_cpu_per_datagram {1e6 * spent / max(int(received), 1):.1f} us (dispatch, unseal, engine import)")
    print(f"datagrams_on_link {len(after)} (from the active node after the request)")


def udp_loop(sender_ns, source, receiver_ns, destination, port, sizes):
    count = sum(1 for _ in open(sizes))
    me = os.path.abspath(__file__)
    ready = sizes + ".ready"
    if os.path.exists(ready):
        os.unlink(ready)
    receiver = subprocess.Popen(["ip", "netns", "exec", receiver_ns, sys.executable, me, "receive", destination,
                                 str(port), str(count), ready], stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(ready) and time.monotonic() < deadline:
        time.sleep(0.01)
    subprocess.run(["ip", "netns", "exec", sender_ns, sys.executable, me, "send", source, destination, str(port),
                    sizes], check=True, timeout=600)
    print(f"sent {count}")
    sys.stdout.write(receiver.communicate(timeout=600)[0])


def receive(address, port, count, ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, int(port)))
    open(ready, "w").close()
    got, first, last = 0, None, None
    # The loop ends at the count or two seconds after the last datagram.
    s.settimeout(30)
    while got < int(count):
        try:
            s.recv(65536)
        except socket.timeout:
            break
        last = time.monotonic()
        first = first or last
        got += 1
        s.settimeout(2)
    print(f"received {got}")
    print(f"seconds {(last - first) if got else 0:.3f}")


def send(source, destination, port, sizes):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    for n in (int(l) for l in open(sizes)):
        s.sendto(b"\0" * n, (destination, int(port)))


def main():
    what, a = sys.argv[1], sys.argv[2:]
    if what == "watch":
        watch(a[0], a[1], a[2], a[3], a[4], int(a[5]), float(a[6]), a[7], a[8])
    elif what == "report":
        report(*a)
    elif what == "udp-loop":
        udp_loop(*a)
    elif what == "receive":
        receive(*a)
    elif what == "send":
        send(*a)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
