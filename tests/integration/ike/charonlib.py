"""strongSwan's charon as an independent IKE peer, for the IKE tests.

Pieces a test puts together:
  Netns / veth_pair   network namespaces joined by a veth link (names carry the pid)
  Charon              charon in a namespace of its own: private directory with its
                      strongswan.conf (STRONGSWAN_CONF), swanctl.conf, VICI socket and
                      file log (ike and chd at level 4: the DH secret and the keys), /run
                      bind-mounted onto that directory in a private mount namespace
  Capture             dumpcap on an interface of a namespace
  ike_keys            the IKE SA keys charon logged, by SPI pair
  tshark_fields       tshark over a capture, with an IKEv2 decryption table
  ike_datagrams       a capture's IKE datagrams in order, the non-ESP marker taken off
  fuzz_record         one record of the responder fuzz targets' input (tag, length, bytes)
  rfc7296_keys        the RFC 7296 key schedule (SKEYSEED, SK_d .. SK_pr) as a reference
  ike_key_sets        every IKE SA's keys charon logged, in the order it made them
  open_sk             an Encrypted payload checked and decrypted with one of those sets
                      (AES-CBC with HMAC-SHA2-256-128): the plain message
  rsa_certificates    a CA and two RSA certificates made by openssl
Every process a piece starts is stopped by its stop(); namespaces by delete().
"""
import ctypes
import hashlib
import hmac
import os
import re
import select
import signal
import struct
import subprocess
import time

CHARON = "/usr/lib/ipsec/charon"


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=60, **kw)


_IN_MODIFY, _IN_CLOSE_WRITE, _IN_MOVED_TO, _IN_CREATE = 0x2, 0x8, 0x80, 0x100
_libc = ctypes.CDLL(None, use_errno=True)


def wait_for(pred, directory, seconds=30, what="condition", resend=None):
    """Until pred() holds, asking again on each change inside directory (a file made,
    written or moved in), up to the deadline: the processes watched here announce
    themselves only through the files they write there. With resend, pred is also
    asked again when that long passed without a change (a pred that sends a probe
    sends it again, as a lost datagram is resent)."""
    fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        mask = _IN_MODIFY | _IN_CLOSE_WRITE | _IN_MOVED_TO | _IN_CREATE
        if _libc.inotify_add_watch(fd, os.fsencode(directory), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + directory)
        deadline = time.monotonic() + seconds
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(what)
            if select.select([fd], [], [], left if resend is None else min(left, resend))[0]:
                os.read(fd, 65536)  # the changes themselves do not matter: pred looks again
    finally:
        os.close(fd)


