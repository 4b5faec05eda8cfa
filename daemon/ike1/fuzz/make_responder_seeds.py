#!/usr/bin/python3
"""Seeds of ike1_responder_fuzz from charon's IKEv1 exchanges with our responder.

The fuzz program itself serves as the responder on real sockets (LIVE_FUZZ_SERVE)
in one network namespace at 10.0.0.1; charon initiates from another at 10.0.0.2
with the preshared key (AES-CBC-128, SHA2-256, MODP-2048), once in Main Mode and
once in Aggressive Mode: phase 1, Quick Mode, a rekey of the child SA (a second
Quick Mode), its deletion and the ISAKMP SA's. dumpcap captures; charon's logged
SKEYID_e and the IV chain computed from the capture open its encrypted messages.
Each seed holds charon's messages on its first ISAKMP SA in the target's framing
(plain messages as sent, the harness puts its own KE value in; encrypted ones as
their decrypted payload chains). One seed per prefix of each sequence, and the
Main Mode one with messages in fragments.

  make_responder_seeds.py FUZZ_PROGRAM OUT_DIR [WORK_DIR]
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/integration/ike"))
import charonlib as cl  # noqa: E402

OURS, THEIRS = "10.0.0.1", "10.0.0.2"


def ike_messages(pcap):
    """The ISAKMP messages of the capture in order: (source address, bytes)."""
    return [(src, data) for src, data in cl.ike_datagrams(pcap) if len(data) >= 28 and data[17] == 0x10]


def chain_end(first, plain):
    """The length of the payload chain at the start of plain (the rest is padding)."""
    t, at = first, 0
    while t != 0 and at + 4 <= len(plain):
        n = struct.unpack(">H", plain[at + 2:at + 4])[0]
        if n < 4:
            break
        t, at = plain[at], at + n
    return min(at, len(plain))


def payload(first, body, wanted):
    t, at = first, 0
    while t != 0 and at + 4 <= len(body):
        n = struct.unpack(">H", body[at + 2:at + 4])[0]
        if n < 4:
            break
        if t == wanted:
            return body[at + 4:at + n]
        t, at = body[at], at + n
    return None


def seeds_of(messages, skeyid_e):
    """Records of charon's messages on its first ISAKMP SA."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = skeyid_e[:16]
    recs, cookie, gxi, gxr, p1_iv, ivs, last_mid = [], None, None, None, None, {}, None
    # p1_iv: phase 1's IV, then the last block of its latest encrypted message.
    for src, m in messages:
        if cookie is None:
            if src != THEIRS:
                continue
            cookie = m[:8]
        if m[:8] != cookie:
            continue  # another ISAKMP SA (the rekeyed one)
        first, exchange, flags = m[16], m[18], m[19]
        mid = struct.unpack(">I", m[20:24])[0]
        length = min(struct.unpack(">I", m[24:28])[0], len(m))
        body = m[28:length]
        if not flags & 1:
            ke = payload(first, body, 4)
            if ke is not None:
                if src == THEIRS:
                    gxi = ke
                else:
                    gxr = ke
            if gxi is not None and gxr is not None and p1_iv is None:
                p1_iv = hashlib.sha256(gxi + gxr).digest()[:16]
            if src == THEIRS:
                recs.append(cl.fuzz_record(1, bytes([exchange, first]) + body))
            continue
        if p1_iv is None or len(body) % 16 != 0 or not body:
            continue
        if mid == 0:
            iv = p1_iv
        else:
            iv = ivs.get(mid) or hashlib.sha256(p1_iv + struct.pack(">I", mid)).digest()[:16]
        d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain = d.update(body) + d.finalize()
        if mid == 0:
            p1_iv = body[-16:]
        else:
            ivs[mid] = body[-16:]
        if src != THEIRS:
            continue
        inner = plain[:chain_end(first, plain)]
        tag = 2 | (0x20 if mid != 0 and mid == last_mid and exchange == 32 else 0)
        last_mid = mid
        recs.append(cl.fuzz_record(tag, bytes([exchange, first]) + inner))
    return recs


