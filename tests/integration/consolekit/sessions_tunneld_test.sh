#!/usr/bin/env bash
# The session pool of a console program against a running tunneld: gwA of
# the gateway topology (a product tree with its module host and daemon in
# its namespace, as scripts/run starts it), the probe program under
# `ip netns exec` with gwA's product root, since the bridge's abstract
# socket belongs to the namespace. One probe process throughout:
#   - module 13 command 1 "LOG" on "Common" is granted to root, and the
#     daemon logs event 612 naming the session "[Common]";
#   - module 2 command 9 answers on "Monitor";
#   - with tunneld stopped the command fails and GetSession gives null;
#     once tunneld runs again GetSession gives a session that answers.
#   sessions_tunneld_test.sh BIN PROBE
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
probe=$2
# Namespaces of our own, beside other runs of the gateway tests.
topo_id=cks$$
work=$(mktemp -d /tmp/consolekit-sessions-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require
for program in "$probe" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    [ -z "${PROBE_PID:-}" ] || kill "$PROBE_PID" 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: start log, event log (tail), tunneld's output"
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

step "gwA of the gateway topology"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_gateway gwA "$work/gwA.lsp" || fail "gwA did not start"

coproc PROBE { TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$probe" 2>&1; }
# One request line to the probe, its one answer line in $answer.
ask() {
    echo "$1" >&"${PROBE[1]}"
    read -r -t 60 answer <&"${PROBE[0]}" || fail "the probe did not answer \"$1\""
    echo "$1: $answer"
}

step "13/1 \"LOG\" on \"Common\", 2/9 on \"Monitor\""
ask log
[[ $answer == "ok "* ]] && [ "$answer" != "ok 0" ] || fail "13/1 LOG: $answer"
topo_wait_log gwA "Permission granted. Command 13/1, session: " 30 || fail "no event 612 for 13/1"
grep -F "Permission granted. Command 13/1, session: " "$log" | grep -qF "[Common]" ||
    fail "event 612 does not name [Common]: $(grep -F "Permission granted. Command 13/1" "$log" | tail -n 1)"
ask monitor
[[ $answer == "ok "* ]] || fail "2/9 on Monitor: $answer"

step "tunneld stopped: the session breaks, GetSession gives null"
pid=$(awk '$1 == "tunneld" {print $2}' "$work/gwA/var/run/scripts-run.pids" | tail -n 1)
[ -n "$pid" ] || fail "no tunneld pid"
kill -INT "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "tunneld did not end on SIGINT"
grep -v "^tunneld " "$work/gwA/var/run/scripts-run.pids" >"$work/pids" || true
cp "$work/pids" "$work/gwA/var/run/scripts-run.pids"
ask log
[[ $answer == "failed "* ]] || fail "13/1 with tunneld stopped: $answer"
ask get
[ "$answer" = null ] || fail "GetSession with tunneld stopped: $answer"
ask get
[ "$answer" = null ] || fail "GetSession tried again with tunneld stopped: $answer"

step "tunneld started again: GetSession gives a session that answers"
rm -f "$work/gwA/var/run/tolvane/tunneld_is_running"
(export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA; tree_start_daemon "$work/gwA") ||
    fail "gwA's tunneld did not start again"
ask get
[ "$answer" = session ] || fail "GetSession with tunneld running again: $answer"
ask log
[[ $answer == "ok "* ]] || fail "13/1 after the restart: $answer"
ask monitor
[[ $answer == "ok "* ]] || fail "2/9 after the restart: $answer"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