def wait_exit(pid, seconds):
    """True once the process pid has ended (a child needs no reaping for it), false
    after seconds."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


class Netns:
    def __init__(self, name):
        self.name = name
        run("ip", "netns", "add", name)
        self.exec("ip", "link", "set", "lo", "up")

    def exec(self, *args, check=True):
        return run("ip", "netns", "exec", self.name, *args, check=check)

    def delete(self):
        run("ip", "netns", "del", self.name, check=False)


def veth_pair(a, b, addr_a, addr_b, prefix="kv"):
    """Joins namespaces a and b: interface names, addresses /24."""
    ia, ib = f"{prefix}a{os.getpid()}"[:15], f"{prefix}b{os.getpid()}"[:15]
    run("ip", "link", "add", ia, "netns", a.name, "type", "veth", "peer", "name", ib, "netns", b.name)
    a.exec("ip", "addr", "add", addr_a + "/24", "dev", ia)
    b.exec("ip", "addr", "add", addr_b + "/24", "dev", ib)
    a.exec("ip", "link", "set", ia, "up")
    b.exec("ip", "link", "set", ib, "up")
    return ia, ib


class Charon:
    def __init__(self, d, ns, local, remote, version=2, local_id="initiator@kormine.test",
                 remote_id="responder@kormine.test", remote_port=500, secret="test-only-secret",
                 proposals="aes128-sha256-modp2048", esp="aes128-sha256", cookie_threshold=None, cert=None,
                 vips=None, pool=None, fragmentation="yes", libipsec=False, local_ts=None, remote_ts=None):
        """cert: (own certificate, its private key, the CA certificate) PEM paths: RSA
        certificates in place of the preshared key. vips: the initiator asks for a virtual
        address (vips = ...); pool: the responder hands them out of that range. libipsec:
        child SAs in charon's own user-space IPsec (a kernel without ESP keeps them too);
        its routes must not cover the peer's address, so such a child names other
        selectors (local_ts, remote_ts)."""
        self.dir = os.path.abspath(d)
        self.ns = ns
        self.proc = None
        os.makedirs(os.path.join(self.dir, "run"), exist_ok=True)
        extra = f"  dos_protection = yes\n  cookie_threshold = {cookie_threshold}\n" if cookie_threshold is not None else ""
        with open(self.conf, "w") as f:
            f.write(f"""charon {{
  port = 500
  port_nat_t = 4500
  install_routes = no
  install_virtual_ip = {"yes" if vips else "no"}
  send_vendor_id = yes
  retransmit_tries = 3
{extra}  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey kdf {"kernel-libipsec " if libipsec else ""}kernel-netlink socket-default vici
  plugins {{
    vici {{
      socket = unix://{self.dir}/charon.vici
    }}
  }}
  filelog {{
    log {{
      path = {self.log}
      flush_line = yes
      default = 1
      ike = 4
      chd = 4
    }}
  }}
}}
""")
        auth, own, peer, secrets = "psk", "", "", f"""  ike-t {{
    id-1 = {local_id}
    id-2 = {remote_id}
    secret = "{secret}"
  }}"""
        if cert is not None:
            auth, own, peer = "pubkey", f"\n      certs = {cert[0]}", f"\n      cacerts = {cert[2]}"
            # swanctl loads private keys only from its directory's private/ (SWANCTL_DIR).
            secrets = ""
            os.makedirs(os.path.join(self.dir, "private"), exist_ok=True)
            with open(cert[1], "rb") as src, open(os.path.join(self.dir, "private", "own.pem"), "wb") as dst:
                dst.write(src.read())
        vip = f"\n    vips = {vips}" if vips else ""
        pools = f"\n    pools = p" if pool else ""
        own_ts = local_ts or ("dynamic" if vips else f"{local}/32")
        peer_ts = remote_ts or ("dynamic" if pool else f"{remote}/32")
        pool_section = f"pools {{\n  p {{\n    addrs = {pool}\n  }}\n}}\n" if pool else ""
        with open(os.path.join(self.dir, "swanctl.conf"), "w") as f:
            f.write(pool_section + f"""connections {{
  t {{
    version = {version}
    aggressive = no
    fragmentation = {fragmentation}
    local_addrs = {local}
    remote_addrs = {remote}
    remote_port = {remote_port}
    proposals = {proposals}{vip}{pools}
    local {{
      auth = {auth}
      id = {local_id}{own}
    }}
    remote {{
      auth = {auth}
      id = {remote_id}{peer}
    }}
    children {{
      c {{
        esp_proposals = {esp}
        local_ts = {own_ts}
        remote_ts = {peer_ts}
      }}
    }}
  }}
}}
secrets {{
{secrets}
}}
""")

    @property
    def conf(self):
        return os.path.join(self.dir, "strongswan.conf")

    @property
    def log(self):
        return os.path.join(self.dir, "charon.log")

    def swanctl(self, *args):
        return Charon.swanctl_at(self.dir, *args)

    @staticmethod
    def swanctl_at(d, *args):
        """swanctl against the charon whose directory is d."""
        return subprocess.run(["swanctl", *args, "--uri", f"unix://{os.path.abspath(d)}/charon.vici"],
                              capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, SWANCTL_DIR=os.path.abspath(d)))

    def start(self):
        env = dict(os.environ, STRONGSWAN_CONF=self.conf)
        out = open(os.path.join(self.dir, "charon.out"), "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "unshare", "-m", "sh", "-c",
             f"mount --make-rprivate / && mount --bind '{self.dir}/run' /run && exec {CHARON}"],
            env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(self.dir, "pid"), "w") as f:
            f.write(str(self.proc.pid))

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("charon exited: " + open(os.path.join(self.dir, "charon.out")).read())
            return os.path.exists(os.path.join(self.dir, "charon.vici")) and self.swanctl("--stats").returncode == 0

        wait_for(up, self.dir, what="charon's VICI socket")
        r = self.swanctl("--load-all", "--file", os.path.join(self.dir, "swanctl.conf"))
        if r.returncode != 0:
            raise RuntimeError("swanctl --load-all: " + r.stdout + r.stderr)

    def initiate(self, wait=False):
        """Starts the IKE SA; with wait, until it and its child are up or failed: swanctl's output."""
        if wait:
            # The child may fail where the kernel has no IPsec (the IKE SA stays).
            r = self.swanctl("--initiate", "--child", "c", "--timeout", "30")
            return r.stdout + r.stderr
        r = self.swanctl("--initiate", "--ike", "t", "--timeout", "-1")
        if r.returncode != 0:
            raise RuntimeError("swanctl --initiate: " + r.stdout + r.stderr)
        return r.stdout

    def stop(self):
        stop_group(os.path.join(self.dir, "pid"))


