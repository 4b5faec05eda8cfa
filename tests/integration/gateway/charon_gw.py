#!/usr/bin/python3
"""charon (kernel-libipsec, ESP in UDP 4500) as the gateway of the other host
network, with its own strongswan.conf and swanctl.conf; RSA certificates.
  charon_gw.py start DIR NS LOCAL REMOTE LOCAL_NET REMOTE_NET CERT KEY CA [ESP]
               ESP: the child's proposal (aes128gcm16 unless given)
  charon_gw.py start-psk DIR NS LOCAL REMOTE LOCAL_NET REMOTE_NET SECRET [ESP]
               the preshared key SECRET in place of the certificates
  charon_gw.py stop DIR
  charon_gw.py sas DIR          swanctl --list-sas
  charon_gw.py keys DIR         the last IKE SA's keys charon derived, hex, one a line
  charon_gw.py swanctl DIR ARG...
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402


def start(d, ns, local, remote, local_net, remote_net, cert=None, secret=None, esp="aes128gcm16"):
    auth = {"cert": cert} if cert else {"secret": secret}
    c = cl.Charon(d, ns, local, remote, local_id=local, remote_id=remote, libipsec=True,
                  local_ts=local_net, remote_ts=remote_net, proposals="aes128-sha256-modp2048",
                  esp=esp, **auth)
    # Its TUN device carries the host networks' traffic: routes into it, and
    # the UDP encapsulation libipsec always uses.
    text = open(c.conf).read().replace("install_routes = no", "install_routes = yes")
    open(c.conf, "w").write(text)
    swanctl = os.path.join(c.dir, "swanctl.conf")
    text = open(swanctl).read().replace("    aggressive = no\n", "    aggressive = no\n    encap = yes\n")
    open(swanctl, "w").write(text)
    c.start()


def main():
    what, d = sys.argv[1], sys.argv[2]
    if what == "start":
        a = sys.argv[3:]
        start(d, *a[:5], cert=tuple(a[5:8]), esp=(a[8:] or ["aes128gcm16"])[0])
    elif what == "start-psk":
        a = sys.argv[3:]
        start(d, *a[:5], secret=a[5], esp=(a[6:] or ["aes128gcm16"])[0])
    elif what == "stop":
        cl.stop_group(os.path.join(d, "pid"))
    elif what == "keys":
        for name, value in cl.ike_keys(os.path.join(d, "charon.log")).items():
            print(name.replace(" ", "_"), value.hex())
    elif what == "sas":
        r = cl.Charon.swanctl_at(d, "--list-sas")
        sys.stdout.write(r.stdout + r.stderr)
    else:
        r = cl.Charon.swanctl_at(d, *sys.argv[3:])
        sys.stdout.write(r.stdout + r.stderr)
        sys.exit(r.returncode)


if __name__ == "__main__":
    main()
