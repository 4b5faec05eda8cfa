"""The module in snmpd beside a tunneld that holds one IKE SA and one IPsec SA
with charon, queried by net-snmp's managers.

snmpd_sas_check.py PORT PEER SPI_IN SPI_OUT, run in the gateway's namespace:
PEER is charon's address, SPI_IN and SPI_OUT its child SA's SPIs (hex).
Exits non-zero with what differed.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "snmp", "tests", "agent"))
from snmpwalks import (ROOT, Checks, Manager, check_getnext, check_published, check_root_walks, octets,  # noqa: E402
                       text, variables)

PORT, PEER, SPI_IN, SPI_OUT = sys.argv[1:5]
IKE_SAS = ROOT + (2, 60, 5, 18, 1)
IPSEC_SAS = ROOT + (2, 1, 3, 10, 1)
FILTERS = ROOT + (2, 1, 2, 1, 1)
IKE_REMOTE_ADDRESS = 15
IPSEC_REMOTE_ADDRESS, IPSEC_SPIS = 6, 8

manager = Manager(PORT)
checks = Checks()
check = checks.check
manager.wait_until_answered(".1.3.6.1.2.1.1.3.0")


def ike_sa_listed():
    _, out = manager.run("snmpgetnext", text(IKE_SAS + (1,)))
    got = variables(out.split("\n"))
    return bool(got) and got[0][0][:len(IKE_SAS) + 1] == IKE_SAS + (1,)


# The daemon's IKE listener reads its list of IKE SAs anew once its copy is
# some seconds old: until then the table may not show charon's SA yet.
deadline = time.monotonic() + 30
while not ike_sa_listed():
    if time.monotonic() > deadline:
        sys.exit("FAILED: the IKE SA table shows no row within 30 s")
    time.sleep(0.1)

print("== snmpwalk of the module's root: the tables against charon's SAs")
status, lines, found = manager.walk()
check(status == 0, "snmpwalk status %d: %s" % (status, lines[-1]))
tables = check_published(checks, found)
values = {oid: value for oid, _, value in found}
for table, what in ((IKE_SAS, "IKE SA"), (IPSEC_SAS, "IPsec SA")):
    rows = next(iter(tables.get(table, {}).values()), [])
    if not check(len(rows) == 1, "the %s table lists the rows %r, not charon's one" % (what, rows)):
        continue
    print("%s table: row %d" % (what, rows[0]))
    if table == IKE_SAS:
        remote = values.get(IKE_SAS + (IKE_REMOTE_ADDRESS, rows[0]))
        check(remote == PEER, "the IKE SA's remote address is %s, not charon's %s" % (remote, PEER))
    else:
        remote = values.get(IPSEC_SAS + (IPSEC_REMOTE_ADDRESS, rows[0]))
        check(remote == PEER, "the IPsec SA's remote address is %s, not charon's %s" % (remote, PEER))
        # The gateway's inbound SPI is charon's outbound one.
        spis = octets(values.get(IPSEC_SAS + (IPSEC_SPIS, rows[0]), '""')).rstrip(b"\0").decode()
        want = "%s / %s" % (SPI_OUT, SPI_IN)
        check(spis.upper() == want.upper(), "the IPsec SA's SPIs are %r, not charon's %r crosswise" % (spis, want))
filters = next(iter(tables.get(FILTERS, {}).values()), [])
check(len(filters) >= 2, "the filter table lists the rows %r, not the policy's filters" % filters)

print("== snmpwalk and snmpbulkwalk of .1.3.6.1")
names = check_root_walks(checks, manager)
check(any(oid[:len(IKE_SAS)] == IKE_SAS for oid in names) and any(oid[:len(IPSEC_SAS)] == IPSEC_SAS for oid in names),
      "the walks of .1.3.6.1 pass over the SA tables' rows")

print("== GETNEXT from identifiers below, between and past the objects and the SAs' rows")
check_getnext(checks, manager, names)

sys.exit(1 if checks.failures else 0)