def stop_group(pidfile, grace=3):
    """Ends the process group the file names: SIGTERM, then SIGKILL after grace seconds
    (a charon with an IKE SA up waits for the peer's answer to its DELETE)."""
    stop_groups([pidfile], grace)


def stop_groups(pidfiles, grace=3):
    """stop_group for several groups at once (their graces run together)."""
    pids = []
    for pidfile in pidfiles:
        try:
            pid = int(open(pidfile).read())
            os.killpg(pid, signal.SIGTERM)
            pids.append(pid)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass

    def alive(pid):
        try:
            os.killpg(pid, 0)
            return True
        except ProcessLookupError:
            return False

    # Each group's leader is the process the pidfile names (the commands before it
    # exec into it); the graces run together.
    deadline = time.monotonic() + grace
    for pid in pids:
        wait_exit(pid, max(0.0, deadline - time.monotonic()))
    for pid in pids:
        if alive(pid):
            os.killpg(pid, signal.SIGKILL)


def stop_charons(peers):
    stop_groups([os.path.join(p.dir, "pid") for p in peers])


class Capture:
    def __init__(self, ns, iface, path):
        self.path = os.path.abspath(path)
        self.pidfile = self.path + ".pid"
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "dumpcap", "-q", "-i", iface, "-w", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        with open(self.pidfile, "w") as f:
            f.write(str(self.proc.pid))
        wait_for(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > 0, os.path.dirname(self.path),
                 what="dumpcap's file")

    def live(self, probe):
        """Runs probe (sends a packet) until the file grows: the capture is live, and
        what was captured before the probe is written."""
        size = os.path.getsize(self.path)

        def grown():
            probe()
            return os.path.getsize(self.path) > size
        wait_for(grown, os.path.dirname(self.path), what="a packet in the capture", resend=0.2)

    def stop(self):
        # dumpcap writes its last packets out on SIGINT.
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
            self.proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            stop_group(self.pidfile)


_KEY_NAMES = ("Sk_d", "Sk_ai", "Sk_ar", "Sk_ei", "Sk_er", "Sk_pi", "Sk_pr")


def _hexdumps(text, label):
    """The bytes of each '<label> => N bytes @ ...' hex dump in a charon log."""
    out = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.search(re.escape(label) + r"(?: secret)? => (\d+) bytes @", line)
        if not m:
            continue
        n, data = int(m.group(1)), bytearray()
        for follow in lines[i + 1:]:
            d = re.match(r".*?\s+\d+: ((?:[0-9A-F]{2} ?)+)", follow)
            if not d or len(data) >= n:
                break
            data += bytes.fromhex(d.group(1).replace(" ", "")[:32])
        out.append(bytes(data[:n]))
    return out


def ike_keys(log_path):
    """charon's last IKE SA keys and DH secret from its level-4 log."""
    text = open(log_path, errors="replace").read()
    keys = {}
    for name in _KEY_NAMES + ("shared Diffie Hellman secret",):
        dumps = _hexdumps(text, name)
        if dumps:
            keys[name] = dumps[-1]
    return keys


