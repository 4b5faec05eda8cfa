#!/usr/bin/python3
"""charon (kernel-libipsec, ESP in UDP 4500) as the gateway of the other host
network, with its own strongswan.conf and swanctl.conf; RSA certificates.
  charon_gw.py start DIR NS LOCAL REMOTE LOCAL_NET REMOTE_NET CERT KEY CA [ESP]
               ESP: the child's proposal (aes128gcm16 unless given)
  charon_gw.py start-psk DIR NS LOCAL REMOTE LOCAL_NET REMOTE_NET SECRET [ESP]
               the preshared key SECRET in place of the certificates
  charon_gw.py stop DIR
  charon_gw.py sas DIR          swanctl --list-sas
  charon_gw.py state DIR        the SAs as swanctl lists them, one a line:
                                "IKE NAME SPI_I SPI_R STATE", "CHILD NAME STATE SPI_IN SPI_OUT"
                                (SPIs in upper-case hex)
  charon_gw.py keys DIR         the keys charon derived, hex, one a line ("NAME HEX"): those
                                of every IKE SA (with the DH secret) and child SA
  charon_gw.py esp-table DIR LOCAL REMOTE ESP
                                tshark's ESP SA table for charon's installed child SA, whose
                                CREATE_CHILD_SA (or IKE_AUTH) charon answered; ESP as for start
  charon_gw.py swanctl DIR ARG...
"""
import os
import re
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


CHILD_KEYS = ("encryption initiator key", "encryption responder key", "integrity initiator key",
              "integrity responder key")
# tshark's names of the child proposals start takes.
ESP_NAMES = {"aes128gcm16": ("AES-GCM with 16 octet ICV [RFC4106]", "NULL"),
             "aes256-sha256": ("AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]")}


def state(d):
    """The IKE and child SAs of swanctl --list-sas, as tuples."""
    out = cl.Charon.swanctl_at(d, "--list-sas").stdout
    rows, child = [], None
    for line in out.splitlines():
        m = re.match(r"^(\S+): #\d+, (\w+), IKEv\d, ([0-9a-f]+)_i\*? ([0-9a-f]+)_r", line)
        if m:
            rows.append(("IKE", m.group(1), m.group(3).upper(), m.group(4).upper(), m.group(2)))
            continue
        m = re.match(r"^\s+(\S+): #\d+, reqid \d+, (\w+),", line)
        if m:
            child = ["CHILD", m.group(1), m.group(2), "-", "-"]
            rows.append(child)
            continue
        m = re.match(r"^\s+(in|out)\s+([0-9a-f]{8})", line)
        if m and child is not None:
            child[3 if m.group(1) == "in" else 4] = m.group(2).upper()
    return [tuple(r) for r in rows]


def child_keys(d):
    text = open(os.path.join(d, "charon.log"), errors="replace").read()
    return {name: cl._hexdumps(text, name) for name in CHILD_KEYS}


def esp_table(d, local, remote, esp):
    """charon answered the child: the initiator's keys protect what the
    other gateway sends to charon's inbound SPI."""
    installed = [r for r in state(d) if r[0] == "CHILD" and r[2] == "INSTALLED"]
    if len(installed) != 1:
        raise SystemExit("not one installed child SA: %s" % installed)
    spi_in, spi_out = installed[0][3], installed[0][4]
    keys = {name: (v[-1].hex() if v else "") for name, v in child_keys(d).items()}
    cipher, integrity = ESP_NAMES[esp]
    for spi, src, dst, side in ((spi_in, remote, local, "initiator"), (spi_out, local, remote, "responder")):
        integ = keys["integrity %s key" % side]
        print('"IPv4","%s","%s","0x%s","%s","0x%s","%s","%s"' % (
            src, dst, spi.lower(), cipher, keys["encryption %s key" % side], integrity,
            "0x" + integ if integ else ""))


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
        text = open(os.path.join(d, "charon.log"), errors="replace").read()
        for name in cl._KEY_NAMES + ("shared Diffie Hellman secret",):
            for i, value in enumerate(cl._hexdumps(text, name)):
                print("ike_%d_%s" % (i + 1, name.replace(" ", "_")), value.hex())
        for name, values in child_keys(d).items():
            for i, value in enumerate(values):
                print("child_%d_%s" % (i + 1, name.replace(" ", "_")), value.hex())
    elif what == "state":
        for row in state(d):
            print(" ".join(row))
    elif what == "esp-table":
        esp_table(d, *sys.argv[3:6])
    elif what == "sas":
        r = cl.Charon.swanctl_at(d, "--list-sas")
        sys.stdout.write(r.stdout + r.stderr)
    else:
        r = cl.Charon.swanctl_at(d, *sys.argv[3:])
        sys.stdout.write(r.stdout + r.stderr)
        sys.exit(r.returncode)


if __name__ == "__main__":
    main()