def fragmented(recs):
    """The same records with the first encrypted message of phase 1 in 2 fragments
    and the first Quick Mode request in 3 (charon fragments only messages longer
    than its path takes)."""
    out, done = [], set()
    for r in recs:
        tag, exchange = r[0], r[3]
        kind = "p1" if exchange in (2, 4) else "qm" if exchange == 32 else None
        if tag == 2 and kind is not None and kind not in done:
            done.add(kind)
            r = bytes([3 | (1 if kind == "p1" else 2) << 2]) + r[1:]
        out.append(r)
    return out


def run_charon(work, ours, theirs, it, aggressive):
    name = "aggressive" if aggressive else "main"
    charon = cl.Charon(os.path.join(work, name), theirs.name, THEIRS, OURS, version=1, secret="test psk",
                       remote_id="kormine.test", libipsec=True, local_ts="10.8.2.0/24", remote_ts="10.8.1.0/24")
    conf = open(charon.conf).read().replace(
        "  port = 500\n", "  port = 500\n  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n", 1)
    open(charon.conf, "w").write(conf)
    if aggressive:
        swanctl = os.path.join(charon.dir, "swanctl.conf")
        text = open(swanctl).read().replace("aggressive = no", "aggressive = yes")
        open(swanctl, "w").write(text)
    cap = None
    try:
        charon.start()
        cap = cl.Capture(theirs, it, os.path.join(work, name + ".pcapng"))
        cap.live(lambda: theirs.exec("ping", "-c", "1", "-W", "1", OURS, check=False))
        print(name, charon.initiate(wait=True).strip().splitlines()[-1:])
        for args in (["--rekey", "--child", "c"], ["--terminate", "--child", "c", "--timeout", "10"],
                     ["--terminate", "--ike", "t", "--timeout", "10"]):
            print(" ".join(args), charon.swanctl(*args).returncode)
        cap.live(lambda: theirs.exec("ping", "-c", "1", "-W", "1", OURS, check=False))
        cap.stop()
        cap = None
        logged = cl._hexdumps(open(charon.log, errors="replace").read(), "SKEYID_e")
        if not logged:
            raise RuntimeError(f"charon logged no SKEYID_e (see {charon.log})")
        return seeds_of(ike_messages(os.path.join(work, name + ".pcapng")), logged[0])
    finally:
        if cap is not None:
            cap.stop()
        charon.stop()


def main():
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="responder1-seeds-")
    os.makedirs(work, exist_ok=True)
    pid = os.getpid()
    ours = theirs = server = None
    try:
        ours, theirs = cl.Netns(f"kr1o{pid}"), cl.Netns(f"kr1t{pid}")
        _, it = cl.veth_pair(ours, theirs, OURS, THEIRS, prefix="kq")
        # charon routes the child's remote net from an address of its local net.
        theirs.exec("ip", "addr", "add", "10.8.2.1/24", "dev", "lo")
        log = open(os.path.join(work, "responder.log"), "w")
        server = subprocess.Popen(["ip", "netns", "exec", ours.name, program],
                                  env=dict(os.environ, LIVE_FUZZ_SERVE="1"), stdout=log, stderr=subprocess.STDOUT)
        cl.wait_for(lambda: "serving" in open(log.name).read(), work, what="our responder")
        os.makedirs(out, exist_ok=True)
        for aggressive in (False, True):
            recs = run_charon(work, ours, theirs, it, aggressive)
            if len(recs) < 3:
                raise RuntimeError(f"only {len(recs)} messages of charon opened (see {work})")
            name = "charon_am" if aggressive else "charon_mm"
            for n in range(1, len(recs) + 1):
                with open(os.path.join(out, f"{name}_{n:02d}"), "wb") as f:
                    f.write(b"\0" + b"".join(recs[:n]))
            if not aggressive:
                with open(os.path.join(out, "charon_mm_fragments"), "wb") as f:
                    f.write(b"\0" + b"".join(fragmented(recs)))
            print(f"{name}: {len(recs)} messages")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        for ns in (ours, theirs):
            if ns is not None:
                ns.delete()
    if len(sys.argv) <= 3:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