def tshark_fields(pcap, fields, table_rows=(), conf_dir=None):
    """Rows of tshark fields; table_rows: (spi_i, spi_r, sk_ei, sk_er, enc, sk_ai, sk_ar, integ) hex/names."""
    env = dict(os.environ)
    if table_rows:
        conf_dir = conf_dir or os.path.dirname(os.path.abspath(pcap)) + "/wireshark"
        os.makedirs(conf_dir, exist_ok=True)
        with open(os.path.join(conf_dir, "ikev2_decryption_table"), "w") as f:
            for r in table_rows:
                f.write(f'{r[0]},{r[1]},{r[2]},{r[3]},"{r[4]}",{r[5]},{r[6]},"{r[7]}"\n')
        env["WIRESHARK_CONFIG_DIR"] = conf_dir
    args = ["tshark", "-r", pcap, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        args += ["-e", f]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
    if r.returncode != 0:
        raise RuntimeError("tshark: " + r.stderr)
    return [line.split("\t") for line in r.stdout.splitlines()]


def ike_datagrams(pcap):
    """The IKE datagrams of a capture, in order: (source address, bytes); on port
    4500 the non-ESP marker is taken off and ESP is left out."""
    out = []
    for src, sport, dport, payload in tshark_fields(pcap, ["ip.src", "udp.srcport", "udp.dstport", "udp.payload"]):
        if not payload:
            continue
        data = bytes.fromhex(payload.replace(":", ""))
        if int(dport) == 4500 or int(sport) == 4500:
            if len(data) < 4 or data[:4] != b"\0\0\0\0":
                continue  # ESP
            data = data[4:]
        out.append((src, data))
    return out


def fuzz_record(tag, body):
    """One record of the responder fuzz targets' input: tag, 2-byte length, bytes."""
    return bytes([tag]) + struct.pack(">H", len(body)) + body


def prf_plus(prf, key, seed, length):
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = prf(key, t + seed + bytes([i]))
        out += t
        i += 1
    return out[:length]


def rfc7296_keys(dh_secret, ni, nr, spi_i, spi_r, prf_hash="sha256", integ_len=32, enc_len=16, prf_len=32):
    """SKEYSEED and the seven SK keys of an IKE SA with an HMAC PRF (RFC 7296 2.14)."""
    def prf(k, m):
        return hmac.new(k, m, getattr(hashlib, prf_hash)).digest()

    skeyseed = prf(ni + nr, dh_secret)
    stream = prf_plus(prf, skeyseed, ni + nr + spi_i + spi_r, prf_len * 3 + integ_len * 2 + enc_len * 2)
    keys, at = {"SKEYSEED": skeyseed}, 0
    for name, n in (("Sk_d", prf_len), ("Sk_ai", integ_len), ("Sk_ar", integ_len), ("Sk_ei", enc_len),
                    ("Sk_er", enc_len), ("Sk_pi", prf_len), ("Sk_pr", prf_len)):
        keys[name] = stream[at:at + n]
        at += n
    return keys


def ike_key_sets(log_path):
    """Every IKE SA's keys in a level-4 log, in the order charon derived them."""
    text = open(log_path, errors="replace").read()
    dumps = {name: _hexdumps(text, name) for name in _KEY_NAMES}
    return [{name: dumps[name][i] for name in _KEY_NAMES} for i in range(min(len(v) for v in dumps.values()))]


def open_sk(message, key_sets, icv_len=16, block=16):
    """An IKEv2 message whose first payload is Encrypted (46): the key set whose
    integrity key verifies its checksum decrypts it (RFC 7296 3.14) into the plain
    message (header with the inner first payload type and length, then the inner
    payloads): (plain, key set index, "i" or "r" for the sender's keys); None when
    no set verifies or it is not such a message."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if len(message) < 28 + 4 + block + icv_len or message[16] != 46:
        return None
    sk_len = struct.unpack(">H", message[30:32])[0]
    if 28 + sk_len > len(message) or sk_len < 4 + block + icv_len:
        return None
    end = 28 + sk_len
    for index, keys in enumerate(key_sets):
        for side in ("i", "r"):
            mac = hmac.new(keys["Sk_a" + side], message[:end - icv_len], hashlib.sha256).digest()[:icv_len]
            if not hmac.compare_digest(mac, message[end - icv_len:end]):
                continue
            iv = message[32:32 + block]
            d = Cipher(algorithms.AES(keys["Sk_e" + side]), modes.CBC(iv)).decryptor()
            padded = d.update(message[32 + block:end - icv_len]) + d.finalize()
            inner = padded[:len(padded) - 1 - padded[-1]]
            header = bytearray(message[:28])
            header[16] = message[28]
            header[24:28] = struct.pack(">I", 28 + len(inner))
            return bytes(header) + inner, index, side
    return None


def rsa_certificates(d, names):
    """openssl makes a CA and one RSA-2048 certificate per name (a DNS name, also its
    subjectAltName) signed by it, in directory d: the CA's path and, per name, the
    (certificate, private key) paths."""
    os.makedirs(d, exist_ok=True)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/O=Kormine Test/CN=Kormine Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    out = {}
    for n in names:
        key, csr, cert = (os.path.join(d, f"{n}.{x}") for x in ("key", "csr", "pem"))
        ext = os.path.join(d, f"{n}.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName = DNS:{n}\nkeyUsage = critical,digitalSignature\n")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", f"/O=Kormine Test/CN={n}")
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
        out[n] = (cert, key)
    return ca, out
