"""tshark over a capture of charon's namespace, decrypted with the keys of
charon's last IKE SA from its level-4 log. IKEv2 (AES-CBC-128 with
HMAC-SHA2-256-128, or AES-GCM with a 16-byte ICV when charon derived no
integrity keys for that SA: RFC 5282, the 4-byte salt at the end of each
SK_e): tshark's own decryption with the SPIs of the last IKE_SA_INIT
answer. IKEv1 Quick Mode (AES-CBC-128 with the phase-1
encryption key): each message is decrypted here (RFC 2409 appendix B: the
first one's IV the phase-1 hash of the last phase-1 cipher block and the
message id, a later one's the last cipher block of the exchange's previous
message) and tshark decodes the plain message. Prints the fields of the messages that pass the
display filter, one line each, fields separated by tabs, values of one
field by commas.

usage: child_peer_decode.py LOG PCAP DECODE_AS FILTER FIELD...
"""
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charonlib  # noqa: E402


def tshark(pcap, decode_as, options, flt, fields):
    args = ["tshark", "-r", pcap, "-d", decode_as] + options + ["-Y", flt, "-T", "fields", "-E", "separator=\t",
                                                             "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        args += ["-e", f]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("tshark: " + r.stderr)
    return [line for line in r.stdout.splitlines() if line.strip()]


def isakmp_message(payload):
    msg = bytes.fromhex(payload)
    return msg[4:] if msg[:4] == b"\0\0\0\0" else msg  # the non-ESP marker of port 4500


# The phase-1 hash (its IKEv1 number) by the algorithms this decoder takes.
PHASE1_HASHES = {"2": hashes.SHA1, "4": hashes.SHA256}


def first_iv(pcap, decode_as, mid):
    """The IV of a Quick Mode's first message: the phase-1 hash of the
    last cipher block of Main Mode and the message id."""
    main = tshark(pcap, decode_as, [], "isakmp.exchangetype == 2", ["udp.payload", "isakmp.ike.attr.hash_algorithm"])
    chosen = [r.split("\t")[1] for r in main if "\t" in r and r.split("\t")[1]]
    if not main or not chosen or chosen[-1] not in PHASE1_HASHES:
        return None
    h = hashes.Hash(PHASE1_HASHES[chosen[-1]]())
    h.update(isakmp_message(main[-1].split("\t")[0])[-16:] + mid)
    return h.finalize()[:16]


def quick_mode(pcap, decode_as, key, flt, fields):
    """Our Quick Mode messages decrypted, as tshark decodes them in the clear."""
    rows = tshark(pcap, decode_as, [], "isakmp.exchangetype == 32", ["frame.number", "udp.payload"])
    ours = {r.split("\t")[0] for r in tshark(pcap, decode_as, [], "isakmp.exchangetype == 32 && (" + flt + ")",
                                              ["frame.number"])}
    last, out = {}, []
    for row in rows:
        number, payload = row.split("\t")
        msg = isakmp_message(payload)
        mid, body = msg[20:24], msg[28:]
        iv = last[mid] if mid in last else first_iv(pcap, decode_as, mid)
        last[mid] = body[-16:]
        if number not in ours or iv is None:
            continue
        d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain = bytearray(msg[:28] + d.update(body) + d.finalize())
        plain[19] &= 0xFE  # no longer encrypted
        out.append(bytes(plain))
    with tempfile.TemporaryDirectory() as d:
        text = os.path.join(d, "plain.txt")
        with open(text, "w") as f:
            for m in out:
                f.write("0000 " + " ".join(f"{b:02x}" for b in m) + "\n")
        plain_pcap = os.path.join(d, "plain.pcap")
        subprocess.run(["text2pcap", "-q", "-u", "500,500", text, plain_pcap], check=True, capture_output=True)
        return tshark(plain_pcap, decode_as, [], "isakmp", fields)


def main(log, pcap, decode_as, flt, *fields):
    text = open(log, errors="replace").read()
    ka = charonlib._hexdumps(text, "encryption key Ka")
    if ka:
        lines = quick_mode(pcap, decode_as, ka[-1], flt, fields)
    else:
        keys = charonlib.ike_keys(log)
        spis = tshark(pcap, decode_as, [], "isakmp.exchangetype == 34 && isakmp.flag_r == 1",
                      ["isakmp.ispi", "isakmp.rspi"])[-1].split("\t")
        if "Sk_ai secret" in text[text.rfind("Sk_d secret"):]:
            table = (f'uat:ikev2_decryption_table:{spis[0]},{spis[1]},{keys["Sk_ei"].hex()},{keys["Sk_er"].hex()},'
                     f'"AES-CBC-128 [RFC3602]",{keys["Sk_ai"].hex()},{keys["Sk_ar"].hex()},'
                     f'"HMAC_SHA2_256_128 [RFC4868]"')
        else:
            bits = (len(keys["Sk_ei"]) - 4) * 8
            table = (f'uat:ikev2_decryption_table:{spis[0]},{spis[1]},{keys["Sk_ei"].hex()},{keys["Sk_er"].hex()},'
                     f'"AES-GCM-{bits} with 16 octet ICV [RFC5282]",,,"NONE [RFC4306]"')
        lines = tshark(pcap, decode_as, ["-o", table], flt, fields)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main(*sys.argv[1:])
