"""The remote-access clients of ikecfg_charon.py with their virtual address
installed in charon's namespace: a child SA in charon's user-space IPsec
routes its traffic from that address, so the address must exist there for
the child to come up (the IKE SA alone does not need it).

    lease_charon.py start DIR NS LOCAL REMOTE SECRET VERSION
(every other command: ikecfg_charon.py)
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "ikecfg"))
sys.path.insert(0, os.path.join(here, "..", "ike"))
import charonlib as cl  # noqa: E402
import ikecfg_charon as ic  # noqa: E402

_start = cl.Charon.start


def _start_with_virtual_ip(self):
    text = open(self.conf).read().replace("install_virtual_ip = no", "install_virtual_ip = yes")
    with open(self.conf, "w") as f:
        f.write(text)
    _start(self)


cl.Charon.start = _start_with_virtual_ip

if __name__ == "__main__":
    sys.exit(ic.main(sys.argv))
