#!/usr/bin/python3
"""IKE setup rate, responder CPU and memory: charon initiators against our
responder and against a charon responder, in one run on the same namespaces.

  setup_bench.py --host BIN [--version 2|1] [--auth psk,rsa] [--per 200]
                 [--held 1000,5000,10000] [--halfopen 1000] [--only ours,charon]
                 [--threads 64] [--keep DIR] [--host-args ARGS] [--own-selectors]
                 [--group modp2048|ecp256] [--rounds 1] [--perf DIR]
                 [--gateway-log events|details] [--initiators 3] [--held-batches 3]
                 [--held-shared] [--initiator-rps on|off]

The responders (--only, in that order):
  ours     BIN, the IKE test host (bench/ike_setup/setup_host.cpp): the real
           IKEv2 code over the real crypto provider, with the fixed services
           of the IKE tests behind it, its SA database a fake in memory
           (IKEv2 only);
  gateway  our gateway from the build of BIN (bin/tunneld, bin/pktcore and
           the plug-ins beside it): tunneld with its SA database and the
           packet module host in the loop (gateway_responder.sh, over the
           gateway topology's functions); identities are then addresses
           for every responder of the run; its setups are counted at the
           initiators, its CPU and RSS are those of tunneld and pktcore;
  charon   charon (kernel-libipsec) in the same namespace.
The topology: namespace R (the responder, 10.83.0.1 on the bridge "wan",
10.99.0.1/16 on "lan") and three initiator namespaces (10.83.0.11-13, or --initiators of them; one
veth each into R's bridge), each with a charon of its own
(kernel-libipsec, THREADS threads). Every charon has ikesa_table_size =
1024 and block_threshold, cookie_threshold and cookie_threshold_ip (the
per-address one, 3 by default) at 100000. --initiators N (up to 14) gives
N such initiators (10.83.0.11 onward) instead of three, for when they bound
the rate (see load_pace); the held ramp has that many for each count of
HELD (the later groups' namespaces follow the first's). Each initiator's
eth0 spreads what it receives over the machine's CPUs by flow (RPS): on one
machine a veth peer's receive work runs on the CPU of whoever sent into the
link, so without it the responder's sends (charon's own, our packet module
host's verdicts) also ran the initiators' receive of every answer (the
IP and UDP input up to charon's socket), which on two machines the
initiators' own CPUs do; the responder's own receive ran on the initiators'
sends before and still does. --initiator-rps off keeps the old placement.
For each responder
and each authentication (psk: the preshared key; rsa: RSA-2048
certificates of one CA), with fresh initiators:
  rate     each initiator loads PER connections with start_action = start
           (a distinct identity each, the children from one address of the initiator,
           or with --own-selectors from an address of its own); the setups per
           second until all are established (the swanctl load included:
           load_pace is its own rate, a bound of the setup rate), the rate
           until 95 % are, and the responder's CPU (getrusage of our host,
           /proc/PID/stat for charon, tunneld and pktcore) per IKE SA with
           its child SA (for our gateway also tunneld's and pktcore's own),
           and the datagrams dropped at full receive buffers of the
           responder's own UDP sockets (/proc/net/udp, the sockets the
           responder's processes hold); each round also gives the share
           of the CPU time the machine's CPUs wanted that the hypervisor
           stole (steal in /proc/stat) while it ran: rounds under heavy
           steal compare badly;
  held     (psk only) fresh responder and initiators, connections in
           batches of 1000 up to the largest count of HELD (all of them
           loaded first with vici's load-conn, none started, and each
           batch's own started with vici's initiate: the time to load a
           batch grew with the connections the initiators held, and its
           setups waited for that). Each count of HELD has a group of
           initiators of its own (INITIATORS namespaces each, the
           responder's policy takes them all): the group of a count makes
           the batches from that count to the next one's first, so that
           every count's batches come from initiators that hold only the
           batches their own group made before (the first group's also
           those before the first count). With one group for the whole
           ramp (--held-shared) the initiators hold every SA the responder
           does, and their own work per setup grew with it (12-20 % from
           1,000 to 10,000 held): that bound the rate at the larger counts
           while the responder's CPU per setup stayed flat. The ramp gives
           the rate, the responder's and the
           initiators' CPU per setup and the steal share of the last 1000
           setups before each count, the median rate of the HELD_BATCHES
           batches that end at each count and at the next ones (the ramp
           goes on past the largest count for them: one batch's time
           varies by a fifth from one to the next, more than the margin
           the count's rate is judged by), and the responder's RSS growth
           per 1000 established SAs (from the base, so with what grows once
           at the first setups; and over the last batch of 1000, the state
           each SA adds);
  halfopen (psk only) fresh responder and initiators whose namespaces drop
           every datagram from the responder: HALFOPEN connections; the RSS
           growth per 1000 half-open SAs once the responder holds them (not
           for the gateway, whose SAs are counted at the initiators).
Our gateway logs at the product's
own level unless --gateway-log details asks for the gateway tests' event log
(each stage, verbose mode). The IKE SA's Diffie-Hellman group is GROUP for every responder and
initiator. With --rounds N the rate measurement runs N times, the responders
alternated within each round. With --perf DIR, perf record -g follows our
gateway's tunneld and pktcore through each rate measurement (from the
initiators' load until the last setup), and through the held batch that
ends at each count of HELD, one data file each in DIR.
Results go to standard output as one line each ("RESULT responder auth what
value unit") between lines with the machine's load; the progress, the
datagrams dropped at full receive buffers and the initiators' resends go to
standard error; the logs and configurations stay in DIR with --keep. Needs
root, ip, iptables and charon.
"""
import argparse
import io
import math
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration", "ike"))
import charonlib as cl  # noqa: E402

