#!/usr/bin/env bash
# The policy controller, sawatch's policy views and the local parameter
# client against a running tunneld: gwA of the gateway topology with a
# policy file, the programs under `ip netns exec` with gwA's product root.
#   - cmdActivateSystem of the file answers 1 and the policy activates again;
#   - "-p" shows the policy's title and file, "-pp" "from DB: false";
#   - every group the daemon serves is read to its last byte with the values
#     of localsettings.ini, INTERFACE is not served, the relay's address is
#     the console's default;
#   - a changed IKE value saved and written with 13/2 is in the file;
#   - after a restart on the stored copy (event 488) "-pp" shows "from DB:
#     true" and "-p" " from Config DB".
#   policy_tunneld_test.sh BIN PROBE SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
probe=$2
sawatch=$3
topo_id=ckp$$
work=$(mktemp -d /tmp/consolekit-policy-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require
for program in "$probe" "$sawatch" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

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
in_gw() { TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$@"; }
activations() { grep -cF "Security policy activated successfully" "$log" 2>/dev/null || true; }
# Waits up to 60 seconds for the count of activations to reach $1.
wait_activations() {
    for _ in $(seq 600); do
        [ "$(activations)" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

step "gwA of the gateway topology"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_gateway gwA "$work/gwA.lsp" || fail "gwA did not start"
wait_activations 1 || fail "gwA did not activate its policy"
policy=$work/gwA/etc/tolvane/policy.lsp

step "cmdActivateSystem of the file"
answer=$(in_gw "$probe" activate)
echo "$answer"
[ "$answer" = "ok 1 " ] || fail "activation: $answer"
wait_activations 2 || fail "the policy did not activate again"

step "sawatch -p and -pp"
summary=$(in_gw "$sawatch" -p)
echo "$summary"
grep -qxF "  Source: File: $policy" <<<"$summary" || fail "-p does not name the file"
grep -qxF "  Title: gwA" <<<"$summary" || fail "-p does not show the title"
details=$(in_gw "$sawatch" -pp)
echo "$details"
grep -qxF $'\ttype: System File' <<<"$details" || fail "-pp: not a file policy"
grep -qxF $'\tfrom DB: false' <<<"$details" || fail "-pp: from DB is not false"
grep -qxF $'\tfile path: '"$policy" <<<"$details" || fail "-pp: no file path"

step "every group read whole"
values=$(in_gw "$probe" groups) || fail "groups: $values"
echo "$values"
for group in LOG ADMIN JK HA POLICY UPDATE IKE; do
    grep -qxF "$group ok" <<<"$values" || fail "$group not read whole"
done
grep -qxF "INTERFACE load 0" <<<"$values" || fail "INTERFACE was served"
grep -qxF "LOG_LEVEL=2 VERBOSE_MODE_ON=1 WALL_ON=0" <<<"$values" || fail "LOG values differ from the file"
grep -qxF "SYSTEM_LSP_SOURCE=1 SYSTEM_LSP_FROM_FILE=$policy" <<<"$values" || fail "POLICY values differ from the file"
grep -qxF "HTTP_URI default" <<<"$values" || fail "the relay's address differs from the console's default"

step "a changed IKE value saved and written"
answer=$(in_gw "$probe" natka 33)
echo "$answer"
[ "$answer" = "saved 1 1" ] || fail "save: $answer"
grep -qE '^\s*NATKA_INTERVAL=33\s*$' "$work/gwA/var/tolvane/localsettings.ini" ||
    fail "NATKA_INTERVAL=33 is not in localsettings.ini"

step "tunneld restarted: the stored copy is active"
pids=$work/gwA/var/run/scripts-run.pids
pid=$(awk '$1 == "tunneld" {print $2}' "$pids" | tail -n 1)
[ -n "$pid" ] || fail "no tunneld pid"
kill -INT "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "tunneld did not end on SIGINT"
grep -v "^tunneld " "$pids" >"$work/pids" || true
cp "$work/pids" "$pids"
rm -f "$work/gwA/var/run/tolvane/tunneld_is_running"
(export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA; tree_start_daemon "$work/gwA") ||
    fail "gwA's tunneld did not start again"
topo_wait_log gwA "Security policy activated from config DB" 60 || fail "no event 488 after the restart"
details=$(in_gw "$sawatch" -pp)
echo "$details"
grep -qxF $'\tfrom DB: true' <<<"$details" || fail "-pp after the restart: from DB is not true"
summary=$(in_gw "$sawatch" -p)
echo "$summary"
grep -qF " from Config DB" <<<"$summary" || fail "-p after the restart does not say from Config DB"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
