"""What the snmpd tests of the module check through net-snmp's managers: the
published rows, walks of the whole tree with snmpwalk and snmpbulkwalk, and
GETNEXT from identifiers below, between and past the objects, each answer
checked against a walk. Imported by snmpd_check.py and snmpd_sas_check.py.
"""
import bisect
import re
import subprocess
import sys
import time

ENTERPRISE = 58762
ROOT = (1, 3, 6, 1, 4, 1, ENTERPRISE)
ROOT_TEXT = "." + ".".join(map(str, ROOT))
# snmpd's own objects after the enterprises: the SNMP framework's MIBs.
SNMPD_AFTER = (1, 3, 6, 1, 6, 3)
# The parts of the tree that two walks see alike, whatever else runs on the
# machine: snmpd's system group, the module's root and SNMPD_AFTER. snmpd
# gives them to the community "stable" (snmpd_agent.sh).
STABLE_VIEW = ((1, 3, 6, 1, 2, 1, 1), ROOT, SNMPD_AFTER)
GREATEST = 4294967295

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
SCALARS = sorted(oid for oid, (_, shape) in ROWS.items() if shape == S)
COLUMNS = sorted(oid for oid, (_, shape) in ROWS.items() if shape == C)


def below(oid, base):
    return tuple(oid[:len(base)]) == tuple(base)


def text(oid):
    return "." + ".".join(map(str, oid))


def parse_oid(text):
    return tuple(int(a) for a in text.strip(".").split("."))


class Checks:
    """The failures so far; each is printed when it is found."""

    def __init__(self):
        self.failures = []

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED:", what)
        return condition


def manager_type(kind):
    # An OCTET STRING holding a zero byte or a date is printed in hex.
    return "octets" if kind in ("STRING", "Hex-STRING") else kind


LINE = re.compile(r"^(\.[0-9.]+) = ([A-Za-z0-9-]+): ?(.*)$")
HEX_MORE = re.compile(r"^[0-9A-F]{2}( [0-9A-F]{2})* ?$")


def variables(lines):
    """The variables a manager printed with -On, as (identifier, type,
    value); the lines a long Hex-STRING runs on to belong to its value."""
    found = []
    for line in lines:
        m = LINE.match(line)
        if m:
            found.append([parse_oid(m.group(1)), m.group(2), m.group(3)])
        elif found and found[-1][1] == "Hex-STRING" and HEX_MORE.match(line):
            found[-1][2] += " " + line.strip()
    return [(oid, manager_type(kind), value) for oid, kind, value in found]


def octets(value):
    """A Hex-STRING's or a STRING's bytes."""
    if value.startswith('"'):
        return value.strip('"').encode()
    return bytes.fromhex(value.replace(" ", ""))


class Manager:
    """net-snmp's managers against the agent on 127.0.0.1:PORT."""

    def __init__(self, port):
        self.agent = "127.0.0.1:" + str(port)

    def run(self, tool, *args, community="public"):
        run = subprocess.run([tool, "-v2c", "-c", community, "-On", "-t", "5", "-r", "1", self.agent] + list(args),
                             capture_output=True, text=True, timeout=600)
        return run.returncode, run.stdout + run.stderr

    def wait_until_answered(self, oid, deadline=60):
        # Each try waits up to a second for snmpd's reply, which paces the loop.
        end = time.monotonic() + deadline
        while subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", self.agent, oid],
                             capture_output=True).returncode != 0:
            if time.monotonic() > end:
                sys.exit("FAILED: snmpd did not answer snmpget within %d s" % deadline)

    def walk(self, base=ROOT_TEXT, tool="snmpwalk", community="public"):
        status, out = self.run(tool, base, community=community)
        lines = out.rstrip("\n").split("\n")
        return status, lines, variables(lines)


def check_published(checks, found):
    """The module's variables in a walk: every scalar once, each with the
    type of its row, and every table's columns listing the same rows once.
    Returns {table: {column: [row indices]}}."""
    ours = [(oid, kind) for oid, kind, _ in found if below(oid, ROOT)]
    seen = [oid for oid, _ in ours if oid in ROWS]
    checks.check(sorted(seen) == SCALARS, "scalars missing or repeated: %d of %d" % (len(seen), len(SCALARS)))
    tables = {}
    for oid, kind in ours:
        row = ROWS.get(oid) or ROWS.get(oid[:-1])
        if not checks.check(row is not None, "%s is no published object" % text(oid)):
            continue
        checks.check(row[0] == kind, "%s: type %s, not %s" % (text(oid), kind, row[0]))
        if oid not in ROWS:
            tables.setdefault(oid[:-2], {}).setdefault(oid[-2], []).append(oid[-1])
    for table, columns in tables.items():
        indices = list(columns.values())
        checks.check(all(i == indices[0] for i in indices), "the columns of %s list different rows" % text(table))
        checks.check(all(len(set(i)) == len(i) for i in indices), "a row of %s is repeated" % text(table))
    return tables


