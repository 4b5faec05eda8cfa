"""tshark over a capture of charon's namespace, decrypted with the keys of
charon's last IKE SA from its level-4 log: IKEv2 (AES-CBC-128 with
HMAC-SHA2-256-128, the SPIs of the last IKE_SA_INIT answer) or IKEv1 (the
encryption key and the initiator cookie of the last Main Mode). Prints the
fields of the messages that pass the display filter, one line each, fields
separated by tabs, values of one field by commas.

usage: child_peer_decode.py LOG PCAP DECODE_AS FILTER FIELD...
"""
import os
import subprocess
import sys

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


def main(log, pcap, decode_as, flt, *fields):
    text = open(log, errors="replace").read()
    ka = charonlib._hexdumps(text, "encryption key Ka")
    if ka:
        cookies = tshark(pcap, decode_as, [], "isakmp.exchangetype == 2", ["isakmp.ispi"])
        table = f"uat:ikev1_decryption_table:{cookies[-1]},{ka[-1].hex()}"
    else:
        keys = charonlib.ike_keys(log)
        spis = tshark(pcap, decode_as, [], "isakmp.exchangetype == 34 && isakmp.flag_r == 1",
                      ["isakmp.ispi", "isakmp.rspi"])[-1].split("\t")
        table = (f'uat:ikev2_decryption_table:{spis[0]},{spis[1]},{keys["Sk_ei"].hex()},{keys["Sk_er"].hex()},'
                 f'"AES-CBC-128 [RFC3602]",{keys["Sk_ai"].hex()},{keys["Sk_ar"].hex()},'
                 f'"HMAC_SHA2_256_128 [RFC4868]"')
    for line in tshark(pcap, decode_as, ["-o", table], flt, fields):
        print(line)


if __name__ == "__main__":
    main(*sys.argv[1:])
