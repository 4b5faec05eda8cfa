#!/usr/bin/python3
"""Seeds of ike2_responder_fuzz from charon's exchanges with our responder.

The fuzz program itself serves as the responder on real sockets (LIVE_FUZZ_SERVE)
in one network namespace at 10.0.0.1; charon initiates from another at 10.0.0.2
(preshared key, AES-CBC-128, SHA2-256, MODP-2048, small IKE fragments), rekeys
the child SA, makes a second one, deletes it, rekeys the IKE SA and ends; then
once more asking for a virtual address from our pool. dumpcap
captures; charon's logged keys open its Encrypted messages. Each seed holds
charon's requests on its first IKE SA in the target's framing: the IKE_SA_INIT
chain as it sent it (the harness puts its own KE value in), then each protected
request's inner payload chain (as SKF fragments where charon fragmented). One
seed per prefix of the sequence, the whole at 4500 and with a cookie asked for,
and the virtual-address run.

  make_responder_seeds.py FUZZ_PROGRAM OUT_DIR [WORK_DIR]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/integration/ike"))
import charonlib as cl  # noqa: E402

OURS, THEIRS = "10.0.0.1", "10.0.0.2"


def open_fragment(message, key_sets):
    """An Encrypted Fragment message opened like open_sk: (number, total, first, inner)."""
    import hashlib
    import hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    sk_len = struct.unpack(">H", message[30:32])[0]
    end = 28 + sk_len
    for keys in key_sets:
        mac = hmac.new(keys["Sk_ai"], message[:end - 16], hashlib.sha256).digest()[:16]
        if not hmac.compare_digest(mac, message[end - 16:end]):
            continue
        number, total = struct.unpack(">HH", message[32:36])
        d = Cipher(algorithms.AES(keys["Sk_ei"]), modes.CBC(message[36:52])).decryptor()
        padded = d.update(message[52:end - 16]) + d.finalize()
        return number, total, message[28], padded[:len(padded) - 1 - padded[-1]]
    return None


def seeds_of(messages, key_sets):
    """Records of charon's requests on its first IKE SA."""
    recs, spi_i, fragments = [], None, {}
    for src, m in messages:
        if src != THEIRS or len(m) < 28 or m[19] & 0x20:
            continue  # ours, or charon's answers
        if spi_i is None:
            if m[18] != 34:
                continue
            spi_i = m[:8]
        if m[:8] != spi_i:
            break  # the rekeyed IKE SA: the harness holds only the first
        exchange, mid = m[18], struct.unpack(">I", m[20:24])[0]
        if exchange == 34:
            # A retransmission after COOKIE or INVALID_KE_PAYLOAD replaces the first.
            recs = [cl.fuzz_record(1, bytes([m[16]]) + m[28:])]
        elif m[16] == 46:
            opened = cl.open_sk(m, key_sets)
            if opened is not None:
                plain = opened[0]
                recs.append(cl.fuzz_record(2, bytes([exchange, plain[16]]) + plain[28:]))
        elif m[16] == 53:
            f = open_fragment(m, key_sets)
            if f is None:
                continue
            number, total, first, inner = f
            got = fragments.setdefault(mid, {})
            got[number] = (first, inner)
            if len(got) == total:
                chain = b"".join(got[i][1] for i in range(1, total + 1))
                tag = 3 | (min(total, 8) - 1) << 2
                recs.append(cl.fuzz_record(tag, bytes([exchange, got[1][0]]) + chain))
    return recs


def capture(work, program, ours, theirs, it, name, vips):
    """One charon run against a fresh responder (with its address pool open when
    charon asks for a virtual address): charon's requests as records."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    server = cap = charon = None
    try:
        log = open(os.path.join(d, "responder.log"), "w")
        env = dict(os.environ, LIVE_FUZZ_SERVE="1")
        if vips:
            env["LIVE_FUZZ_POOL"] = "1"
        server = subprocess.Popen(["ip", "netns", "exec", ours.name, program], env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
        cl.wait_for(lambda: "serving" in open(log.name).read(), d, what="our responder")
        # Child SAs in charon's own IPsec (a namespace's kernel may lack ESP),
        # on selectors apart from the peers' addresses.
        charon = cl.Charon(os.path.join(d, "charon"), theirs.name, THEIRS, OURS, secret="test psk",
                           fragmentation="yes", libipsec=True, local_ts=None if vips else "10.8.2.0/24",
                           remote_ts="10.8.1.0/24", vips="0.0.0.0" if vips else None)
        # Small IKE fragments, so IKE_AUTH goes in several.
        conf = open(charon.conf).read().replace("  port = 500\n", "  port = 500\n  fragment_size = 300\n", 1)
        open(charon.conf, "w").write(conf)
        charon.start()
        cap = cl.Capture(theirs, it, os.path.join(d, "ike.pcapng"))
        cap.live(lambda: theirs.exec("ping", "-c", "1", "-W", "1", OURS, check=False))
        print(charon.initiate(wait=True))
        for args in (["--rekey", "--child", "c"], ["--initiate", "--child", "c", "--timeout", "10"],
                     ["--terminate", "--child", "c", "--timeout", "10"], ["--rekey", "--ike", "t"],
                     ["--terminate", "--ike", "t", "--timeout", "10"]):
            r = charon.swanctl(*args)
            print(" ".join(args), r.returncode)
        cap.live(lambda: theirs.exec("ping", "-c", "1", "-W", "1", OURS, check=False))
        cap.stop()
        cap = None
        recs = seeds_of(cl.ike_datagrams(os.path.join(d, "ike.pcapng")), cl.ike_key_sets(charon.log))
        if len(recs) < 2:
            raise RuntimeError(f"only {len(recs)} requests of charon opened (see {d})")
        return recs
    finally:
        if cap is not None:
            cap.stop()
        if charon is not None:
            charon.stop()
        if server is not None:
            server.terminate()
            server.wait(timeout=10)


def main():
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="responder-seeds-")
    os.makedirs(work, exist_ok=True)
    pid = os.getpid()
    ours = theirs = None
    try:
        ours, theirs = cl.Netns(f"krso{pid}"), cl.Netns(f"krst{pid}")
        _, it = cl.veth_pair(ours, theirs, OURS, THEIRS, prefix="kr")
        # charon routes the child's remote net from an address of its local net.
        theirs.exec("ip", "addr", "add", "10.8.2.1/24", "dev", "lo")
        os.makedirs(out, exist_ok=True)
        recs = capture(work, program, ours, theirs, it, "psk", vips=False)
        for n in range(1, len(recs) + 1):
            with open(os.path.join(out, f"charon_{n:02d}"), "wb") as f:
                f.write(b"\0" + b"".join(recs[:n]))
        with open(os.path.join(out, "charon_4500"), "wb") as f:
            f.write(b"\1" + b"".join(recs))
        # The responder at its half-open limit: the cookie exchange first (choice bit 4).
        with open(os.path.join(out, "charon_cookie"), "wb") as f:
            f.write(b"\x10" + b"".join(recs))
        # A virtual address from our pool: the configuration payloads (choice bit 3).
        recs = capture(work, program, ours, theirs, it, "vip", vips=True)
        with open(os.path.join(out, "charon_vip"), "wb") as f:
            f.write(b"\x08" + b"".join(recs))
        print(f"seeds in {out}")
    finally:
        for ns in (ours, theirs):
            if ns is not None:
                ns.delete()
    if len(sys.argv) <= 3:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
