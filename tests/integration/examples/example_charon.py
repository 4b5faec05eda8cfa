#!/usr/bin/python3
"""charon as site B of an example, with the example's own swanctl.conf and
strongswan.conf (the one beside it, included whole; the test adds its control
socket, its log and its timers); its files in swanctl's directories under DIR.
  example_charon.py start DIR NS SWANCTL_CONF [PKI]
               PKI: the test's certificates (gwB.pem, gwB.key, ca.pem), put where the
               example's swanctl.conf names them (x509/site-b.pem, private/site-b.key,
               x509ca/ca.pem)
  example_charon.py stop DIR
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402


def start(d, ns, swanctl, pki=None):
    c = cl.Charon(d, ns, "10.81.0.2", "10.81.0.1", libipsec=True)
    # The plug-ins and the routes are the example's: what it ships must serve.
    ours = [line for line in open(c.conf).read().splitlines()
            if not line.strip().startswith(("install_routes", "load ="))]
    shipped = os.path.join(os.path.dirname(os.path.abspath(swanctl)), "strongswan.conf")
    open(c.conf, "w").write("include %s\n%s\n" % (shipped, "\n".join(ours)))
    shutil.copy(swanctl, os.path.join(c.dir, "swanctl.conf"))
    if pki:
        for src, sub, name in (("gwB.pem", "x509", "site-b.pem"), ("gwB.key", "private", "site-b.key"),
                               ("ca.pem", "x509ca", "ca.pem")):
            os.makedirs(os.path.join(c.dir, sub), exist_ok=True)
            shutil.copy(os.path.join(pki, src), os.path.join(c.dir, sub, name))
    c.start()


def main():
    what, d = sys.argv[1], sys.argv[2]
    if what == "start":
        start(d, *sys.argv[3:])
    elif what == "stop":
        cl.stop_group(os.path.join(d, "pid"))


if __name__ == "__main__":
    main()
