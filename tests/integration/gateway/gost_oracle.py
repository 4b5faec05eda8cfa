#!/usr/bin/env python3
"""The GOST engine for OpenSSL as an independent oracle of the signatures two
of our gateways exchanged.

    gost_oracle.py [--flip] [--cluster-secret TEXT] PCAP --keys KEYS... --cert ADDRESS=CERT.pem...

PCAP is a capture of the IKE exchange, each KEYS the IKE SA key file
("ike_sa") of a test build of a gateway (what two files note of one SA
must agree), and each ADDRESS=CERT the certificate of the gateway that
sends from that address. Every openssl run takes the engine from
OPENSSL_CONF.

The keys come as the GOST plug-in exports them: SIMPLEBLOBs wrapped under
its cluster key (the GOST R 34.11-94 digest of the cluster secret, empty
unless --cluster-secret gives it) with the CryptoPro key wrap (RFC 4357
6.3: the key encryption key diversified by the UKM (6.5), the key in ECB).
The engine unwraps them with its GOST 28147-89 (ECB as one-block CBC from a
zero IV, CFB for the diversification).

IKEv2: each IKE_AUTH message's checksum is checked with SK_ai/SK_ar by the
engine's HMAC, it is decrypted with SK_ei/SK_er by the engine's
GOST 28147-89 CBC, and its AUTH signature is verified once against the
sender's certificate over the octets RFC 7296 2.15 signs: the sender's
IKE_SA_INIT message, the peer's nonce and prf(SK_p, ID'), prf the engine's
HMAC with the negotiated digest; the signature is the engine's own form
(RFC 4491 and RFC 7091: s || r), over the key's digest (GOST R 34.11-2012
256 for 2012 keys, R 34.11-94 for 2001 keys).

IKEv1 Main Mode: messages 5 and 6 are decrypted with the phase-1 cipher
key (IV: the digest of g^xi | g^xr, then the last cipher block) and each
SIG payload verified once against HASH_I or HASH_R (RFC 2409 5.1) computed
with the engine's HMAC keyed with SKEYID; GOST R 34.10-2001 signatures
travel byte-reversed there.

--flip changes one byte of the first signature before it is checked, to
show that a wrong signature fails. Exit 0 when every signature verified,
1 otherwise (the reason on standard output).
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

# The engine's digests of the negotiated PRF ids (HMAC GOST R 34.11-94 and
# R 34.11-2012 256) and of the signature methods.
PRF_DIGEST = {0x6003200: "md_gost94", 0x6013200: "md_gost12_256"}
INTEGRITY_DIGEST = {0x66013200: "md_gost12_256", 0x46003200: "md_gost94"}
GOST_CBC = 0x2004020
IKE2_SIG = {202: ("GOST R 34.10-2001", "md_gost94"), 232: ("GOST R 34.10-2012 256", "md_gost12_256")}
# RFC 7427 AlgorithmIdentifiers (method 14) by their DER OID: signature with
# R 34.11-94 and R 34.10-2001 (1.2.643.2.2.3), with R 34.11-2012 and
# R 34.10-2012 256 (1.2.643.7.1.1.3.2).
IKE2_SIG_OIDS = {"2a8503020203": IKE2_SIG[202], "2a85030701010302": IKE2_SIG[232]}
SIMPLEBLOB_MAGIC = 0x374A51FD
# The key wrap, the phase-1 and the IKE SA ciphers use the CryptoPro A
# S-box (the blobs name it); the engine's own default is another one.
CIPHER_PARAMS = "id-Gost28147-89-CryptoPro-A-ParamSet"
# GOST R 34.11-94 (CryptoPro parameters) of the empty message, the cluster
# key of an empty secret: the engine answers another value for an empty
# input than the published one.
EMPTY_GOST94 = bytes.fromhex("981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0")


# The fields of a key line beside its keys.
META = {"spi_i", "spi_r", "cipher", "integrity", "prf", "iv", "icv"}


class OracleError(Exception):
    pass


def openssl(args, data):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True)
    if r.returncode != 0:
        raise OracleError("openssl %s: %s" % (" ".join(args[:2]), r.stderr.decode(errors="replace").strip()))
    return r.stdout


def cbc(key, iv, data, decrypt):
    return openssl(["enc", "-d" if decrypt else "-e", "-gost89-cbc", "-K", key.hex(), "-iv", iv.hex(), "-nopad"],
                   data)


def ecb_decrypt(key, data):
    # CBC from a zero IV: each plain block, once the previous cipher block is
    # taken off again.
    out = cbc(key, bytes(8), data, True)
    prev = bytes(8) + data
    return bytes(o ^ p for o, p in zip(out, prev))


def cfb_encrypt(key, iv, data):
    return openssl(["enc", "-e", "-gost89", "-K", key.hex(), "-iv", iv.hex(), "-nopad"], data)


def hmac(digest, key, data):
    return openssl(["dgst", "-" + digest, "-mac", "hmac", "-macopt", "hexkey:" + key.hex(), "-binary"], data)


def digest(name, data):
    return openssl(["dgst", "-" + name, "-binary"], data)


def diversify(kek, ukm):
    """RFC 4357 6.5: eight CFB passes of the key under itself, each IV from
    the key's words chosen by one UKM byte."""
    k = kek
    for i in range(8):
        words = struct.unpack("<8I", k)
        s1 = sum(w for j, w in enumerate(words) if ukm[i] >> j & 1) & 0xFFFFFFFF
        s2 = sum(w for j, w in enumerate(words) if not ukm[i] >> j & 1) & 0xFFFFFFFF
        k = cfb_encrypt(k, struct.pack("<II", s1, s2), k)
    return k


