#!/usr/bin/python3
"""Two charons in namespaces joined by veth negotiate IKEv2 while dumpcap
captures; prints what the IKE tests check of the test library:

  sa           the IKE SA came up (charon's log)
  keys <name>  SK_* logged by the initiator equals the RFC 7296 reference computed
               from its logged DH secret and the nonces and SPIs of the capture
  auth         tshark decrypted the IKE_AUTH exchange with the table made from the log
  decrypted    payload types tshark found inside the Encrypted payloads

  charon_pair.py DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charonlib as cl  # noqa: E402


def main():
    d = os.path.abspath(sys.argv[1])
    pid = os.getpid()
    a = b = None
    peers, cap = [], None
    try:
        a, b = cl.Netns(f"kcpa{pid}"), cl.Netns(f"kcpb{pid}")
        ia, _ = cl.veth_pair(a, b, "10.231.0.1", "10.231.0.2")
        ini = cl.Charon(os.path.join(d, "ini"), a.name, "10.231.0.1", "10.231.0.2")
        res = cl.Charon(os.path.join(d, "res"), b.name, "10.231.0.2", "10.231.0.1", local_id="responder@kormine.test",
                        remote_id="initiator@kormine.test")
        peers = [ini, res]
        res.start()
        ini.start()
        cap = cl.Capture(a, ia, os.path.join(d, "ike.pcapng"))
        ping = lambda: a.exec("ping", "-c", "1", "-W", "1", "10.231.0.2", check=False)  # noqa: E731
        cap.live(ping)
        ini.initiate(wait=True)
        up = "IKE_SA t[1] established" in open(ini.log, errors="replace").read()
        print("sa" if up else "no sa")
        cap.live(ping)  # the exchange's packets are in the file
        cap.stop()
        cap = None
        rows = cl.tshark_fields(os.path.join(d, "ike.pcapng"),
                                ["isakmp.ispi", "isakmp.rspi", "isakmp.exchangetype", "isakmp.nonce"])
        init = [r for r in rows if len(r) >= 4 and r[2] == "34" and r[3]]
        ni, nr = bytes.fromhex(init[0][3]), bytes.fromhex(init[-1][3])
        spi_i, spi_r = bytes.fromhex(init[-1][0]), bytes.fromhex(init[-1][1])
        keys = cl.ike_keys(ini.log)
        ref = cl.rfc7296_keys(keys["shared Diffie Hellman secret"], ni, nr, spi_i, spi_r)
        for name in ("Sk_d", "Sk_ai", "Sk_ar", "Sk_ei", "Sk_er", "Sk_pi", "Sk_pr"):
            print(f"keys {name}" if keys.get(name) == ref[name] else f"keys {name} differ")
        table = [(spi_i.hex(), spi_r.hex(), keys["Sk_ei"].hex(), keys["Sk_er"].hex(), "AES-CBC-128 [RFC3602]",
                  keys["Sk_ai"].hex(), keys["Sk_ar"].hex(), "HMAC_SHA2_256_128 [RFC4868]")]
        dec = cl.tshark_fields(os.path.join(d, "ike.pcapng"), ["isakmp.exchangetype", "isakmp.typepayload"], table)
        auth = [r for r in dec if r and r[0] == "35"]
        types = sorted({t for r in auth for t in r[1].split(",") if t})
        print("auth" if len(auth) >= 2 else "no auth")
        print("decrypted " + " ".join(types))
    finally:
        if cap is not None:
            cap.stop()
        cl.stop_charons(peers)
        for n in (a, b):
            if n is not None:
                n.delete()


if __name__ == "__main__":
    main()
