#!/usr/bin/env python3
"""Writes a policy text of FILTERS filters and RULES ISAKMP and as many IPsec rules.

Usage: gen_policy.py FILTERS RULES > policy.lsp

Each filter has a two-line comment block, an inline net object with an address
range and ports, a shared net object written before the filters (a backward
reference) and an IPsec rule written after them (a forward reference); the
rules share one IKE settings section, read again for every rule.
"""

import sys


def main():
    filters, rules = int(sys.argv[1]), int(sys.argv[2])
    out = []
    w = out.append
    w("# encoding: UTF-8\n# generated policy\n")
    w('header hdr (\n  title = "bench %d/%d"\n  smc = k0\n  snmp_traps = LSP_LOADED\n)\n\n' % (filters, rules))
    shared = max(1, filters // 10)
    for s in range(shared):
        w("netobj hq%d ( ip = 10.%d.%d.0/24 protocol = 6, 17 port = 80, 443, 8000 .. 8100 )\n"
          % (s, (s >> 8) & 255, s & 255))
    w("\n")
    for f in range(filters):
        a, b = (f >> 8) & 255, f & 255
        w("# filter %d of the branch offices\n# generated\n" % f)
        w("filter f%d (\n" % f)
        w("  peer = netobj ( ip = 172.%d.%d.1 .. 172.%d.%d.200 protocol = 6 port = %d .. %d )\n"
          % (a, b, a, b, 1000 + f % 50000, 1100 + f % 50000))
        w("  local = hq%d\n" % (f % shared))
        w("  rules = (r%d)\n" % (f % rules))
        w("  interfaces = eth%d\n" % (f % 4))
        w(")\n")
    w("\nproto_ike ike_common (\n  auth_mm = psk\n  transforms = ike_set\n)\n")
    w("params_ike ike_set ( cipher = AES-CBC-K256 hash = SHA2_256 group = MODP_2048 )\n")
    w("auth_ike_key psk ( id_remote = ipsecid ( name_ip = USER_SPECIFIC_DATA ) secret = key1 )\n")
    w("proto_esp esp ( transforms = params_esp ( cipher = AES-CBC-K256 integrity = SHA2_256-HMAC-H128 ) )\n\n")
    for r in range(rules):
        w("rule_ipsec r%d (\n  keyman = k%d\n  tunnel = tunnel ( remote = netip ( ip = 198.%d.%d.7 ) )\n"
          "  bundles = (esp)\n)\n" % (r, r, (r >> 8) & 255, r & 255))
        w("rule_isakmp k%d (\n  remote = netpeer ( ip = 198.%d.%d.7 )\n  keyman = ike_common\n)\n"
          % (r, (r >> 8) & 255, r & 255))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