RESPONDER = "10.83.0.1"
INITIATORS = ["10.83.0.11", "10.83.0.12", "10.83.0.13"]
# The initiators of one group: the rate rounds and the half-open count use
# the first group, the held ramp a group for each of its counts.
GROUP_SIZE = 3
PSK = "bench psk"
PROPOSAL = "aes128-sha256-modp2048"
# The groups --group takes: charon's proposal keyword, our policy's name.
GROUPS = {"modp2048": "MODP_2048", "ecp256": "ECP_256"}
GROUP = "modp2048"
GATEWAY_LOG = "events"
ESP = "aes128-sha256"
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The IKE version, and whether identities are the addresses (as our
# gateway's policy has them) rather than names; set from the arguments.
VERSION = 2
ADDRESS_IDS = False
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def all_cpus_mask():
    """Every CPU of the machine as rps_cpus takes it: hex in groups of 32
    CPUs, the highest first."""
    words, left = [], os.cpu_count()
    while left > 0:
        n = min(left, 32)
        words.insert(0, f"{(1 << n) - 1:x}")
        left -= n
    return ",".join(words)


class Topology:
    def __init__(self, initiator_rps=True):
        tag = os.getpid()
        self.r = cl.Netns(f"ksbR{tag}")
        # The interface names our gateway's settings give: "wan" toward the
        # initiators, "lan" the protected network.
        self.r.exec("ip", "link", "add", "wan", "type", "bridge")
        self.r.exec("ip", "addr", "add", RESPONDER + "/24", "dev", "wan")
        self.r.exec("ip", "link", "set", "wan", "up")
        # charon's user-space IPsec routes a child's traffic from a local
        # address inside its local selector: the responder's 10.99.0.0/16.
        self.r.exec("ip", "link", "add", "lan", "type", "veth", "peer", "name", "lanpeer")
        self.r.exec("ip", "link", "set", "lanpeer", "up")
        self.r.exec("ip", "addr", "add", "10.99.0.1/16", "dev", "lan")
        self.r.exec("ip", "link", "set", "lan", "up")
        self.i = []
        self.selectors = [0] * len(INITIATORS)
        for n, addr in enumerate(INITIATORS):
            ns = cl.Netns(f"ksbI{n}{tag}")
            cl.run("ip", "link", "add", "eth0", "netns", ns.name, "type", "veth", "peer", "name", f"i{n}",
                   "netns", self.r.name)
            self.r.exec("ip", "link", "set", f"i{n}", "master", "wan")
            self.r.exec("ip", "link", "set", f"i{n}", "up")
            ns.exec("ip", "addr", "add", addr + "/24", "dev", "eth0")
            ns.exec("ip", "link", "set", "eth0", "up")
            if initiator_rps:
                ns.exec("sh", "-c", f"echo {all_cpus_mask()} >/sys/class/net/eth0/queues/rx-0/rps_cpus")
            self.i.append(ns)

    def own_selectors(self, counts):
        """Each initiator's child selector addresses (one a connection) on
        its loopback, up to its count."""
        for k, ns in enumerate(self.i):
            lines = "".join(f"addr add {selector_address(k, n)}/32 dev lo\n" for n in range(self.selectors[k], counts[k]))
            if lines:
                subprocess.run(["ip", "-n", ns.name, "-b", "-"], input=lines, text=True, check=True)
                self.selectors[k] = counts[k]

    def delete(self):
        for ns in [self.r] + self.i:
            cl.run("ip", "netns", "pids", ns.name, check=False)
            ns.delete()


def udp_drops(ns):
    """The namespace's count of UDP datagrams dropped for a full receive buffer."""
    lines = [l.split() for l in ns.exec("cat", "/proc/net/snmp").stdout.splitlines() if l.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def machine_times():
    """The whole machine's CPU ticks (/proc/stat's first line): (wanted,
    steal), wanted being the time its CPUs ran or wanted to run (all but
    idle and iowait) and steal the part of it the hypervisor gave to others."""
    with open("/proc/stat") as f:
        ticks = [int(v) for v in f.readline().split()[1:9]] + [0] * 8
    # user nice system idle iowait irq softirq steal; guest time is already in user.
    return sum(ticks[:8]) - ticks[3] - ticks[4], ticks[7]


def steal_share(before, after):
    """The percentage of the CPU time wanted between two machine_times()
    that was stolen: a round under heavy steal compares badly."""
    return 100 * (after[1] - before[1]) / max(after[0] - before[0], 1)


def socket_drops(pids):
    """Datagrams dropped at full receive buffers on the UDP sockets that
    these processes hold (/proc/net/udp's drops column, per socket)."""
    total = 0
    for pid in pids:
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
            with open(f"/proc/{pid}/net/udp") as f:
                rows = [line.split() for line in f.read().splitlines()[1:]]
        except OSError:
            continue
        total += sum(int(r[-1]) for r in rows if r[9] in inodes)
    return total


class Charon:
    """A charon of the benchmark in namespace ns, directory d."""

    def __init__(self, d, ns, threads, rsa, flush=False):
        self.dir, self.ns = d, ns
        self.read, self.installed = 0, 0
        os.makedirs(os.path.join(d, "run"), exist_ok=True)
        if rsa:
            for sub in ("x509", "x509ca", "private"):
                os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(os.path.join(d, "strongswan.conf"), "w") as f:
            f.write(f"""charon {{
  port = 500
  port_nat_t = 4500
  threads = {threads}
  ikesa_table_size = 1024
  block_threshold = 100000
  cookie_threshold = 100000
  cookie_threshold_ip = 100000
  init_limit_half_open = 0
  # Each start makes an IKE SA of its own: with reuse, an initiator's
  # starts took longer the more IKE SAs it held, and bounded the rates.
  reuse_ikesa = no
  install_routes = no
  retransmit_tries = 5
  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey constraints kdf kernel-libipsec kernel-netlink socket-default vici
  plugins {{ vici {{ socket = unix://{d}/charon.vici }} }}
  filelog {{ log {{ path = {d}/charon.log
    flush_line = {"yes" if flush else "no"}
    default = 1 }} }}
}}
""")
        env = dict(os.environ, STRONGSWAN_CONF=os.path.join(d, "strongswan.conf"))
        out = open(os.path.join(d, "charon.out"), "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns.name, "unshare", "-m", "sh", "-c",
             f"mount --make-rprivate / && mount --bind '{d}/run' /run && exec {cl.CHARON}"],
            env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(d, "pid"), "w") as f:
            f.write(str(self.proc.pid))

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("charon exited: " + open(os.path.join(d, "charon.out")).read())
            return os.path.exists(os.path.join(d, "charon.vici")) and self.swanctl("--stats").returncode == 0

        cl.wait_for(up, d, what="charon's VICI socket")

    def swanctl(self, *args):
        return cl.Charon.swanctl_at(self.dir, *args)

    def load(self, text):
        """Writes swanctl.conf with that text and loads its keys and connections."""
        path = os.path.join(self.dir, "swanctl.conf")
        with open(path, "w") as f:
            f.write(text)
        r = subprocess.run(["swanctl", "--load-all", "--noprompt", "--file", path, "--uri",
                            f"unix://{self.dir}/charon.vici"], capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, SWANCTL_DIR=self.dir))
        if r.returncode != 0:
            raise RuntimeError("swanctl --load-all: " + r.stdout[-2000:] + r.stderr[-2000:])

    def stats(self):
        r = self.swanctl("--stats")
        m = re.search(r"IKE_SAs: (\d+) total, (\d+) half-open", r.stdout)
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    def children(self):
        """The CHILD_SAs it logged as established so far (its log read on
        from where the last call stopped)."""
        with open(os.path.join(self.dir, "charon.log"), "rb") as f:
            f.seek(self.read)
            chunk = f.read()
        end = chunk.rfind(b"\n") + 1
        self.installed += chunk[:end].count(b"established with SPIs")
        self.read += end
        return self.installed

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss(self):
        with open(f"/proc/{self.proc.pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE // 1024

    def stop(self):
        cl.stop_group(os.path.join(self.dir, "pid"))


class OurResponder:
    """Our host program in namespace R, driven over its standard input."""
    name = "ours"

    def __init__(self, binary, d, ns, rsa, extra):
        self.dir = d
        os.makedirs(d, exist_ok=True)
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, binary, "--local", RESPONDER, "--auth",
                                      "rsa" if rsa else "psk", "--dir", d] + extra, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(d, "host.err"), "w"),
                                     env=dict(os.environ, TOLVANE_ROOT=os.path.join(d, "root")),
                                     text=True, start_new_session=True)
        with open(os.path.join(d, "pid"), "w") as f:
            f.write(str(self.proc.pid))
        self.peer = None
        for line in self.proc.stdout:
            if line.startswith("PEER "):
                self.peer = dict(w.split("=", 1) for w in line.split()[1:])
            if line.startswith("READY"):
                break
            if line.startswith("FAILED"):
                raise RuntimeError(line)
        else:
            raise RuntimeError("the host ended: " + open(os.path.join(d, "host.err")).read())

    def status(self):
        self.proc.stdin.write("status\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        s = dict(w.split("=", 1) for w in line.split()[1:])
        return {"established": int(s["established"]), "halfopen": int(s["halfopen"]), "sas": int(s["sas"]),
                "cpu": float(s["cpu"]),
                "rss": int(s["rss"]), "failed": int(s["failed"])}

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            out = self.proc.stdout.read()
            self.proc.wait(timeout=60)
            log("ours:", out.strip())
        except (BrokenPipeError, subprocess.TimeoutExpired):
            cl.stop_group(os.path.join(self.dir, "pid"))


class CharonResponder:
    name = "charon"

    def __init__(self, d, ns, rsa, pki):
        self.charon = Charon(d, ns, 16, rsa)
        if rsa:
            ca, certs = pki
            shutil.copy(ca, os.path.join(d, "x509ca", "ca.pem"))
            shutil.copy(certs["responder.bench"][0], os.path.join(d, "x509", "own.pem"))
            shutil.copy(certs["responder.bench"][1], os.path.join(d, "private", "own.pem"))
            sides = (" local { auth = pubkey\n certs = own.pem\n id = responder.bench }\n"
                     " remote { auth = pubkey\n cacerts = ca.pem }\n")
            secrets = ""
        else:
            own = RESPONDER if ADDRESS_IDS else "responder@bench"
            sides = f" local {{ auth = psk\n id = {own} }}\n remote {{ auth = psk }}\n"
            secrets = f'secrets {{ ike-b {{ secret = "{PSK}" }} }}\n'
        self.charon.load(f"connections {{ r {{ version = {VERSION}\n local_addrs = {RESPONDER}\n unique = never\n"
                         f" mobike = no\n fragmentation = no\n proposals = {PROPOSAL}\n{sides}"
                         f" children {{ c {{ esp_proposals = {ESP}\n local_ts = 10.99.0.0/16\n"
                         " remote_ts = 10.0.0.0/8 } } } }\n" + secrets)

    def status(self):
        total, half = self.charon.stats()
        return {"established": total - half, "halfopen": half, "sas": total, "cpu": self.charon.cpu(),
                "rss": self.charon.rss(),
                "failed": 0}

    def pids(self):
        return [self.charon.proc.pid]

    def stop(self):
        self.charon.stop()


def selector_address(index, n):
    return f"10.{90 + index}.{n >> 8}.{n & 255}"


class GatewayResponder:
    """Our gateway (tunneld, the packet module host, the SA database) in
    namespace R; the setups are counted at the initiators (the CHILD_SAs
    their logs name established)."""
    name = "gateway"

    def __init__(self, binary_dir, d, ns, rsa, count):
        self.dir = d
        self.inits = []
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gateway_responder.sh")
        r = subprocess.run([script, "start", d, ns.name, binary_dir, str(VERSION), "rsa" if rsa else "psk",
                            GROUPS[GROUP], GATEWAY_LOG, str(count)],
                           capture_output=True, text=True,
                           timeout=300)
        line = next((l for l in r.stdout.splitlines() if l.startswith("PIDS ")), None)
        if r.returncode != 0 or line is None:
            raise RuntimeError("the gateway did not start: " + r.stdout[-2000:] + r.stderr[-2000:])
        self.pids_ = dict(w.split("=", 1) for w in line.split()[1:])

    @staticmethod
    def proc(pid, what):
        if what == "cpu":
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK_TCK
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE // 1024

    def status(self):
        s = {"established": sum(c.children() for c in self.inits), "halfopen": 0, "failed": 0}
        for name in ("tunneld", "pktcore"):
            s["cpu_" + name] = self.proc(self.pids_[name], "cpu")
            s["rss_" + name] = self.proc(self.pids_[name], "rss")
        s["cpu"] = s["cpu_tunneld"] + s["cpu_pktcore"]
        s["rss"] = s["rss_tunneld"] + s["rss_pktcore"]
        return s

    def perf(self, out, tag):
        """perf record -g on tunneld and pktcore, one file each in out; the
        processes, for stop_perf()."""
        os.makedirs(out, exist_ok=True)
        return [subprocess.Popen(["perf", "record", "-g", "-q", "-o", os.path.join(out, f"{tag}-{name}.data"),
                                  "-p", self.pids_[name]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for name in ("tunneld", "pktcore")]

    def pids(self):
        return [self.pids_[name] for name in ("tunneld", "pktcore")]

    def stop(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gateway_responder.sh")
        subprocess.run([script, "stop", self.dir], capture_output=True, timeout=120)


def initiator_conf(index, first, count, rsa, own_selectors, start_action="start"):
    """Connections first .. first+count-1 of initiator index toward the
    responder; their children name one address of the initiator (or with
    own_selectors an address of the connection's own) toward 10.99.0.0/16,
    and start as start_action says ("start": once loaded)."""
    parts = ["connections {\n"]
    if rsa:
        sides = (" send_cert = always\n local { auth = pubkey\n certs = own.pem\n id = initiator.bench }\n"
                 " remote { auth = pubkey\n cacerts = ca.pem\n id = responder.bench }\n")
        if ADDRESS_IDS:
            # Named by the certificates' subjects; our gateway's is gwB's.
            sides = (" send_cert = always\n local { auth = pubkey\n certs = own.pem }\n"
                     " remote { auth = pubkey\n cacerts = ca.pem\n id = %any }\n")
    for n in range(first, first + count):
        if not rsa and ADDRESS_IDS:
            # Our gateway names itself by an address of its own choice.
            sides = (f" local {{ auth = psk\n id = {INITIATORS[index]} }}\n"
                     " remote { auth = psk\n id = %any }\n")
        elif not rsa:
            sides = (f" local {{ auth = psk\n id = c{n}@i{index}.bench }}\n"
                     " remote { auth = psk\n id = responder@bench }\n")
        ts = selector_address(index, n if own_selectors else 0) + "/32"
        # A rekey time of its own: charon puts connections of equal settings
        # (with certificates, the same identities) on one IKE SA.
        parts.append(f"c{n} {{ version = {VERSION}\n local_addrs = {INITIATORS[index]}\n remote_addrs = {RESPONDER}\n"
                     f" mobike = no\n fragmentation = no\n rekey_time = {14400 + n}s\n proposals = {PROPOSAL}\n{sides}"
                     f" children {{ k{n} {{ esp_proposals = {ESP}\n local_ts = {ts}\n remote_ts = 10.99.0.0/16\n"
                     f" start_action = {start_action} }} }} }}\n")
    parts.append("}\n")
    if not rsa:
        parts.append(f'secrets {{ ike-b {{ secret = "{PSK}" }} }}\n')
    return "".join(parts)


# The options swanctl sends to charon as lists.
VICI_LISTS = {"local_addrs", "remote_addrs", "proposals", "esp_proposals", "local_ts", "remote_ts", "certs",
              "cacerts"}


def swanctl_tree(text):
    """The sections and key-value pairs of the swanctl.conf text that
    initiator_conf writes (no comments, no values with spaces or braces),
    as nested dicts in the file's order."""
    tokens = re.findall(r'"[^"]*"|[{}=]|[^\s{}=]+', text)
    root, stack, i = {}, [], 0
    node = root
    while i < len(tokens):
        t = tokens[i]
        if t == "}":
            node = stack.pop()
            i += 1
        elif tokens[i + 1] == "{":
            stack.append(node)
            node = node.setdefault(t, {})
            i += 2
        else:
            node[t] = tokens[i + 2].strip('"')
            i += 3
    return root


def vici_message(tree):
    """A vici message of that tree: sections, lists (VICI_LISTS, split at
    commas) and key-value pairs."""
    out = bytearray()
    for key, value in tree.items():
        name = key.encode()
        if isinstance(value, dict):
            out += bytes([1, len(name)]) + name + vici_message(value) + bytes([2])
        elif key in VICI_LISTS:
            out += bytes([4, len(name)]) + name
            for item in value.split(","):
                out += bytes([5]) + len(item).to_bytes(2, "big") + item.encode()
            out += bytes([6])
        else:
            out += bytes([3, len(name)]) + name + len(value).to_bytes(2, "big") + value.encode()
    return bytes(out)


def vici_requests(socket_path, command, trees):
    """Sends the vici command once for each of trees to the charon at
    socket_path, each after the last one's answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(socket_path)
        f = s.makefile("rb")
        for tree in trees:
            body = bytes([0, len(command)]) + command.encode() + vici_message(tree)
            s.sendall(len(body).to_bytes(4, "big") + body)
            size = int.from_bytes(f.read(4), "big")
            answer = f.read(size)
            # CMD_RESPONSE with success = yes; anything else is the error.
            if len(answer) != size or answer[0] != 1 or b"success\x00\x03yes" not in answer:
                raise RuntimeError(f"vici {command} {tree}: {answer!r}")


def vici_load_conns(socket_path, conns):
    """Loads each of conns (name: tree) into the charon at socket_path with
    the vici command load-conn, and nothing else: unlike swanctl, which
    sends every connection of its file again and unloads the rest."""
    vici_requests(socket_path, "load-conn", ({name: tree} for name, tree in conns.items()))


def vici_initiate(socket_path, numbers):
    """Starts the loaded connections of those numbers (initiator_conf's
    names) in the charon at socket_path, without waiting for their setups."""
    vici_requests(socket_path, "initiate",
                  ({"child": f"k{n}", "ike": f"c{n}", "timeout": "-1", "init-limits": "no"} for n in numbers))


def retransmits(inits, message):
    """How often the initiators resent a request of that message ID (with
    None, any request: IKEv1's message IDs are random)."""
    n = 0
    for c in inits:
        with open(os.path.join(c.dir, "charon.log")) as f:
            if message is None:
                n += sum(1 for line in f if "sending retransmit " in line)
            else:
                n += sum(1 for line in f if "retransmit " in line and line.rstrip().endswith(f"message ID {message}"))
    return n


def batch_resends(inits):
    """The initiators' resends so far: of messages 0 and 1 for IKEv2, of any
    request for IKEv1."""
    if VERSION == 2:
        return {f"message {m}": retransmits(inits, m) for m in (0, 1)}
    return {"any": retransmits(inits, None)}


class Forked:
    """A forked child as finish() and wait_established() see a Popen."""

    def __init__(self, pid):
        self.pid, self.code = pid, None
        self.stderr = io.StringIO("see the log above")

    def poll(self):
        if self.code is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.code = os.waitstatus_to_exitcode(status)
        return self.code

    def wait(self, timeout=None):
        if self.code is None:
            self.code = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.code


def finish(procs):
    for p in procs:
        if p.wait(timeout=600) != 0:
            raise RuntimeError("swanctl --load-all: " + p.stderr.read()[-2000:])


def fork_each(inits, work):
    """work(k, vici socket path) for each initiator k, each in a process of
    its own (its failure logged and told by the exit code); the processes,
    for finish()."""
    procs = []
    for k, c in enumerate(inits):
        child = os.fork()
        if child == 0:
            code = 0
            try:
                work(k, os.path.join(c.dir, "charon.vici"))
            except Exception as e:  # noqa: BLE001 - told to the parent by the exit code
                log(f"initiator {k}: {e}")
                code = 1
            os._exit(code)
        procs.append(Forked(child))
    return procs


def held_top(args):
    """The last count of the held ramp: the largest of HELD and the batches
    after it that its median takes (0 without HELD)."""
    return max(args.held) + 1000 * (args.held_batches - 1) if args.held else 0


def split(total, n):
    """total connections over n initiators, as evenly as they go."""
    base, extra = divmod(total, n)
    return [base + (1 if k < extra else 0) for k in range(n)]


def held_groups(args):
    """The initiator groups the run makes: one for each count of HELD, or
    one without HELD or with --held-shared."""
    return 1 if args.held_shared or not args.held else len(args.held)


def held_split(args, target):
    """Each initiator's connections once the held ramp's batches up to the
    one ending at target are made: each batch split over its own group."""
    counts = [0] * (GROUP_SIZE * held_groups(args))
    for end in range(1000, target + 1, 1000):
        g = held_group_of(args, end)
        for j, n in enumerate(split(1000, GROUP_SIZE)):
            counts[g * GROUP_SIZE + j] += n
    return counts


def held_group_of(args, target):
    """The initiator group that makes the held ramp's batch ending at
    target: that of the largest count of HELD up to it (the first group's
    before the first count); always the first with --held-shared."""
    if args.held_shared:
        return 0
    return max([g for g, c in enumerate(args.held) if c <= target], default=0)


class Run:
    def __init__(self, args, work, topo, pki):
        self.args, self.work, self.topo, self.pki = args, work, topo, pki
        self.results = []

    def result(self, responder, auth, what, value, unit):
        line = f"RESULT {responder} {auth} {what} {value} {unit}"
        print(line, flush=True)
        self.results.append(line)

    def responder(self, kind, rsa, tag, initiators=None):
        """A responder for tag's run; our gateway's policy takes the first
        group's initiators, or as many as given."""
        d = os.path.join(self.work, f"{kind}-{tag}")
        if kind == "ours":
            return OurResponder(self.args.host, d, self.topo.r, rsa, self.args.host_args.split())
        if kind == "gateway":
            return GatewayResponder(os.path.dirname(os.path.abspath(self.args.host)), d, self.topo.r, rsa,
                                    initiators or GROUP_SIZE)
        os.makedirs(d, exist_ok=True)
        return CharonResponder(d, self.topo.r, rsa, self.pki)

    def initiators(self, tag, rsa, peer, groups=1):
        """A charon in each namespace of the first groups of initiators."""
        out = []
        for k, ns in enumerate(self.topo.i[:groups * GROUP_SIZE]):
            c = Charon(os.path.join(self.work, f"init{k}-{tag}"), ns, self.args.threads, rsa, flush=True)
            if rsa:
                ca, cert, key = peer
                shutil.copy(ca, os.path.join(c.dir, "x509ca", "ca.pem"))
                shutil.copy(cert, os.path.join(c.dir, "x509", "own.pem"))
                shutil.copy(key, os.path.join(c.dir, "private", "own.pem"))
            out.append(c)
        return out

    def peer_credentials(self, resp, rsa):
        if not rsa:
            return None
        if isinstance(resp, OurResponder):
            return resp.peer["ca"], resp.peer["cert"], resp.peer["key"]
        if isinstance(resp, GatewayResponder):
            # gwA's certificate of the gateway topology's CA.
            pki = os.path.join(resp.dir, "pki")
            return os.path.join(pki, "ca.pem"), os.path.join(pki, "gwA.pem"), os.path.join(pki, "gwA.key")
        ca, certs = self.pki
        return ca, certs["initiator.bench"][0], certs["initiator.bench"][1]

    def load_to(self, inits, counts, rsa, wait=True, loaded=None):
        """Each initiator's connections up to its count (start_action = start
        starts the new ones); without wait the loading processes, for
        finish(). With loaded (each initiator's count loaded before) only
        the connections past it are loaded, by vici_load_conns in a process
        of its own for each initiator, and no file is written. Those
        connections are made ready for every initiator before the first
        process starts: made one initiator after another with all of its
        connections, the last initiators' loads began tens of milliseconds
        after the first ones' at 10,000 held, and that stagger stretched
        the batch."""
        procs = []
        if loaded is not None:
            batches = [swanctl_tree(initiator_conf(k, loaded[k], counts[k] - loaded[k], rsa,
                                                   self.args.own_selectors))["connections"]
                       for k in range(len(inits))]
            procs = fork_each(inits, lambda k, path: vici_load_conns(path, batches[k]))
        else:
            for k, c in enumerate(inits):
                path = os.path.join(c.dir, "swanctl.conf")
                with open(path, "w") as f:
                    f.write(initiator_conf(k, 0, counts[k], rsa, self.args.own_selectors))
                procs.append(subprocess.Popen(["swanctl", "--load-all", "--noprompt", "--file", path, "--uri",
                                               f"unix://{c.dir}/charon.vici"], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.PIPE, text=True,
                                              env=dict(os.environ, SWANCTL_DIR=c.dir)))
        if not wait:
            return procs
        finish(procs)

    @staticmethod
    def wait_established(resp, target, seconds, samples, loads=None, loads_done=None):
        """Polls the responder until target SAs are established (or the
        deadline); samples gets (time, status) pairs, loads_done the time
        each process of loads was first seen ended. The last
        status."""
        deadline = time.monotonic() + seconds
        while True:
            s = resp.status()
            now = time.monotonic()
            samples.append((now, s))
            if loads is not None:
                for p in loads:
                    if p not in loads_done and p.poll() is not None:
                        loads_done[p] = now
            if s["established"] >= target or now > deadline:
                return s
            time.sleep(0.02)

    def measure(self, kind, auth, round_=0):
        rsa = auth == "rsa"
        tag = f"{auth}-{round_}"
        resp = self.responder(kind, rsa, tag)
        inits = []
        try:
            inits = self.initiators(f"{kind}-{tag}", rsa, self.peer_credentials(resp, rsa))
            resp.inits = inits
            base = resp.status()
            drops = udp_drops(self.topo.r)
            own_drops = socket_drops(resp.pids())
            init_drops = sum(udp_drops(ns) for ns in self.topo.i)
            per = self.args.per
            total = per * len(inits)
            samples = []
            perf = []
            if self.args.perf and isinstance(resp, GatewayResponder):
                perf = resp.perf(self.args.perf, f"{kind}-{tag}")
            t0 = time.monotonic()
            machine0 = machine_times()
            # The responder is sampled while the initiators load, so that
            # the steps below show the setups made during the load too.
            procs = self.load_to(inits, [per] * len(inits), rsa, wait=False)
            loads_done = {}
            s = self.wait_established(resp, total, max(60, total / 20), samples, procs, loads_done)
            finish(procs)
            machine1 = machine_times()
            loaded = max(loads_done.get(p, time.monotonic()) for p in procs) - t0
            self.result(kind, auth, "load_pace", f"{total / loaded:.0f}", "connections/s (swanctl, the rate's bound)")
            for p in perf:
                p.send_signal(2)
            for p in perf:
                p.wait(timeout=120)
            t1 = samples[-1][0]
            done = s["established"] - base["established"]
            log(f"{kind} {auth}: established at 0.5 s steps: " + " ".join(
                str(next(x["established"] - base["established"] for t, x in samples if t >= t0 + 0.5 * k))
                for k in range(int((t1 - t0) / 0.5) + 1)))
            if done < total:
                log(f"{kind} {auth}: only {done} of {total} established (failed {s['failed']})")
            self.result(kind, auth, "setups", done, "of " + str(total))
            # The responder's own sockets: the namespace's count below also
            # takes in any other socket there.
            self.result(kind, auth, "receive_buffer_drops", socket_drops(resp.pids()) - own_drops,
                        "datagrams (the responder's sockets)")
            resends = ", ".join(f"message {m} {retransmits(inits, m)}" for m in (0, 1)) if VERSION == 2 else \
                str(retransmits(inits, None))
            log(f"{kind} {auth}: datagrams dropped at a full receive buffer: responder {udp_drops(self.topo.r) - drops},"
                f" initiators {sum(udp_drops(ns) for ns in self.topo.i) - init_drops}; the initiators' resends: " +
                resends)
            t95 = next(t for t, x in samples if x["established"] - base["established"] >= 0.95 * total) \
                if done >= 0.95 * total else t1
            self.result(kind, auth, "rate_first_95pc", f"{0.95 * total / max(t95 - t0, 1e-3):.0f}", "setups/s")
            self.result(kind, auth, "rate", f"{done / (t1 - t0):.0f}", "setups/s")
            self.result(kind, auth, "steal", f"{steal_share(machine0, machine1):.1f}",
                        "% of the CPU time the machine wanted during the round (taken by the hypervisor)")
            log(f"{kind} {auth}: initiators' CPU " + " ".join(f"{c.cpu():.1f}" for c in inits) + " s")
            self.result(kind, auth, "cpu_per_setup", f"{1000 * (s['cpu'] - base['cpu']) / max(done, 1):.3f}", "ms")
            for part in ("tunneld", "pktcore"):
                if "cpu_" + part in s:
                    self.result(kind, auth, "cpu_per_setup_" + part,
                                f"{1000 * (s['cpu_' + part] - base['cpu_' + part]) / max(done, 1):.3f}", "ms")
        finally:
            resp.stop()
            cl.stop_groups([os.path.join(c.dir, "pid") for c in inits])

    def held(self, kind):
        """A fresh responder and initiators; batches of 1000 setups up to
        the largest count held and the batches after it that its median
        takes (each batch timed from its first setup, its own connections
        started by vici): the rate and the responder's CPU per
        setup of the batch that ends at each count, the median rate of the
        batches from it, and the RSS growth per 1000 SAs there."""
        groups = held_groups(self.args)
        resp = self.responder(kind, False, "held", groups * GROUP_SIZE)
        inits = []
        try:
            inits = self.initiators(f"{kind}-held", False, None, groups)
            resp.inits = inits
            base = resp.status()
            done = 0
            # swanctl loads the secret alone; then every connection of the
            # ramp is loaded by vici, none started, and each batch only
            # starts its own (vici's initiate): a load-conn takes longer the
            # more connections the charon has (a batch's loads took 0.20 s
            # at 1,000 held, 0.30 s at 12,000), and the batch's setups
            # waited for them.
            self.load_to(inits, [0] * len(inits), False)
            last = held_top(self.args)
            top = held_split(self.args, last)
            conns = [swanctl_tree(initiator_conf(k, 0, top[k], False, self.args.own_selectors, "none"))["connections"]
                     for k in range(len(inits))]
            finish(fork_each(inits, lambda k, path: vici_load_conns(path, conns[k])))
            started = [0] * len(inits)
            # Each batch's rate by the count it ends at.
            rates = {}
            for target in range(1000, last + 1, 1000):
                # Sampled before the starts too: the first setups of a
                # batch come at once.
                samples = [(time.monotonic(), resp.status())]
                machine0 = machine_times()
                t_start = samples[0][0]
                drops = socket_drops(resp.pids())
                resends = batch_resends(inits)
                inits_cpu0 = sum(c.cpu() for c in inits)
                perf = []
                if self.args.perf and target in self.args.held and isinstance(resp, GatewayResponder):
                    perf = resp.perf(self.args.perf, f"held{target}")
                counts = held_split(self.args, target)
                group = held_group_of(self.args, target)
                # Only the batch's own group starts connections.
                batch = [k for k in range(len(inits)) if counts[k] > started[k]]
                procs = fork_each([inits[k] for k in batch],
                                  lambda j, path: vici_initiate(path, range(started[batch[j]], counts[batch[j]])))
                started = counts
                starts_done = {}
                s = self.wait_established(resp, base["established"] + target, max(60, target / 20), samples, procs,
                                          starts_done)
                finish(procs)
                for p in perf:
                    p.send_signal(2)
                for p in perf:
                    p.wait(timeout=120)
                inits_cpu = sum(c.cpu() for c in inits) - inits_cpu0
                got = s["established"] - base["established"]
                start = next(i for i, (t, x) in enumerate(samples) if x["established"] - base["established"] > done)
                t_from, s_from = samples[max(start - 1, 0)]
                t_to = samples[-1][0]
                n = got - (s_from["established"] - base["established"])
                log(f"{kind} held: {got} established, {n} in {t_to - t_from:.2f} s (initiator group {group}),"
                    f" rss {s['rss']} KiB,"
                    f" failed {s['failed']}; the batch's first setup {t_from - t_start:.2f} s after the initiators'"
                    f" starts began, which ended at " + " ".join(
                        f"{starts_done[p] - t_start:.2f}" if p in starts_done else "later" for p in procs) + " s;"
                    f" the initiators' CPU {1000 * inits_cpu / max(n, 1):.2f} ms a setup,"
                    f" datagrams dropped at the responder's full receive buffers {socket_drops(resp.pids()) - drops},"
                    f" the initiators' resends " + ", ".join(
                        f"{k} {v - resends[k]}" for k, v in batch_resends(inits).items()))
                # A few setups lost for good (a peer gave up its resends) do
                # not end the ramp; more do.
                if got < 0.98 * target:
                    log(f"{kind} held: stuck below {target}")
                    break
                rates[target] = n / (t_to - t_from)
                self.held_medians(kind, rates, target)
                if target in self.args.held:
                    self.result(kind, "psk", f"rate_last1000_at_{target}", f"{rates[target]:.0f}", "setups/s")
                    self.result(kind, "psk", f"cpu_per_setup_last1000_at_{target}",
                                f"{1000 * (s['cpu'] - s_from['cpu']) / max(n, 1):.3f}", "ms")
                    # The initiators' own work per setup grows with what they
                    # hold too: where it binds, the rate says more of them.
                    self.result(kind, "psk", f"initiators_cpu_per_setup_last1000_at_{target}",
                                f"{1000 * inits_cpu / max(n, 1):.3f}", "ms (all the initiators, over the whole batch)")
                    self.result(kind, "psk", f"steal_last1000_at_{target}",
                                f"{steal_share(machine0, machine_times()):.1f}",
                                "% of the CPU time the machine wanted during the batch (taken by the hypervisor)")
                    self.result(kind, "psk", f"rss_per_1000_established_at_{target}",
                                f"{(s['rss'] - base['rss']) * 1000 / got / 1024:.2f}", "MiB")
                    for name in ("tunneld", "pktcore"):
                        if "rss_" + name in s:
                            self.result(kind, "psk", f"rss_{name}_per_1000_established_at_{target}",
                                        f"{(s['rss_' + name] - base['rss_' + name]) * 1000 / got / 1024:.2f}",
                                        "MiB")
                    # The growth from the base includes what the responder
                    # grows once (arenas, tables, pools touched by the first
                    # setups); the slope over the last batch is the state
                    # each SA adds, taken alike for every responder.
                    if done > 0:
                        self.result(kind, "psk", f"rss_per_1000_established_from_{done}_to_{target}",
                                    f"{(s['rss'] - s_done['rss']) * 1000 / (got - done) / 1024:.2f}", "MiB")
                done = got
                s_done = s
        finally:
            resp.stop()
            cl.stop_groups([os.path.join(c.dir, "pid") for c in inits])

    def held_medians(self, kind, rates, target):
        """Once the batch ending at target is the last of the ones a count
        of HELD takes, that count's median rate and its batches' own."""
        first = target - 1000 * (self.args.held_batches - 1)
        if first not in self.args.held:
            return
        ends = range(first, target + 1, 1000)
        self.result(kind, "psk", f"rate_median_of_{len(ends)}_batches_from_{first}",
                    f"{statistics.median(rates[c] for c in ends):.0f}",
                    "setups/s (the batches ending at " + ", ".join(f"{c}: {rates[c]:.0f}" for c in ends) + ")")

    def halfopen(self, kind):
        if kind == "gateway":
            # Its SAs are counted at the initiators, which get no answer here.
            log("gateway half-open: not measured (the gateway's SAs are counted at the initiators)")
            return
        resp = self.responder(kind, False, "halfopen")
        inits = []
        try:
            inits = self.initiators(f"{kind}-halfopen", False, None)
            for ns in self.topo.i:
                ns.exec("iptables", "-A", "INPUT", "-s", RESPONDER, "-j", "DROP")
            base = resp.status()
            drops = udp_drops(self.topo.r)
            n = self.args.halfopen
            self.load_to(inits, split(n, GROUP_SIZE), False)
            deadline = time.monotonic() + 60
            s = resp.status()
            # No answer reaches an initiator: every SA the responder holds is
            # half-open (charon's own half-open count covers only some).
            while s["sas"] - base["sas"] < n and time.monotonic() < deadline:
                time.sleep(0.05)
                s = resp.status()
            held = s["sas"] - base["sas"]
            log(f"{kind} half-open: {udp_drops(self.topo.r) - drops} datagrams dropped at the responder's full"
                " receive buffer")
            self.result(kind, "psk", "halfopen_held", held, "of " + str(n))
            if held >= 0.9 * n:
                self.result(kind, "psk", "rss_per_1000_halfopen",
                            f"{(s['rss'] - base['rss']) * 1000 / held / 1024:.2f}", "MiB")
            else:
                log(f"{kind} half-open: too few held for a figure, {held} ({s})")
        finally:
            for ns in self.topo.i:
                ns.exec("iptables", "-F", "INPUT", check=False)
            cl.stop_groups([os.path.join(c.dir, "pid") for c in inits])
            resp.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", required=True)
    p.add_argument("--version", type=int, default=2)
    p.add_argument("--auth", default="psk,rsa")
    p.add_argument("--per", type=int, default=200)
    p.add_argument("--held", default="1000,5000,10000")
    p.add_argument("--held-batches", type=int, default=3,
                   help="batches of 1000 whose median rate stands for each count held (from it onward)")
    p.add_argument("--halfopen", type=int, default=1000)
    p.add_argument("--only", default="ours,charon")
    p.add_argument("--threads", type=int, default=64)
    p.add_argument("--keep")
    p.add_argument("--own-selectors", action="store_true",
                   help="a child selector of its own per connection (charon's routes for them bound the rate)")
    p.add_argument("--host-args", default="", help="further arguments of the host program")
    p.add_argument("--group", default="modp2048", choices=sorted(GROUPS))
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--gateway-log", default="events", choices=["events", "details"])
    p.add_argument("--initiators", type=int, default=3)
    p.add_argument("--perf", help="a directory for perf record's data of our gateway")
    p.add_argument("--initiator-rps", default="on", choices=["on", "off"],
                   help="the initiators' receive spread over the CPUs (RPS), see above")
    p.add_argument("--held-shared", action="store_true",
                   help="one group of initiators for the whole held ramp (they hold every SA)")
    args = p.parse_args()
    args.held = sorted({int(x) for x in args.held.split(",") if x})
    if args.held_batches < 1:
        p.error("--held-batches takes 1 or more")
    if any(c <= 0 or c % 1000 for c in args.held):
        p.error("--held takes multiples of 1000")
    global VERSION, ADDRESS_IDS, GROUP, PROPOSAL, GATEWAY_LOG, INITIATORS, GROUP_SIZE
    if not 1 <= args.initiators <= 14:
        p.error("--initiators takes 1 to 14")
    GROUP_SIZE = args.initiators
    INITIATORS = [f"10.83.0.{11 + k}" for k in range(GROUP_SIZE * held_groups(args))]
    GATEWAY_LOG = args.gateway_log
    VERSION = args.version
    GROUP = args.group
    PROPOSAL = "aes128-sha256-" + GROUP
    ADDRESS_IDS = "gateway" in args.only.split(",")
    if os.geteuid() != 0 or not os.access(cl.CHARON, os.X_OK) or shutil.which("iptables") is None:
        log("skipped: needs root, charon and iptables")
        return 0
    work = args.keep or tempfile.mkdtemp(prefix="ike-setup-bench-")
    os.makedirs(work, exist_ok=True)
    log("work directory", work)
    with open("/proc/loadavg") as f:
        print("LOAD", f.read().strip(), "cpus", os.cpu_count(), flush=True)
    log(f"initiators' receive spread over the CPUs (RPS): {args.initiator_rps}")
    pki = cl.rsa_certificates(os.path.join(work, "pki"), ["responder.bench", "initiator.bench"])
    topo = Topology(args.initiator_rps == "on")
    # Before any charon starts: charon learns later addresses from netlink
    # events, which it loses under a burst.
    if args.own_selectors:
        first = [max(args.per, n) for n in split(args.halfopen, GROUP_SIZE)] + [0] * (len(INITIATORS) - GROUP_SIZE)
        topo.own_selectors([max(a, b) for a, b in zip(first, held_split(args, held_top(args)))] if args.held
                           else first)
    else:
        topo.own_selectors([1] * len(INITIATORS))
    run = Run(args, work, topo, pki)
    try:
        for round_ in range(args.rounds):
            for auth in args.auth.split(","):
                for kind in args.only.split(","):
                    run.measure(kind, auth, round_)
        if args.held:
            for kind in args.only.split(","):
                run.held(kind)
        if args.halfopen:
            for kind in args.only.split(","):
                run.halfopen(kind)
    finally:
        topo.delete()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print("LOAD", f.read().strip(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
