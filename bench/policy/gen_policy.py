#!/usr/bin/env python3
"""Writes a policy text of FILTERS filters and RULES ISAKMP and as many IPsec rules.

Usage: gen_policy.py FILTERS RULES [POOLS] > policy.lsp

With POOLS, the first POOLS IPsec rules hand out addresses from a pool of
their own (each rule's peers then have an identity of their own, as pools
under one identity must be equal), so the parse derives IKE-CFG filters.

Each filter has a two-line comment block, an inline net object with an address
range and ports, a shared net object written before the filters (a backward
reference) and an IPsec rule written after them (a forward reference); the
rules share one IKE settings section, read again for every rule.
"""

import sys


def main():
    filters, rules = int(sys.argv[1]), int(sys.argv[2])
    pools = min(rules, int(sys.argv[3])) if len(sys.argv) > 3 else 0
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
        pool = ("  cfg_pool = ip_pool ( ip = 100.%d.%d.1 .. 100.%d.%d.254 )\n" % ((r >> 8) & 255, r & 255,
                (r >> 8) & 255, r & 255)) if r < pools else ""
        w("rule_ipsec r%d (\n  keyman = k%d\n  tunnel = tunnel ( remote = netip ( ip = 198.%d.%d.7 ) )\n"
          "  bundles = (esp)\n%s)\n" % (r, r, (r >> 8) & 255, r & 255, pool))
        keyman = "ike_common"
        if r < pools:
            keyman = ("proto_ike ( auth_mm = auth_ike_key ( id_remote = ipsecid ( name_host = \"c%d.example\" ) "
                      "secret = key1 ) transforms = ike_set )" % r)
        w("rule_isakmp k%d (\n  remote = netpeer ( ip = 198.%d.%d.7 )\n  keyman = %s\n)\n"
          % (r, (r >> 8) & 255, r & 255, keyman))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
