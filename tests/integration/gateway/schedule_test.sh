#!/usr/bin/env bash
# A policy's schedules as the daemon re-reads it: gwA of the gateway
# topology activates a policy with a filter whose start date lies past what
# the calendar holds (the year 3000000000) and one whose start time is the
# first minute boundary at least 20 seconds ahead. The far start date must not
# arm the change timer at a time already passed (which activated the policy
# again every second): the daemon activates the policy on schedule once, at
# the boundary, where its parse finds the second filter in force.
#   schedule_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/schedule-test-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
topo_require

log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: start log, event log (tail)"
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
        tail -n 40 "$log" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
count() { grep -cF -- "$1" "$log" 2>/dev/null || true; }

step "gwA of the gateway topology"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_gateway gwA "$work/gwA.lsp" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"

step "a start date past the calendar, and a start time at the next minute boundary"
# The daemon's local time is this shell's (the same zone).
boundary=$((($(date +%s) + 20 + 59) / 60 * 60))
start=$(date -d "@$boundary" +%H:%M)
{
    topo_policy gwA a_psk AES-GCM-K128-H128 NONE
    cat <<POLICY
filter f_later ( peer = netobj ( ip = 10.81.3.0/24 ) interfaces = wan rules = (DROP)
    schedule = schedule ( start_date = 3000000000.01.01 ) )
filter f_soon ( peer = netobj ( ip = 10.81.4.0/24 ) interfaces = wan rules = (DROP)
    schedule = schedule ( start_time = $start ) )
POLICY
} >"$work/gwA/etc/tolvane/policy.lsp"
before=$(count "Security policy activated successfully")
(export TREE_NETNS=$ns_gwA; tree_activate_policy "$work/gwA" "$bin" "schedule test") ||
    fail "gwA refused the activation"
activated() { [ "$(count "Security policy activated successfully")" -gt "$before" ]; }
for _ in $(seq 300); do activated && break; sleep 0.1; done
activated || fail "gwA did not activate the scheduled policy"
[ "$(date +%s)" -lt "$boundary" ] || fail "the activation ended after $start: the case cannot tell"
grep -qF "not active now: f_later, f_soon" "$log" || fail "the parse did not find both filters inactive"

step "waiting for the boundary $start: the parse that finds f_soon in force"
# Its notice names f_later alone; until then no activation on schedule.
in_force() { grep -qE "not active now: f_later$" "$log"; }
for _ in $(seq 900); do in_force && break; sleep 0.1; done
in_force || fail "no parse found f_soon in force within 90 seconds"
[ "$(date +%s)" -ge "$boundary" ] || fail "the policy was read again before $start"
scheduled=$(count "Request to activate security policy on schedule")
[ "$scheduled" -eq 1 ] || fail "$scheduled activations on schedule, one expected (at $start)"
echo "one activation on schedule, at $start"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted|runtime error" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