def check_root_walks(checks, manager):
    """snmpwalk and snmpbulkwalk of .1.3.6.1, as the community "stable" sees
    it and as "public" (all of snmpd) does: each ends past the end of the
    tree, its names rise, it passes from the module's objects into snmpd's
    SNMPD_AFTER; both tools see the same variables. Returns the names of
    the stable walk, the answers GETNEXT must give."""
    walks = {}
    for community in ("stable", "public"):
        for tool in ("snmpwalk", "snmpbulkwalk"):
            what = "%s -c %s .1.3.6.1" % (tool, community)
            status, lines, found = manager.walk(".1.3.6.1", tool, community)
            checks.check(status == 0, "%s: status %d: %s" % (what, status, lines[-1]))
            checks.check("past the end of the MIB tree" in lines[-1], "%s ends with %r" % (what, lines[-1]))
            names = [oid for oid, _, _ in found]
            rising = all(a < b for a, b in zip(names, names[1:]))
            checks.check(rising, "%s: the names do not rise" % what)
            ours = [i for i, oid in enumerate(names) if below(oid, ROOT)]
            if checks.check(ours, "%s: none of the module's objects" % what):
                checks.check(ours[-1] - ours[0] + 1 == len(ours), "%s: the module's objects are not one run" % what)
                checks.check(any(below(oid, SNMPD_AFTER) for oid in names[ours[-1] + 1:]),
                             "%s stops at the module's last object %s" % (what, text(names[ours[-1]])))
            print("%s: %d variables, %d of the module" % (what, len(names), len(ours)))
            walks[community, tool] = [(oid, kind) for oid, kind, _ in found]
    stable, bulk = walks["stable", "snmpwalk"], walks["stable", "snmpbulkwalk"]
    checks.check(bulk == stable, "snmpbulkwalk sees %d variables where snmpwalk sees %d; the first that differs: %r" %
                 (len(bulk), len(stable), first_difference(bulk, stable)))
    checks.check(all(any(below(oid, view) for view in STABLE_VIEW) for oid, _ in stable),
                 "the stable walk leaves its view")
    ours = [(oid, kind) for oid, kind in stable if below(oid, ROOT)]
    for tool in ("snmpwalk", "snmpbulkwalk"):
        public = [(oid, kind) for oid, kind in walks["public", tool] if below(oid, ROOT)]
        checks.check(public == ours, "%s -c public sees other objects of the module than the stable walk: %r" %
                     (tool, first_difference(public, ours)))
    return [oid for oid, _ in stable]


def first_difference(a, b):
    return next(((x, y) for x, y in zip(a + [None] * len(b), b + [None] * len(a)) if x != y), None)


def getnext_cases(names):
    """(what, identifier) pairs: the module's root and identifiers below,
    between and past its scalars, columns and the rows the walk found."""
    cases = [("the root", ROOT), ("before the first object", ROOT + (0,)), ("past the module's objects", ROOT + (3,)),
             ("past every arc of the module", ROOT + (GREATEST,)), ("a table", ROOT + (2, 60, 5, 18)),
             ("past the last table", ROOT + (2, 60, 5, 18, 2))]
    for scalar in SCALARS:
        cases += [("a scalar", scalar), ("before a scalar", scalar[:-1]), ("below a scalar", scalar + (5,)),
                  ("after a scalar", scalar[:-1] + (1,))]
    for column in COLUMNS:
        cases += [("a column", column), ("after a column", column[:-1] + (column[-1] + 1,)),
                  ("the greatest row index", column + (GREATEST,)),
                  ("below the greatest row index", column + (GREATEST, 1))]
    present = set(names)
    for oid in names:
        if not below(oid, ROOT) or oid[:-1] not in ROWS:
            continue
        column, index = oid[:-1], oid[-1]
        cases += [("a row", oid), ("below a row", oid + (3,)), ("three arcs below a row", oid + (0, 9, 9))]
        if index < GREATEST and column + (index + 1,) not in present:
            cases += [("after a row", column + (index + 1,)),
                      ("below a row that does not exist", column + (index + 1, 7))]
    return cases


def check_getnext(checks, manager, names, batch=40):
    """GETNEXT of every case through the community "stable", a batch of
    identifiers a request: each answer is the walk's first name after it."""
    cases = getnext_cases(names)
    kinds = {}
    for at in range(0, len(cases), batch):
        part = cases[at:at + batch]
        status, out = manager.run("snmpgetnext", *[text(oid) for _, oid in part], community="stable")
        got = variables(out.split("\n"))
        if not checks.check(status == 0 and len(got) == len(part), "snmpgetnext of %d identifiers: %s" %
                            (len(part), out.strip()[-500:])):
            continue
        for (what, oid), (answer, _, _) in zip(part, got):
            at_next = bisect.bisect_right(names, oid)
            want = names[at_next] if at_next < len(names) else None
            checks.check(answer == want, "GETNEXT of %s (%s) answers %s, not %s" %
                         (text(oid), what, text(answer), want and text(want)))
            kinds[what] = kinds.get(what, 0) + 1
    print("GETNEXT of %d identifiers: %s" % (len(cases), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
