#!/usr/bin/env bash
# The monitor's request framework against tunneld's own monitor listeners:
# gwA of the gateway topology (a product tree with its module host and
# daemon in its namespace), charon in gwB's place, and the probe under
# `ip netns exec` with gwA's product root, one "Monitor" session throughout:
#   - its first filter list (4/1) names every filter the listener shows (as
#     many as a fresh session's first list), the next one, with no change,
#     nothing;
#   - after another policy is activated, it names the filters created and
#     deleted, and the framework then holds what a fresh session lists;
#   - modules 2 and 3 list charon's IKE SA and bundle as created once
#     charon initiates, nothing while nothing changes, and as deleted once
#     charon terminates.
#   listeners_test.sh BIN PROBE
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
probe=$2
topo_id=sawv$$
work=$(mktemp -d /tmp/sawatch-listeners-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"
topo_require swanctl
for program in "$probe" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    [ -z "${PROBE_PID:-}" ] || kill "$PROBE_PID" 2>/dev/null || true
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$here/charon_gw.py" stop "$work/charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: event log (tail), tunneld's output"
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CHD)\]" "$work/charon/charon.log" | tail -n 30 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

# The number of ids a fresh session's first list of MODULE/COMMAND names.
fresh_count() {
    local answer
    answer=$(topo_tunnelq gwA call "$1" "$2") || fail "$1/$2 on a fresh session: $answer"
    /usr/bin/python3 -c 'import struct, sys; t = sys.stdin.read().split(); print(struct.unpack("<I", bytes.fromhex(t[2])[:4])[0] if len(t) > 2 else 0)' <<<"$answer"
}

# One cycle of an area on the probe's session: created, deleted, shown.
cycle() {
    echo "cycle $1" >&"${PROBE[1]}"
    read -r -t 120 answer <&"${PROBE[0]}" || fail "the probe did not answer cycle $1"
    echo "  cycle $1: $answer"
    [[ $answer =~ ^created\ ([0-9]+)\ deleted\ ([0-9]+)\ shown\ ([0-9]+)$ ]] || fail "cycle $1: $answer"
    created=${BASH_REMATCH[1]} deleted=${BASH_REMATCH[2]} shown=${BASH_REMATCH[3]}
}

# Cycles of area $1 until their created and deleted ids add up to at least
# $2 and $3 (30 s at most); sums in sum_created, sum_deleted.
cycles_until() {
    sum_created=0 sum_deleted=0
    for _ in $(seq 60); do
        cycle "$1"
        sum_created=$((sum_created + created)) sum_deleted=$((sum_deleted + deleted))
        [ $sum_created -ge "$2" ] && [ $sum_deleted -ge "$3" ] && return 0
        sleep 0.5
    done
    return 1
}

step "gwA of the gateway topology"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_ike_settings 2 >"$work/ike.settings"
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"

coproc PROBE { TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$probe" 2>&1; }

step "filters: the first list names every filter, the next one nothing"
expected=$(fresh_count 4 1)
[ "$expected" -gt 0 ] || fail "a fresh session lists no filter"
cycle 4
[ "$created" = "$expected" ] && [ "$deleted" = 0 ] && [ "$shown" = "$expected" ] ||
    fail "first 4/1: created $created deleted $deleted shown $shown, a fresh session lists $expected"
cycle 4
[ "$created" = 0 ] && [ "$deleted" = 0 ] && [ "$shown" = "$expected" ] ||
    fail "second 4/1 with no change: created $created deleted $deleted shown $shown"

step "filters: another policy activated"
before=$expected
{
    sed 's/title = "gwA"/title = "gwA second"/' "$work/gwA.lsp"
    echo 'filter f_more ( peer = netobj ( ip = 10.81.9.0/24 ) interfaces = lan rules = (PASS) )'
} >"$work/gwA/etc/tolvane/policy.lsp"
(export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA
 tree_activate_policy "$work/gwA" "$bin" "second policy") || fail "the second policy was refused"
# Its record names the title (the unused RSA section is only warned of).
topo_wait_log gwA "Title: gwA second" 60 || fail "the second policy was not activated"
expected=$(fresh_count 4 1)
[ "$expected" -gt "$before" ] || fail "the second policy shows $expected filters, the first $before"
cycles_until 4 1 1 || fail "after the activation: created $sum_created deleted $sum_deleted"
[ "$shown" = "$expected" ] || fail "the framework holds $shown filters, a fresh session lists $expected"
cycle 4
[ "$created" = 0 ] && [ "$deleted" = 0 ] || fail "4/1 after the activation's list: created $created deleted $deleted"

step "SAs: none before charon"
cycle 2
[ "$created" = 0 ] && [ "$shown" = 0 ] || fail "first 2/9 before charon: created $created shown $shown"
cycle 3
[ "$created" = 0 ] && [ "$shown" = 0 ] || fail "first 3/12 before charon: created $created shown $shown"

step "SAs: charon in gwB's place initiates"
/usr/bin/python3 "$here/charon_gw.py" start-psk "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
    10.81.1.0/24 "$topo_psk" aes128gcm16 || fail "charon did not start"
charon_up=1
/usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon" --initiate --child c >"$work/initiate.out" 2>&1 ||
    fail "charon's initiate failed: $(tail -n 5 "$work/initiate.out")"
cycles_until 2 1 0 || fail "2/9 never named charon's IKE SA"
[ "$sum_created" = 1 ] && [ "$shown" = 1 ] || fail "2/9: created $sum_created shown $shown"
cycles_until 3 1 0 || fail "3/12 never named charon's bundle"
[ "$shown" -ge 1 ] || fail "3/12: shown $shown"
bundles=$shown
for area in 2 3; do
    cycle $area
    [ "$created" = 0 ] && [ "$deleted" = 0 ] || fail "$area with no change: created $created deleted $deleted"
done

step "SAs: charon terminates"
/usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon" --terminate --ike t >"$work/terminate.out" 2>&1 ||
    fail "charon's terminate failed: $(tail -n 5 "$work/terminate.out")"
cycles_until 2 0 1 || fail "2/9 never named charon's IKE SA as deleted"
[ "$shown" = 0 ] || fail "2/9 after the terminate: shown $shown"
cycles_until 3 0 "$bundles" || fail "3/12 never named the bundles as deleted: $sum_deleted of $bundles"
[ "$shown" = 0 ] || fail "3/12 after the terminate: shown $shown"

echo quit >&"${PROBE[1]}"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