def key_value(text, kek):
    """A noted key: hex bytes, or "blob:" and a SIMPLEBLOB under kek."""
    if text == "-":
        raise OracleError("the gateway could not export a key")
    if not text.startswith("blob:"):
        return bytes.fromhex(text)
    blob = bytes.fromhex(text[5:])
    if len(blob) < 62 or blob[0] != 1 or struct.unpack_from("<I", blob, 8)[0] != SIMPLEBLOB_MAGIC:
        raise OracleError("not a SIMPLEBLOB: %s" % text[:40])
    ukm, encrypted = blob[16:24], blob[24:56]
    return ecb_decrypt(diversify(kek, ukm), encrypted)


def read_keys(paths, kek):
    """The key lines of the files by their SPI pair (hex): version, ids and
    keys; two lines of one SA must hold the same values."""
    sas = {}
    for path in paths:
        for line in open(path):
            words = line.split()
            if not words:
                continue
            fields = dict(w.split("=", 1) for w in words[1:])
            keys = {name: key_value(value, kek) for name, value in fields.items() if name not in META}
            sa = {"version": words[0], "cipher": int(fields["cipher"], 16),
                  "integrity": int(fields["integrity"], 16), "prf": int(fields["prf"], 16),
                  "iv": int(fields.get("iv", "0")), "icv": int(fields.get("icv", "0")), "keys": keys}
            spis = (fields["spi_i"], fields["spi_r"])
            if spis in sas and sas[spis] != sa:
                raise OracleError("the key files disagree on the SA %s/%s" % spis)
            sas[spis] = sa
    return sas


def datagrams(pcap):
    """The IKE datagrams of the capture in order: (source address, bytes)
    without the non-ESP marker."""
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "udp.port == 500 || udp.port == 4500", "-T", "fields", "-e",
                        "ip.src", "-e", "udp.srcport", "-e", "udp.payload"], capture_output=True, text=True)
    if r.returncode != 0:
        raise OracleError("tshark: " + r.stderr.strip())
    out = []
    for line in r.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) != 3 or not parts[2]:
            continue
        data = bytes.fromhex(parts[2].replace(":", ""))
        if parts[1] == "4500":
            if data[:4] != bytes(4):
                continue  # ESP in UDP
            data = data[4:]
        out.append((parts[0], data))
    return out


def payloads(data, first, offset):
    """(type, body) of a payload chain starting at offset."""
    out, kind = [], first
    while kind != 0:
        if offset + 4 > len(data):
            raise OracleError("a payload header past the message's end")
        nxt, length = data[offset], struct.unpack_from(">H", data, offset + 2)[0]
        if length < 4 or offset + length > len(data):
            raise OracleError("payload %d: length %d past the message's end" % (kind, length))
        out.append((kind, data[offset + 4:offset + length]))
        kind, offset = nxt, offset + length
    return out


def verify(tag, pub, md, octets, signature, flip, hashed=False):
    """The engine's verdict on one signature; flip changes its first byte."""
    if flip[0]:
        signature = bytes([signature[0] ^ 0x01]) + signature[1:]
        flip[0] = False
    with tempfile.TemporaryDirectory() as tmp:
        sig, data = os.path.join(tmp, "sig"), os.path.join(tmp, "data")
        open(sig, "wb").write(signature)
        open(data, "wb").write(octets)
        if hashed:
            args = ["pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", data, "-sigfile", sig]
        else:
            args = ["dgst", "-" + md, "-verify", pub, "-signature", sig, data]
        r = subprocess.run(["openssl"] + args, capture_output=True, text=True)
    if r.returncode != 0:
        print("NOT VERIFIED: %s: %s" % (tag, (r.stdout + r.stderr).strip()))
        return False
    print("verified: %s" % tag)
    return True


def public_key(cert, tmp, name):
    path = os.path.join(tmp, name + ".pub.pem")
    open(path, "wb").write(openssl(["x509", "-in", cert, "-pubkey", "-noout"], b""))
    return path


