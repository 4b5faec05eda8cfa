#!/usr/bin/python3
"""Two charons in namespaces joined by veth negotiate IKEv2 under a few
configurations while dumpcap captures: preshared keys with a virtual address
(`vips = 0.0.0.0` against a pool) and both rekeys, then RSA certificates made
by openssl. Every IKE message of the captures is opened here with the keys the
initiator logged (its Encrypted payload checked and decrypted by this reference),
and tshark decodes the same capture with a decryption table of those keys.

Prints, per message, a line
  FRAME <configuration> <frame number> <plain message in hex>
followed by one line per tshark field that has a value:
  FIELD <name> <values joined by ",">
and at the end "DONE".

  charon_payloads.py DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charonlib as cl  # noqa: E402

FIELDS = ["frame.number", "udp.payload", "isakmp.exchangetype", "isakmp.flags", "isakmp.typepayload",
          "isakmp.id.type", "isakmp.id.data.fqdn", "isakmp.auth.method", "isakmp.auth.data.sig.asn1.len",
          "isakmp.notify.msgtype", "isakmp.ts.type", "isakmp.ts.protoid", "isakmp.ts.start_ipv4",
          "isakmp.ts.end_ipv4", "isakmp.ts.start_port", "isakmp.ts.end_port", "isakmp.cfg.type",
          "isakmp.cfg.attr.type", "isakmp.cfg.attr.length",
          "isakmp.cfg.attr.internal_ip4_address", "isakmp.prop.number", "isakmp.prop.protoid",
          "isakmp.tf.type", "isakmp.key_exchange.dh_group", "isakmp.nonce", "_ws.malformed"]
ADDR_I, ADDR_R = "10.233.0.1", "10.233.0.2"
NET_I, NET_R = "10.233.7.0/24", "10.233.8.0/24"  # the children's networks (off the IKE path)


def negotiate(d, a, b, ia, name, ini_kw, res_kw, rekeys):
    """One configuration: both charons up, the initiator's IKE SA (and child), the
    rekeys asked; returns the capture's path and the initiator's log."""
    ini = cl.Charon(os.path.join(d, name, "ini"), a.name, ADDR_I, ADDR_R, libipsec=True, **ini_kw)
    res = cl.Charon(os.path.join(d, name, "res"), b.name, ADDR_R, ADDR_I, libipsec=True, **res_kw)
    pcap = os.path.join(d, name, "ike.pcapng")
    cap = None
    try:
        res.start()
        ini.start()
        cap = cl.Capture(a, ia, pcap)
        ping = lambda: a.exec("ping", "-c", "1", "-W", "1", ADDR_R, check=False)  # noqa: E731
        cap.live(ping)
        ini.initiate(wait=True)
        log = lambda: open(ini.log, errors="replace").read()  # noqa: E731
        if "IKE_SA t[1] established" not in log():
            raise RuntimeError(name + ": no IKE SA\n" + log())
        for kind, done in rekeys:
            r = ini.swanctl("--rekey", "--" + kind, "c" if kind == "child" else "t")
            if r.returncode != 0:
                raise RuntimeError(name + ": swanctl --rekey: " + r.stdout + r.stderr)
            cl.wait_for(lambda: done in log(), ini.dir, what=f"{name}: {done}")
        cap.live(ping)  # every exchange's packets are in the file
        cap.stop()
        cap = None
        return pcap, ini.log
    finally:
        if cap is not None:
            cap.stop()
        cl.stop_charons([ini, res])


def report(name, pcap, log):
    key_sets = cl.ike_key_sets(log)
    frames = cl.tshark_fields(pcap, ["frame.number", "udp.payload"])
    opened, table = {}, {}
    for row in frames:
        if len(row) < 2 or not row[1]:
            continue
        message = bytes.fromhex(row[1])
        if len(message) >= 4 and message[:4] == b"\0\0\0\0":
            message = message[4:]  # non-ESP marker on the NAT-T port
        if len(message) < 28 or message[17] != 0x20:
            continue
        got = cl.open_sk(message, key_sets)
        if got is None and message[16] == 46:
            raise RuntimeError(f"{name}: frame {row[0]} does not open with the logged keys")
        plain = message if got is None else got[0]
        opened[row[0]] = plain
        if got is not None:
            k = key_sets[got[1]]
            table[(message[:8].hex(), message[8:16].hex())] = (
                k["Sk_ei"].hex(), k["Sk_er"].hex(), "AES-CBC-128 [RFC3602]", k["Sk_ai"].hex(), k["Sk_ar"].hex(),
                "HMAC_SHA2_256_128 [RFC4868]")
    rows = [(i, r) + v for (i, r), v in table.items()]
    decoded = cl.tshark_fields(pcap, FIELDS, rows, conf_dir=os.path.join(os.path.dirname(pcap), "wireshark"))
    for row in decoded:
        if not row or row[0] not in opened:
            continue
        print(f"FRAME {name} {row[0]} {opened[row[0]].hex()}")
        for field, value in zip(FIELDS[2:], row[2:]):
            if value:
                print(f"FIELD {field} {value}")


def main():
    d = os.path.abspath(sys.argv[1])
    pid = os.getpid()
    a = b = None
    try:
        a, b = cl.Netns(f"kcqa{pid}"), cl.Netns(f"kcqb{pid}")
        ia, _ = cl.veth_pair(a, b, ADDR_I, ADDR_R, prefix="kq")
        # The children's routes take their source from an address of the side's network.
        a.exec("ip", "addr", "add", NET_I.replace(".0/", ".1/"), "dev", "lo")
        b.exec("ip", "addr", "add", NET_R.replace(".0/", ".1/"), "dev", "lo")
        ids = dict(local_id="initiator.kormine.test", remote_id="responder.kormine.test")
        rids = dict(local_id="responder.kormine.test", remote_id="initiator.kormine.test")
        ca, certs = cl.rsa_certificates(os.path.join(d, "pki"), ["initiator.kormine.test", "responder.kormine.test"])
        configurations = [
            ("psk-vips", dict(ids, vips="0.0.0.0", remote_ts=NET_R), dict(rids, pool="10.233.9.0/28", local_ts=NET_R),
             [("ike", "IKE_SA t[2] rekeyed"), ("child", "CHILD_SA c{2} established")]),
            ("certificates",
             dict(ids, cert=certs["initiator.kormine.test"] + (ca,), fragmentation="no", local_ts=NET_I, remote_ts=NET_R),
             dict(rids, cert=certs["responder.kormine.test"] + (ca,), fragmentation="no", local_ts=NET_R,
                  remote_ts=NET_I),
             [("child", "CHILD_SA c{2} established")]),
        ]
        for name, ini_kw, res_kw, rekeys in configurations:
            pcap, log = negotiate(d, a, b, ia, name, ini_kw, res_kw, rekeys)
            report(name, pcap, log)
        print("DONE")
    finally:
        for n in (a, b):
            if n is not None:
                n.delete()


if __name__ == "__main__":
    main()
