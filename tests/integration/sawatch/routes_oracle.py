"""sawatch's route list view against iproute2's JSON listing of the same
namespace: every route sawatch lists must be one of `ip -d -j route show`'s
with the same destination and mask, device, gateway and table, and the names
of its protocol, scope, type (and its metric) as sawatch spells them.

    routes_oracle.py SAWATCH_LIST IP_JSON [COUNT [TABLE]]

COUNT, when given, is the number of routes both must list; TABLE the table
of the entries without one (iproute2 names no table when it lists one
table), "main" unless given. Prints what
differs and exits 1, else prints the number of routes and exits 0.
"""
import ipaddress
import json
import sys

PROTOCOLS = {"redirect": "REDIRECT", "kernel": "KERNEL", "boot": "BOOT", "static": "STATIC"}
SCOPES = {"global": None, "universe": None, "site": "SITE", "link": "LINK", "host": "HOST", "nowhere": "NOWHERE"}
TYPES = ["unspec", "unicast", "local", "broadcast", "anycast", "multicast", "blackhole", "unreachable",
         "prohibit", "throw", "nat", "xresolve"]
TABLES = {"unspec": "UNSPEC (0)", "default": "DEFAULT (253)", "main": "MAIN (254)", "local": "LOCAL (255)"}


def routes_of_sawatch(text):
    routes = []
    for block in text.split(".\n\n"):
        fields = {}
        for line in block.splitlines():
            if ":\t" in line:
                name, value = line.split(":\t", 1)
                fields[name] = value
        if fields:
            routes.append(fields)
    return routes


def expected_of_ip(entry, default_table):
    dst = entry.get("dst", "default")
    net = ipaddress.IPv4Network("0.0.0.0/0" if dst == "default" else dst, strict=False)
    details = []
    protocol = entry.get("protocol")
    if protocol not in (None, "unspec", 0, "0"):
        details.append("protocol: " + PROTOCOLS.get(str(protocol), "Other routing daemons protocol"))
    scope = entry.get("scope", "global")
    if SCOPES.get(str(scope), "User defined") is not None:
        details.append("scope: " + SCOPES.get(str(scope), "User defined"))
    kind = entry.get("type", "unicast")
    if kind != "unspec":
        details.append("type: " + (kind.upper() if kind in TYPES else "Unknown"))
    if entry.get("metric", 0):
        details.append("priority: %d" % entry["metric"])
    table = str(entry.get("table", default_table))
    return {
        "Table": TABLES.get(table, table),
        "Net Interface": entry.get("dev", ""),
        "Destination Subnet": "%s/%s" % (net.network_address, net.netmask),
        "Gateway": entry.get("gateway", "0.0.0.0"),
        "Details": ", ".join(details),
    }


def main(argv):
    listed = routes_of_sawatch(open(argv[1]).read())
    default_table = argv[4] if len(argv) > 4 else "main"
    oracle = [expected_of_ip(e, default_table) for e in json.load(open(argv[2])) if e.get("family", "inet") in ("inet", 2)
              or "." in e.get("dst", "") or e.get("dst") == "default"]
    bad = []
    for route in listed:
        name = route.get("Net Interface", "").rsplit(" (", 1)[0]
        want = [o for o in oracle if o["Destination Subnet"] == route.get("Destination Subnet")
                and o["Net Interface"] == name and o["Gateway"] == route.get("Gateway")
                and o["Table"] == route.get("Table")]
        if not want:
            bad.append("not in iproute2's list: %s" % route)
        elif not any(o["Details"] == route.get("Details", "") for o in want):
            bad.append("details differ: sawatch %r, iproute2 %r" % (route.get("Details", ""), want[0]["Details"]))
    if len(argv) > 3 and len(listed) != int(argv[3]):
        bad.append("sawatch lists %d routes, %s expected" % (len(listed), argv[3]))
    for line in bad:
        print(line)
    print("%d routes" % len(listed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