def cert_der(cert):
    return openssl(["x509", "-in", cert, "-outform", "DER"], b"")


def ike2(grams, sas, certs, tmp, flip):
    init = {}
    auth = {}
    for src, m in grams:
        if len(m) < 28:
            continue
        exchange, flags, mid = m[18], m[19], struct.unpack_from(">I", m, 20)[0]
        response = bool(flags & 0x20)
        if exchange == 34:
            # The last IKE_SA_INIT request before its answer is the one signed.
            init[response] = (src, m)
        elif exchange == 35 and (mid, response) not in auth:
            auth[(mid, response)] = (src, m)  # a retransmission is the same message
    if len(init) != 2 or len(auth) != 2:
        raise OracleError("not one IKE_SA_INIT and one IKE_AUTH exchange: %d and %d messages" % (len(init),
                                                                                              len(auth)))
    nonces = {}
    for response, (src, m) in init.items():
        for kind, body in payloads(m, m[16], 28):
            if kind == 40:
                nonces[response] = body
    spis = (init[True][1][0:8].hex(), init[True][1][8:16].hex())
    sa = sas.get(spis)
    if sa is None:
        raise OracleError("no keys noted for the IKE SA %s/%s" % spis)
    if sa["cipher"] != GOST_CBC or sa["prf"] not in PRF_DIGEST or sa["integrity"] not in INTEGRITY_DIGEST:
        raise OracleError("not a GOST IKE SA: %x/%x/%x" % (sa["cipher"], sa["integrity"], sa["prf"]))
    keys, prf, integ = sa["keys"], PRF_DIGEST[sa["prf"]], INTEGRITY_DIGEST[sa["integrity"]]
    ivl, icv = sa["iv"], sa["icv"]
    ok = True
    for (mid, response), (src, m) in sorted(auth.items(), key=lambda i: i[0][1]):
        side = "r" if response else "i"
        role = "responder" if response else "initiator"
        # The Encrypted payload is the first one; its checksum covers the
        # whole message before it.
        if m[16] != 46:
            raise OracleError("IKE_AUTH of the %s without an Encrypted payload first (%d)" % (role, m[16]))
        end = 28 + struct.unpack_from(">H", m, 30)[0]
        if end != len(m) or end < 32 + ivl + icv + 8:
            raise OracleError("IKE_AUTH of the %s: the Encrypted payload does not end the message" % role)
        if hmac(integ, keys["SK_a" + side], m[:end - icv])[:icv] != m[end - icv:end]:
            raise OracleError("IKE_AUTH of the %s: the checksum fails under SK_a%s" % (role, side))
        iv, body = m[32:32 + ivl], m[32 + ivl:end - icv]
        plain = cbc(keys["SK_e" + side], iv, body, True)
        if plain[-1] >= len(plain):
            raise OracleError("IKE_AUTH of the %s: a pad length past the plaintext" % role)
        plain = plain[:len(plain) - plain[-1] - 1]
        inner = dict(payloads(plain, m[28], 0))
        ident = inner.get(36 if response else 35)
        auth_payload = inner.get(39)
        if ident is None or auth_payload is None or len(auth_payload) <= 4:
            raise OracleError("IKE_AUTH of the %s without its ID and AUTH" % role)
        method, signature = auth_payload[0], auth_payload[4:]
        if method == 14:
            # The AlgorithmIdentifier's length, the SEQUENCE with the OID first.
            n = signature[0]
            alg = signature[1:1 + n]
            if n < 4 or len(signature) <= 1 + n or alg[0] != 0x30 or alg[2] != 0x06 or 4 + alg[3] > len(alg):
                raise OracleError("IKE_AUTH of the %s: no AlgorithmIdentifier" % role)
            oid = alg[4:4 + alg[3]].hex()
            if oid not in IKE2_SIG_OIDS:
                raise OracleError("IKE_AUTH of the %s: signature algorithm %s is no GOST one" % (role, oid))
            (name, md), signature = IKE2_SIG_OIDS[oid], signature[1 + n:]
        elif method in IKE2_SIG:
            name, md = IKE2_SIG[method]
        else:
            raise OracleError("IKE_AUTH of the %s: AUTH method %d is no GOST signature" % (role, method))
        if src not in certs:
            raise OracleError("no certificate for %s" % src)
        cert = inner.get(37)
        if cert is not None and cert[1:] != cert_der(certs[src]):
            raise OracleError("the %s's CERT payload is not its certificate" % role)
        # RealMessage | the peer's nonce | prf(SK_p, ID').
        octets = init[response][1] + nonces[not response] + hmac(prf, keys["SK_p" + side], ident)
        pub = public_key(certs[src], tmp, "ike2" + side)
        tag = "IKEv2 %s %s: %s signature (AUTH method %d) over %d octets" % (role, src, name, method, len(octets))
        ok = verify(tag, pub, md, octets, signature, flip) and ok
    return ok


