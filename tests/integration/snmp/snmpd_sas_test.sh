#!/usr/bin/env bash
# The module in the real snmpd beside a tunneld that holds an IKE SA and an
# IPsec SA: gwA of the gateway topology, charon in gwB's place (IKEv2,
# preshared key, ESP AES-GCM-128), snmpd in gwA's namespace under gwA's
# product root. snmpd_sas_check.py walks the tables against charon's SAs:
#   snmpd_sas_test.sh BIN MODULE    BIN: the build's bin directory; MODULE: libmibhook.so
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
gateway=$top/tests/integration/gateway
agent=$top/snmp/tests/agent
bin=$(cd "$1" && pwd)
module=$2
topo_id=snmpsa$$
work=$(mktemp -d /tmp/snmpd-sas-XXXXXX)
chmod 0755 "$work"
# shellcheck source=../gateway/topology.sh
. "$gateway/topology.sh"
# shellcheck source=../../../snmp/tests/agent/snmpd_agent.sh
. "$agent/snmpd_agent.sh"
topo_require swanctl snmpd snmpget snmpgetnext snmpwalk snmpbulkwalk
for program in "$bin/gateway_token_trust" "$bin/tunnelq"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

finish() {
    local status=$?
    snmpd_stop
    [ -z "${charon_up:-}" ] || topo_charon stop || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        tail -n 30 "$work/snmpd/snmpd.log" 2>/dev/null || true
        [ -f "$work/gwA/var/tolvane/log/bin_log.txt" ] && { echo "---- gwA: event log (tail)"; tail -n 30 "$work/gwA/var/tolvane/log/bin_log.txt" || true; }
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# Up to 30 s for a condition, checked every 0.1 s.
eventually() {
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    return 1
}
charon() { topo_charon "$@"; }
# charon's one installed child: "IN OUT" SPIs (upper case).
child_spis() { charon state | awk '$1 == "CHILD" && $3 == "INSTALLED" { print $4, $5 }'; }
installed() { [ -n "$(child_spis)" ] && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 1 ]; }

step "topology, gwA with the preshared key, charon in gwB's place"
topo_up
topo_pki
topo_gwA_charon_psk || fail "the start failed"
charon swanctl --initiate --child c >"$work/initiate.out" 2>&1 || fail "charon's initiate failed: $(tail -n 5 "$work/initiate.out")"
eventually installed || fail "no child SA on both sides: $(charon sas)"
read -r charon_in charon_out <<<"$(child_spis)"

step "snmpd in gwA's namespace with $module"
snmpd_start "$ns_gwA" "$work/gwA" "$module" "$work/snmpd"
ip netns exec "$ns_gwA" env TOLVANE_ROOT="$work/gwA" MIBS= MIBDIRS=/nonexistent \
    /usr/bin/python3 -B "$here/snmpd_sas_check.py" "$snmpd_port" "$addr_gwB_wan" "$charon_in" "$charon_out" ||
    fail "the checks of snmpd_sas_check.py"
[ "$(child_spis)" = "$charon_in $charon_out" ] || fail "charon's child changed during the checks: $(charon sas)"
echo "PASSED"
