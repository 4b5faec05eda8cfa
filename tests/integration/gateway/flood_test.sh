#!/usr/bin/env bash
# A hostile peer on the wan floods a running gateway with mutated IKE
# datagrams (flood_test.py: mutated and truncated IKE_SA_INIT, wrong exchange
# types with responder SPI 0, oversized messages, lying lengths and counts,
# thousands of payloads and transforms, IKEv1 first messages, fragments with
# bad numbers and totals; ports 500 and 4500 with and without the non-ESP
# marker). gwA of the gateway topology is the target, a product tree with
# the packet module host and tunneld, IKEv1 and IKEv2 on; gwB's namespace,
# with no gateway in it, is the attacker, from its wan address (gwA's IKE
# peer) and six more (10.81.0.9-14, which gwA's policy passes). Every few
# seconds a well-formed IKE_SA_INIT from gwB's address must be answered with
# the SA, or with a COOKIE whose retry is then answered; tunneld and pktcore
# run throughout; afterwards the half-open count returns to 0, tunneld ends
# on SIGINT within 30 s and neither program reported a sanitizer finding.
#   flood_test.sh [--seconds N] [--rate N] [--own-limits] [--without KIND,...] BIN
# The test's tree lets half-open SAs leave after 10 s and sends COOKIEs from
# 64 of them on; --own-limits keeps the daemon's defaults (the benchmark).
# --without leaves kinds of flood_test.py's KINDS out (to tell faults apart).
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
seconds=60 rate=400 own_limits=0 without=
while [ $# -gt 1 ]; do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        --rate) rate=$2; shift ;;
        --own-limits) own_limits=1 ;;
        --without) without=$2; shift ;;
        *) break ;;
    esac
    shift
done
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, NFQUEUE)"
for program in ip openssl softhsm2-util pkcs11-tool; do
    command -v "$program" >/dev/null || skip "needs $program"
done
[ -x /usr/bin/python3 ] || skip "needs /usr/bin/python3"
/usr/bin/python3 -c "import scapy.all" 2>/dev/null || skip "needs python3-scapy"
[ -f /usr/lib/softhsm/libsofthsm2.so ] || skip "needs SoftHSM2 (Debian package softhsm2)"

work=$(mktemp -d /tmp/gateway-flood-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
failures=()
finish() {
    local status=$?
    echo "== [${SECONDS}s] stop"
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: start log, event log (tail), tunneld's output, module host (tail)"
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
        tail -n 40 "$work/gwA/var/tolvane/log/bin_log.txt" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
        tail -n 20 "$work/gwA/var/tolvane/log/pktcore.log" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
failed() { echo "FAILED: $*"; failures+=("$*"); }
step() { echo "== [${SECONDS}s] $*"; }

attackers="10.81.0.9 10.81.0.10 10.81.0.11 10.81.0.12 10.81.0.13 10.81.0.14"
# gwA's policy of the topology, and IKE from the other attacker addresses
# passing to its daemon.
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
echo "filter f_wan_ike ( peer = netobj ( ip = 10.81.0.8/29 ) interfaces = wan rules = (PASS) )" >>"$work/gwA.lsp"
limits=(EXCHANGE_TIMEOUT=10 SHORT_EXCHANGE_TIMEOUT=3 MAX_HALFOPEN=64)
[ $own_limits -eq 0 ] || limits=()
{
    printf '    /IKE=\n        IKE1_STATUS=IKE_STATUS_ENABLED\n        IKE2_STATUS=IKE_STATUS_ENABLED\n'
    for setting in "${limits[@]}"; do printf '        %s\n' "$setting"; done
    printf '    end=\n'
} >"$work/ike.settings"

step "topology: gwA the target, gwB's namespace the attacker"
topo_up
for a in $attackers; do ip -n "$ns_gwB" addr add "$a/24" dev wan; done
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 60 || fail "gwA did not activate its policy"
pids=$(awk '{printf "%s%s=%s", (NR > 1 ? "," : ""), $1, $2}' "$work/gwA/var/run/scripts-run.pids")
tunneld_pid=$(awk '$1 == "tunneld" {print $2}' "$work/gwA/var/run/scripts-run.pids")
pktcore_pid=$(awk '$1 == "pktcore" {print $2}' "$work/gwA/var/run/scripts-run.pids")
echo "gwA runs: $pids"

step "the flood: $seconds s at most $rate datagrams a second"
# Half-open SAs of the default limits leave after 60 s (the exchange
# timeout); the settle deadline is generous over either.
settle=60
[ $own_limits -eq 0 ] || settle=240
ip netns exec "$ns_gwB" /usr/bin/python3 "$here/flood_test.py" --target "$addr_gwA_wan" \
    --probe-source "$addr_gwB_wan" --sources "$addr_gwB_wan,${attackers// /,}" --seconds "$seconds" --rate "$rate" \
    --pids "$pids" --gateway "$ns_gwA:$work/gwA:$bin/tunnelq" --settle $settle --without "$without" | tee "$work/flood.out" ||
    failed "the flood's checks (above)"
grep -q "^PROBE " "$work/flood.out" || failed "no probe was answered"

step "SIGINT ends tunneld"
kill -0 "$pktcore_pid" 2>/dev/null || failed "pktcore ended"
if kill -INT "$tunneld_pid" 2>/dev/null; then
    stopped=0
    for _ in $(seq 300); do
        kill -0 "$tunneld_pid" 2>/dev/null || { stopped=1; break; }
        sleep 0.1
    done
    [ $stopped -eq 1 ] || failed "tunneld did not end within 30 s of SIGINT"
    [ $stopped -eq 0 ] || echo "tunneld ended"
else
    failed "tunneld was gone before SIGINT"
fi
topo_down
found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
    "$work"/gwA/var/tolvane/log/tunneld.out "$work"/gwA/var/tolvane/log/pktcore.log 2>/dev/null || true)
# shellcheck disable=SC2086 # file names
[ -z "$found" ] || failed "reports in $(echo "$found" | tr '\n' ' '): $(grep -h -m 3 -E "Sanitizer|runtime error|#[0-4] " $found | cut -c1-200 | tr '\n' '|')"
[ ${#failures[@]} -eq 0 ] || exit 1
echo passed
