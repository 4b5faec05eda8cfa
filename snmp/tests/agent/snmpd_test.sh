#!/usr/bin/env bash
# The module in the real snmpd, beside a tunneld that scripts/run starts in a
# network namespace of this run (the bridge's abstract socket is the
# namespace's own, so snmpd runs there too):
#   snmpd_test.sh BIN MODULE    BIN: the build's bin directory; MODULE: libmibhook.so
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
build=$(dirname "$bin")
module=$2
# shellcheck source=snmpd_agent.sh
. "$here/snmpd_agent.sh"

skip() { echo "skipped: needs $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "root (a network namespace)"
for program in ip snmpd snmpget snmpgetnext snmpwalk snmpbulkwalk snmpset; do
    command -v "$program" >/dev/null || skip "$program (Debian packages snmpd and snmp)"
done
/usr/bin/python3 -c "import pysnmp.hlapi" 2>/dev/null || skip "pysnmp (Debian package python3-pysnmp4)"

work=$(mktemp -d /tmp/snmpagent-test-XXXXXX)
chmod 0755 "$work"
tree=$work/tree
ns=snmpagent$$
finish() {
    local status=$?
    snmpd_stop
    ip netns exec "$ns" "$top/scripts/run" stop --root "$tree" >/dev/null 2>&1 || true
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    if [ $status -ne 0 ]; then
        tail -n 30 "$work/snmpd.log" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
    exit $status
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
inns() { ip netns exec "$ns" env TOLVANE_ROOT="$tree" "$@"; }

ip netns add "$ns"
ip -n "$ns" link set lo up

echo "== tunneld from scripts/run"
inns "$top/scripts/run" --no-build --build-dir "$build" --root "$tree" >"$work/run.out" 2>&1 ||
    { cat "$work/run.out"; fail "scripts/run did not start tunneld"; }

snmpd_start "$ns" "$tree" "$module" "$work"
echo "== snmpd on 127.0.0.1:$snmpd_port with $module"

ip netns exec "$ns" env TOLVANE_ROOT="$tree" TUNNELQ="$bin/tunnelq" RUN="$top/scripts/run" BUILD="$build" \
    SNMPD_PID="$snmpd_pid" MIBS= MIBDIRS=/nonexistent \
    /usr/bin/python3 -B "$here/snmpd_check.py" "$snmpd_port" "$tree" || fail "the checks of snmpd_check.py"
echo passed
