#!/usr/bin/python3
"""charon (kernel-libipsec) as the peer of the cluster's address:
  cluster_charon.py DIR NS LOCAL REMOTE psk|rsa 1|2 DPD SECRET PKI
psk: the preshared key SECRET; rsa: a certificate of its own for LOCAL
(subjectAltName IP) signed by the CA in PKI (ca.pem, ca.key, as the
gateway topology's topo_pki made them). IKEv1 or IKEv2, a DPD every DPD
seconds; identities are the addresses. charon_gw.py's commands (stop, state,
keys, swanctl ...) work on DIR afterwards.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402


def own_certificate(d, pki, address):
    key, csr, cert, ext = (os.path.join(d, "charon." + x) for x in ("key", "csr", "pem", "ext"))
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{address}\nkeyUsage=digitalSignature\n")
    for argv in (["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                  "-subj", "/O=Kormine test/CN=charon"],
                 ["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(pki, "ca.pem"), "-CAkey",
                  os.path.join(pki, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext]):
        subprocess.run(argv, check=True, capture_output=True, timeout=60)
    return cert, key, os.path.join(pki, "ca.pem")


def main():
    d, ns, local, remote, auth, version, dpd, secret, pki = sys.argv[1:10]
    os.makedirs(d, exist_ok=True)
    kw = {"cert": own_certificate(d, pki, local)} if auth == "rsa" else {"secret": secret}
    c = cl.Charon(d, ns, local, remote, version=int(version), local_id=local, remote_id=remote, libipsec=True,
                  local_ts="10.81.3.0/24", remote_ts="10.81.2.0/24", proposals="aes128-sha256-modp2048",
                  esp="aes128gcm16", **kw)
    swanctl = os.path.join(c.dir, "swanctl.conf")
    text = open(swanctl).read()
    text = text.replace("    aggressive = no\n", f"    aggressive = no\n    encap = yes\n    dpd_delay = {dpd}s\n")
    open(swanctl, "w").write(text)
    c.start()


if __name__ == "__main__":
    main()
