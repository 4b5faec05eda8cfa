"""The module in snmpd, queried by net-snmp's managers and by pysnmp.

snmpd_check.py PORT TREE, run in the namespace of the tunneld of TREE, with
TUNNELQ, RUN (scripts/run), BUILD and SNMPD_PID in the environment. Exits
non-zero with what differed.
"""
import os
import re
import subprocess
import sys
import time

ENTERPRISE = 58762
ROOT = (1, 3, 6, 1, 4, 1, ENTERPRISE)
ROOT_TEXT = "." + ".".join(map(str, ROOT))
DESCRIPTION = "The MIB for KORMINE Vendry"

# The published rows, written from the object table: (the arcs above the
# varying one, its first and last value, the manager's type, scalar or
# column). A scalar is base.n.0, a column base.n with one arc per row.
S, C = "scalar", "column"
RUNS = [
    ("1", 1, 1, "octets", S), ("1", 2, 7, "INTEGER", S),
    ("2.1.1", 1, 6, "Counter64", S), ("2.1.1", 9, 23, "Counter64", S),
    ("2.1.2.1.1", 1, 1, "Counter32", C), ("2.1.2.1.1", 2, 2, "octets", C),
    ("2.1.2.1.1", 3, 8, "Counter64", C), ("2.1.2", 5, 7, "Counter32", S),
    ("2.1.3", 3, 6, "Counter32", S),
    ("2.1.3.10.1", 1, 1, "Counter32", C), ("2.1.3.10.1", 6, 6, "IpAddress", C),
    ("2.1.3.10.1", 7, 7, "INTEGER", C), ("2.1.3.10.1", 8, 9, "octets", C),
    ("2.1.3.10.1", 11, 18, "Counter64", C), ("2.1.3.10.1", 21, 21, "Counter64", C),
    ("2.60.5.1", 1, 39, "Counter32", S), ("2.60.5.2", 1, 55, "Counter32", S),
    ("2.60.5.18.1", 1, 1, "Counter32", C), ("2.60.5.18.1", 2, 2, "octets", C),
    ("2.60.5.18.1", 3, 4, "INTEGER", C), ("2.60.5.18.1", 5, 5, "Gauge32", C),
    ("2.60.5.18.1", 6, 9, "INTEGER", C), ("2.60.5.18.1", 10, 13, "octets", C),
    ("2.60.5.18.1", 14, 15, "IpAddress", C), ("2.60.5.18.1", 16, 17, "Gauge32", C),
    ("2.60.5.18.1", 18, 24, "INTEGER", C), ("2.60.5.18.1", 25, 25, "IpAddress", C),
    ("2.60.5.18.1", 26, 27, "Gauge32", C), ("2.60.5.18.1", 28, 33, "octets", C),
    ("2.60.5.18.1", 34, 34, "INTEGER", C), ("2.60.5.18.1", 35, 35, "octets", C),
    ("2.60.5.18.1", 36, 36, "Counter64", C), ("2.60.5.18.1", 37, 38, "Counter32", C),
    ("2.60.5.18.1", 39, 42, "Counter64", C), ("2.60.5.18.1", 43, 58, "Counter32", C),
]


def rows():
    out = {}
    for base, first, last, kind, shape in RUNS:
        arcs = tuple(int(a) for a in base.split("."))
        for n in range(first, last + 1):
            oid = ROOT + arcs + ((n, 0) if shape == S else (n,))
            out[oid] = (kind, shape)
    return out


ROWS = rows()
assert len(ROWS) == 209, len(ROWS)

PORT, TREE = sys.argv[1], sys.argv[2]
AGENT = "127.0.0.1:" + PORT
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)
    return condition


def net_snmp(tool, *args, community="public"):
    run = subprocess.run([tool, "-v2c", "-c", community, "-On", "-t", "5", "-r", "1", AGENT] + list(args),
                         capture_output=True, text=True, timeout=600)
    return run.returncode, run.stdout + run.stderr


def wait_until_answered(oid, deadline=60):
    # Each try waits up to a second for snmpd's reply, which paces the loop.
    end = time.monotonic() + deadline
    while subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", AGENT, oid],
                         capture_output=True).returncode != 0:
        if time.monotonic() > end:
            sys.exit("FAILED: snmpd did not answer snmpget within %d s" % deadline)


def parse_oid(text):
    return tuple(int(a) for a in text.strip(".").split("."))


def manager_type(kind):
    # An OCTET STRING holding a zero byte or a date is printed in hex.
    return "octets" if kind in ("STRING", "Hex-STRING") else kind


LINE = re.compile(r"^(\.[0-9.]+) = ([A-Za-z0-9-]+): ?(.*)$")


def walk(base=ROOT_TEXT):
    status, text = net_snmp("snmpwalk", base)
    lines = text.rstrip("\n").split("\n")
    found = []
    for line in lines:
        m = LINE.match(line)
        if m:
            found.append((parse_oid(m.group(1)), manager_type(m.group(2)), m.group(3)))
    return status, lines, found


def agent_alive():
    try:
        os.kill(int(os.environ["SNMPD_PID"]), 0)
        return True
    except OSError:
        return False


# snmpd answers once it has loaded the module.
wait_until_answered(".1.3.6.1.2.1.1.3.0")

print("== snmpwalk of the root")
status, lines, found = walk()
check(status == 0, "snmpwalk status %d" % status)
check(lines[-1] == "End of MIB", "the walk ends with %r, not End of MIB" % lines[-1])
oids = [oid for oid, _, _ in found]
check(all(a < b for a, b in zip(oids, oids[1:])), "the walk's identifiers do not increase")
check(len(found) == len(lines) - 1, "lines that are no variable: %r" % [l for l in lines[:-1] if not LINE.match(l)])
scalars = {oid for oid, (_, shape) in ROWS.items() if shape == S}
seen_scalars = [oid for oid in oids if oid in scalars]
check(sorted(seen_scalars) == sorted(scalars), "scalars missing or repeated: %d of %d" % (len(seen_scalars), len(scalars)))
tables = {}
for oid, kind, value in found:
    row = ROWS.get(oid) or ROWS.get(oid[:-1])
    if not check(row is not None, "%s is no published row" % ".".join(map(str, oid))):
        continue
    check(row[0] == kind, "%s: type %s, not %s" % (".".join(map(str, oid)), kind, row[0]))
    if oid not in ROWS:
        tables.setdefault(oid[:-2], {}).setdefault(oid[-2], []).append(oid[-1])
for table, columns in tables.items():
    indices = list(columns.values())
    check(all(i == indices[0] for i in indices), "the columns of %s list different rows" % (table,))
    check(all(len(set(i)) == len(i) for i in indices), "a row of %s is repeated" % (table,))
print("%d variables: %d scalars, %d columns with rows" % (len(found), len(seen_scalars),
                                                          sum(len(c) for c in tables.values())))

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
# pysnmp hides the agent's noSuchName at the end: it hands back the request's
# own names, so the last names it gives repeat the one before.
if end_status is None and len(theirs) >= 2 and theirs[-1][0] <= theirs[-2][0]:
    theirs.pop()
    end_status = "noSuchName"
check(end_status == "noSuchName", "pysnmp's walk ended with %s" % end_status)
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

sys.exit(1 if failures else 0)
