#!/usr/bin/python3
"""charon as remote-access clients of a gateway: three connections c1, c2, c3,
each with an identity of its own (client1@kormine.test ...), asking for a
virtual address (vips = 0.0.0.0; IKEv1 pulls it with Mode Config).
  ikecfg_charon.py start DIR NS LOCAL REMOTE SECRET VERSION [children]
                                    children: the virtual address is installed (in charon's namespace),
                                    so that child SAs with it can be installed too
  ikecfg_charon.py stop DIR
  ikecfg_charon.py vip DIR NAME     the virtual address of the IKE SA NAME as swanctl lists it, or nothing
  ikecfg_charon.py wait-vip DIR NAME ADDRESS
                                    until the IKE SA NAME is established and lists that address (ADDRESS
                                    "-": none; with a "*", any address the pattern matches), asking
                                    again on each change of charon's directory; 30 s at most
  ikecfg_charon.py wait-rekey DIR NAME
                                    rekeys the IKE SA NAME and waits until a newer SA of that name is
                                    established; 30 s at most
  ikecfg_charon.py spis DIR NAME    the SPIs of the IKE SA NAME and of its child SAs, one a line
                                    ("ike I R", "in SPI", "out SPI"), nothing when there is none
  ikecfg_charon.py wait-child DIR NAME
                                    until the IKE SA NAME lists its child SA installed; 30 s at most
  ikecfg_charon.py wait-gone DIR NAME
                                    until charon lists no IKE SA NAME; 30 s at most
  ikecfg_charon.py swanctl DIR ARG...
"""
import fnmatch
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ike"))
import charonlib as cl  # noqa: E402

NAMES = ("c1", "c2", "c3")


def identity(name):
    return f"client{name[1:]}@kormine.test"


def start(d, ns, local, remote, secret, version, children=""):
    c = cl.Charon(d, ns, local, remote, version=int(version), vips="0.0.0.0", libipsec=True,
                  remote_id=remote, local_ts="dynamic", remote_ts="10.81.1.0/24", secret=secret,
                  esp="aes128gcm16")
    # The virtual address is read from the SA list; nothing is installed
    # unless child SAs are to carry it.
    if children != "children":
        text = open(c.conf).read().replace("install_virtual_ip = yes", "install_virtual_ip = no")
        open(c.conf, "w").write(text)
    pull = "\n    pull = yes" if version == "1" else ""
    blocks = []
    for name in NAMES:
        blocks.append(f"""  {name} {{
    version = {version}
    aggressive = no
    local_addrs = {local}
    remote_addrs = {remote}
    proposals = aes128-sha256-modp2048
    vips = 0.0.0.0{pull}
    local {{
      auth = psk
      id = {identity(name)}
    }}
    remote {{
      auth = psk
      id = {remote}
    }}
    children {{
      {name} {{
        esp_proposals = aes128gcm16
        local_ts = dynamic
        remote_ts = 10.81.1.0/24
      }}
    }}
  }}""")
    ids = "\n".join(f"    id-{i + 1} = {identity(n)}" for i, n in enumerate(NAMES))
    with open(os.path.join(c.dir, "swanctl.conf"), "w") as f:
        f.write("connections {\n" + "\n".join(blocks) + "\n}\n")
        f.write(f'secrets {{\n  ike-all {{\n{ids}\n    id-9 = {remote}\n    secret = "{secret}"\n  }}\n}}\n')
    c.start()


def vip(d, name):
    """The address in brackets on the local line of IKE SA NAME."""
    out = cl.Charon.swanctl_at(d, "--list-sas", "--ike", name).stdout
    m = re.search(r"^\s+local\s.*\[(\d+\.\d+\.\d+\.\d+)\]\s*$", out, re.M)
    return m.group(1) if m else ""


def ike_sas(d, name):
    """The unique ids and states of the IKE SAs named so: [(id, state)]."""
    out = cl.Charon.swanctl_at(d, "--list-sas", "--ike", name).stdout
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(rf"^{name}: #(\d+), (\w+),", out, re.M)]


def wait_vip(d, name, address):
    want = "" if address == "-" else address

    def listed():
        shown = vip(d, name)
        matches = fnmatch.fnmatchcase(shown, want) if "*" in want else shown == want
        return matches and any(state == "ESTABLISHED" for _, state in ike_sas(d, name))
    try:
        cl.wait_for(listed, d, what=f"{name} with address {address}")
    except TimeoutError:
        sys.exit(f"{name} lists '{vip(d, name)}', not '{want}':\n" + cl.Charon.swanctl_at(d, "--list-sas").stdout)


def wait_rekey(d, name):
    before = [n for n, state in ike_sas(d, name) if state == "ESTABLISHED"]
    if len(before) != 1:
        sys.exit(f"{name}: not one established IKE SA to rekey: {ike_sas(d, name)}")
    r = cl.Charon.swanctl_at(d, "--rekey", "--ike", name)
    if r.returncode != 0:
        sys.exit("swanctl --rekey: " + r.stdout + r.stderr)

    def rekeyed():
        sas = ike_sas(d, name)
        return any(n > before[0] and state == "ESTABLISHED" for n, state in sas)
    try:
        cl.wait_for(rekeyed, d, what=f"{name} rekeyed")
    except TimeoutError:
        sys.exit(f"{name} was not rekeyed:\n" + cl.Charon.swanctl_at(d, "--list-sas").stdout)


def spis(d, name):
    out = cl.Charon.swanctl_at(d, "--list-sas", "--ike", name).stdout
    lines = [f"ike {m.group(1)} {m.group(2)}"
             for m in re.finditer(rf"^{name}: #\d+, \w+, IKEv\d, ([0-9a-f]+)_i\*? ([0-9a-f]+)_r", out, re.M)]
    lines += [f"{m.group(1)} {m.group(2)}" for m in re.finditer(r"^\s+(in|out)\s+([0-9a-f]{8})", out, re.M)]
    return lines


def wait_child(d, name):
    try:
        cl.wait_for(lambda: len(spis(d, name)) == 3, d, what=f"{name}'s child SA")
    except TimeoutError:
        sys.exit(f"{name} has no child SA:\n" + cl.Charon.swanctl_at(d, "--list-sas").stdout)


def wait_gone(d, name):
    try:
        cl.wait_for(lambda: not ike_sas(d, name), d, what=f"{name} gone")
    except TimeoutError:
        sys.exit(f"{name} is still listed:\n" + cl.Charon.swanctl_at(d, "--list-sas").stdout)


def main(argv):
    if len(argv) >= 8 and argv[1] == "start":
        start(*argv[2:10])
    elif len(argv) == 3 and argv[1] == "stop":
        cl.stop_group(os.path.join(argv[2], "pid"))
    elif len(argv) == 4 and argv[1] == "vip":
        print(vip(argv[2], argv[3]))
    elif len(argv) == 5 and argv[1] == "wait-vip":
        wait_vip(*argv[2:5])
    elif len(argv) == 4 and argv[1] == "wait-rekey":
        wait_rekey(*argv[2:4])
    elif len(argv) == 4 and argv[1] == "spis":
        print("\n".join(spis(argv[2], argv[3])))
    elif len(argv) == 4 and argv[1] == "wait-child":
        wait_child(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "wait-gone":
        wait_gone(argv[2], argv[3])
    elif len(argv) >= 3 and argv[1] == "swanctl":
        r = cl.Charon.swanctl_at(argv[2], *argv[3:])
        sys.stdout.write(r.stdout + r.stderr)
        return r.returncode
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