def ike1(grams, sas, certs, tmp, flip):
    """Main Mode: the six messages of the first phase, by their order."""
    mm, seen = [], set()
    for src, m in grams:
        if len(m) >= 28 and m[18] == 2 and struct.unpack_from(">I", m, 20)[0] == 0 and m not in seen:
            seen.add(m)  # a retransmission repeats a message byte for byte
            mm.append((src, m))
    if len(mm) < 6:
        raise OracleError("Main Mode has %d messages, not six" % len(mm))
    mm = mm[:6]
    cky_i, cky_r = mm[0][1][0:8], mm[1][1][8:16]
    sa = sas.get((cky_i.hex(), cky_r.hex()))
    if sa is None:
        raise OracleError("no keys noted for the ISAKMP SA %s/%s" % (cky_i.hex(), cky_r.hex()))
    if sa["cipher"] != GOST_CBC or sa["prf"] not in PRF_DIGEST:
        raise OracleError("not a GOST ISAKMP SA: %x/%x" % (sa["cipher"], sa["prf"]))
    prf = PRF_DIGEST[sa["prf"]]
    keys = sa["keys"]
    plain = {}
    for i in (0, 1, 2, 3):
        plain[i] = dict(payloads(mm[i][1], mm[i][1][16], 28))
    sa_i = plain[0][1]
    ke_i, ke_r = plain[2][4], plain[3][4]
    # The phase-1 IV: the digest of g^xi | g^xr, then each message's last
    # cipher block.
    iv = digest(prf, ke_i + ke_r)[:8]
    ok = True
    for i in (4, 5):
        src, m = mm[i]
        if not m[19] & 1:
            raise OracleError("Main Mode message %d is not encrypted" % (i + 1))
        body = m[28:]
        text = cbc(keys["cipher_key"], iv, body, True)
        iv = body[-8:]
        inner = dict(payloads(text, m[16], 0))
        ident, sig = inner.get(5), inner.get(9)
        if ident is None or sig is None:
            raise OracleError("Main Mode message %d without ID and SIG" % (i + 1))
        if src not in certs:
            raise OracleError("no certificate for %s" % src)
        if i == 4:
            hashed = hmac(prf, keys["SKEYID"], ke_i + ke_r + cky_i + cky_r + sa_i + ident)
            role = "initiator"
        else:
            hashed = hmac(prf, keys["SKEYID"], ke_r + ke_i + cky_r + cky_i + sa_i + ident)
            role = "responder"
        # The signer's key tells the byte order: R 34.10-2001 reversed.
        text = openssl(["x509", "-in", certs[src], "-noout", "-text"], b"").decode()
        reverse = "GOST R 34.10-2001" in text
        name = "GOST R 34.10-2001" if reverse else "GOST R 34.10-2012 256"
        signature = sig[::-1] if reverse else sig
        pub = public_key(certs[src], tmp, "ike1%d" % i)
        tag = "IKEv1 Main Mode %s %s: %s signature of HASH_%s" % (role, src, name, role[0].upper())
        ok = verify(tag, pub, None, hashed, signature, flip, hashed=True) and ok
    return ok


def with_params(conf, tmp):
    """OPENSSL_CONF's engine with the CryptoPro A S-box for its ciphers."""
    text = open(conf).read() if conf else ""
    if "engine_id = gost" not in text:
        raise OracleError("OPENSSL_CONF does not load the GOST engine")
    path = os.path.join(tmp, "openssl.cnf")
    with open(path, "w") as out:
        out.write(text.replace("engine_id = gost", "engine_id = gost\nCRYPT_PARAMS = " + CIPHER_PARAMS, 1))
    os.environ["OPENSSL_CONF"] = path


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--flip", action="store_true")
    p.add_argument("--cluster-secret", default="")
    p.add_argument("pcap")
    p.add_argument("--keys", action="append", required=True)
    p.add_argument("--cert", action="append", required=True)
    a = p.parse_args()
    certs = dict(c.split("=", 1) for c in a.cert)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            with_params(os.environ.get("OPENSSL_CONF", ""), tmp)
            kek = digest("md_gost94", a.cluster_secret.encode()) if a.cluster_secret else EMPTY_GOST94
            sas = read_keys(a.keys, kek)
            grams = datagrams(a.pcap)
            versions = {sa["version"] for sa in sas.values()}
            run = ike1 if versions == {"IKEv1"} else ike2
            ok = run(grams, sas, certs, tmp, [a.flip])
    except (OracleError, IndexError, KeyError, ValueError, struct.error) as e:
        # A message or key line cut short is a failure like any other.
        print("FAILED: %s: %s" % (type(e).__name__, e) if not isinstance(e, OracleError) else "FAILED: %s" % e)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
