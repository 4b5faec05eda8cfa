"""The module in snmpd, queried by net-snmp's managers and by pysnmp.

snmpd_check.py PORT TREE, run in the namespace of the tunneld of TREE, with
TUNNELQ, RUN (scripts/run), BUILD and SNMPD_PID in the environment. Exits
non-zero with what differed.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from snmpwalks import (HEX_MORE, LINE, ROOT_TEXT, Checks, Manager, check_getnext, check_published,  # noqa: E402
                       check_root_walks)

DESCRIPTION = "The MIB for KORMINE Vendry"

PORT, TREE = sys.argv[1], sys.argv[2]
manager = Manager(PORT)
checks = Checks()
check = checks.check


def net_snmp(tool, *args, community="public"):
    return manager.run(tool, *args, community=community)


def walk(base=ROOT_TEXT):
    return manager.walk(base)


def agent_alive():
    try:
        os.kill(int(os.environ["SNMPD_PID"]), 0)
        return True
    except OSError:
        return False


# snmpd answers once it has loaded the module.
manager.wait_until_answered(".1.3.6.1.2.1.1.3.0")

print("== snmpwalk of the module's root")
status, lines, found = walk()
check(status == 0, "snmpwalk status %d" % status)
# Past the module's last object the walk goes on to snmpd's objects after
# the root, where snmpwalk stops: no error, no end of the tree.
stray = [line for line in lines if not LINE.match(line) and not HEX_MORE.match(line)]
check(not stray, "lines that are no variable: %r" % stray)
oids = [oid for oid, _, _ in found]
check(all(a < b for a, b in zip(oids, oids[1:])), "the walk's identifiers do not increase")
tables = check_published(checks, found)
print("%d variables, %d columns with rows" % (len(found), sum(len(c) for c in tables.values())))

print("== snmpwalk and snmpbulkwalk of .1.3.6.1")
names = check_root_walks(checks, manager)

print("== GETNEXT from identifiers below, between and past the objects")
check_getnext(checks, manager, names)

print("== the fixed objects against a direct bridge read")
for command in range(21, 28):
    oid = "%s.1.%d.0" % (ROOT_TEXT, command - 20)
    direct = subprocess.run([os.environ["TUNNELQ"], "call", "15", str(command)], capture_output=True, text=True)
    reply = bytes.fromhex(direct.stdout.split("\n")[1]) if direct.returncode == 0 else None
    status, text = net_snmp("snmpget", "-Ox", oid)
    m = LINE.match(text.strip())
    if not check(reply is not None and m is not None, "%s: %r / %r" % (oid, direct.stdout, text)):
        continue
    got = bytes.fromhex(m.group(3).replace(" ", "")) if m.group(2) == "Hex-STRING" else None
    if command == 21:
        check(got == reply + b"\0", "%s: %r, the daemon's name %r" % (oid, got, reply))
    else:
        check(int(m.group(3)) == int.from_bytes(reply[:4], "little", signed=True),
              "%s: %s, the daemon answers %s" % (oid, m.group(3), reply.hex()))

print("== pysnmp's walk")
from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, SnmpEngine,  # noqa: E402
                          UdpTransportTarget, nextCmd)

PYSNMP_TYPES = {"OctetString": "octets", "Integer32": "INTEGER", "Integer": "INTEGER", "Counter32": "Counter32",
                "Counter64": "Counter64", "Gauge32": "Gauge32", "Unsigned32": "Gauge32", "IpAddress": "IpAddress"}
theirs = []
end_status = None
for indication, error, _, binds in nextCmd(SnmpEngine(), CommunityData("public"),
                                           UdpTransportTarget(("127.0.0.1", int(PORT)), timeout=5, retries=1),
                                           ContextData(), ObjectType(ObjectIdentity(ROOT_TEXT.strip("."))),
                                           lexicographicMode=False):
    if indication or error:
        end_status = str(indication or error.prettyPrint())
        break
    for name, value in binds:
        theirs.append((tuple(name), PYSNMP_TYPES.get(type(value).__name__, type(value).__name__)))
# pysnmp stops where the names leave the root, as snmpwalk does.
check(end_status is None, "pysnmp's walk ended with %s" % end_status)
ours = [(oid, kind) for oid, kind, _ in found]
check([o for o, _ in theirs] == oids, "pysnmp walked %d identifiers, snmpwalk %d; the first that differs: %r" %
      (len(theirs), len(oids), next(((a, b) for a, b in zip([o for o, _ in theirs] + [None] * len(oids), oids + [None] * len(theirs)) if a != b), None)))
check(theirs == ours or [o for o, _ in theirs] != oids, "pysnmp sees other types than snmpwalk")

print("== sysORTable")


def sysor_roots():
    _, _, entries = walk(".1.3.6.1.2.1.1.9.1")
    ids = {oid[-1]: value for oid, kind, value in entries if oid[-2] == 2}
    texts = {oid[-1]: value for oid, kind, value in entries if oid[-2] == 3}
    return {i: texts.get(i) for i, value in ids.items() if value.strip() == ROOT_TEXT}


roots = sysor_roots()
check(list(roots.values()) == ['"%s"' % DESCRIPTION], "sysORTable lists the root as %r" % roots)

print("== a SET is refused")
status, text = net_snmp("snmpset", ROOT_TEXT + ".1.2.0", "i", "5", community="private")
check(status != 0 and re.search(r"notWritable|noAccess", text), "snmpset of 1.2.0: %s" % text.strip())
status, text = net_snmp("snmpset", ROOT_TEXT + ".2.1.2.1.1.1.4", "u", "5", community="private")
check(status != 0 and re.search(r"notWritable|noAccess|noCreation", text), "snmpset of a cell: %s" % text.strip())

print("== tunneld stopped, then started again")
subprocess.run([os.environ["RUN"], "stop", "--root", TREE], check=True, capture_output=True)
for tool in ("snmpget", "snmpgetnext", "snmpget"):
    status, text = net_snmp(tool, ROOT_TEXT + ".1.1.0")
    check(status != 0 and "genError" in text, "%s with tunneld stopped: %s" % (tool, text.strip()))
check(agent_alive(), "snmpd ended while tunneld was stopped")
start = subprocess.run([os.environ["RUN"], "--no-build", "--build-dir", os.environ["BUILD"], "--root", TREE],
                       capture_output=True, text=True)
check(start.returncode == 0, "scripts/run again: %s" % start.stdout[-2000:])
status, text = net_snmp("snmpget", ROOT_TEXT + ".1.1.0")
check(status == 0 and ROOT_TEXT + ".1.1.0 = " in text, "the first query after the restart: %s" % text.strip())

print("== unloading through dlmodStatus")
_, _, modules = walk(".1.3.6.1.4.1.2021.13.14.2.1.2")
index = [oid[-1] for oid, _, value in modules if value.strip('"') == "mibhook"]
if check(len(index) == 1, "dlmodName lists mibhook as %r" % modules):
    status, text = net_snmp("snmpset", ".1.3.6.1.4.1.2021.13.14.2.1.5.%d" % index[0], "i", "5", community="private")
    check(status == 0, "the unload: %s" % text.strip())
    status, lines, after = walk()
    check(after == [] and "No Such Object" in lines[-1],
          "after the unload the root still answers: %d variables, %r" % (len(after), lines[-1]))
    check(sysor_roots() == {}, "after the unload sysORTable still lists the root")
    check(agent_alive(), "snmpd ended with the unload")

sys.exit(1 if checks.failures else 0)
