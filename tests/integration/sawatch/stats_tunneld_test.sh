#!/usr/bin/env bash
# sawatch's statistics and ALG proxy views against a running tunneld: gwA of
# the gateway topology (a product tree with its module host and daemon in
# its namespace), charon in gwB's place as IKEv2 initiator with a preshared
# key, and sawatch under `ip netns exec` with gwA's product root:
#   - after the child SA and 20 pings between the host networks, "-s all"
#     shows charon's IKE SA as responded in the IKEv2 summary and table, as
#     many bundles as swanctl lists child SAs (in the IPsec summary and in
#     the IKEv2 table's bundles created, also of "-s ike2"), at least 20 packets
#     encapsulated and decapsulated, the cluster table and "HA mode: single";
#   - two proxies registered over 23/6 by stand-in clients (as root) are
#     listed Started by "-algproxy -view details"; once one closes its
#     session it is listed Stopped, and the count still says 2.
#   stats_tunneld_test.sh BIN SAWATCH ALG_CLIENT
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
sawatch=$2
alg_client=$3
topo_id=saws$$
work=$(mktemp -d /tmp/sawatch-stats-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"
topo_require swanctl ping
for program in "$sawatch" "$alg_client" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    [ -z "${PROXY_A_PID:-}" ] || kill "$PROXY_A_PID" 2>/dev/null || true
    [ -z "${PROXY_B_PID:-}" ] || kill "$PROXY_B_PID" 2>/dev/null || true
    [ -z "${charon_up:-}" ] || topo_charon stop || true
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
charon() { topo_charon "$@"; }
# sawatch in gwA's namespace with gwA's product root; its output in $work/$1.
monitor() {
    local out=$1
    shift
    TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$sawatch" "$@" >"$work/$out" 2>&1 ||
        fail "sawatch $* ended with $?: $(cat "$work/$out")"
}
# The value of the first row of the table whose label begins with $2, after
# the title row $3 (any title when empty), in the output file $1; blanks of
# grouped numbers removed.
row_value() {
    awk -v label="$2" -v title="$3" '
        title != "" && index($0, title " ") == 1 {seen = 1; next}
        (title == "" || seen) && index($0, label) == 1 {sub(/^[^|]*\|/, ""); gsub(/ /, ""); print; exit}' "$1"
}
installed_children() { charon state | awk '$1 == "CHILD" && $3 == "INSTALLED"' | wc -l; }

step "gwA of the gateway topology"
topo_up
topo_pki
topo_gwA_charon_psk || fail "the start failed"

step "charon in gwB's place initiates; 20 pings between the host networks"
charon swanctl --initiate --child c >"$work/initiate.out" 2>&1 ||
    fail "charon's initiate failed: $(tail -n 5 "$work/initiate.out")"
[ "$(installed_children)" -ge 1 ] || fail "charon installed no child SA: $(charon sas)"
ip netns exec "$ns_hostA" ping -c 20 -i 0.2 -W 2 $addr_hostB >"$work/ping.out" 2>&1 ||
    fail "the pings did not all pass: $(tail -n 3 "$work/ping.out")"
grep -q "20 received" "$work/ping.out" || fail "not 20 replies: $(tail -n 3 "$work/ping.out")"

step "sawatch -s all"
monitor stats.out -s all
cat "$work/stats.out"
grep -q $'^IKEv2:\tinit: 0, resp: 1$' "$work/stats.out" || fail "the IKEv2 summary does not say resp: 1"
created=$(row_value "$work/stats.out" "IKE SAs created" IKEv2)
[ "$created" = "0(0)/1(0)" ] || fail "IKEv2 SAs created: '$created'"
children=$(installed_children)
grep -q $'^IPsec:\tbundles: '"$children"', ' "$work/stats.out" ||
    fail "the IPsec summary does not say bundles: $children (swanctl's child SAs)"
# The IKE engine's own count of the bundles its IKEv2 exchanges created,
# also in the view of the IKEv2 statistics alone (the README's command).
bundles=$(row_value "$work/stats.out" "IPsec SA bundles created" IKEv2)
[ "$bundles" = "$children" ] || fail "IKEv2 IPsec SA bundles created: '$bundles', not $children"
monitor ike2.out -s ike2
bundles=$(row_value "$work/ike2.out" "IPsec SA bundles created" IKEv2)
[ "$bundles" = "$children" ] || fail "sawatch -s ike2: IPsec SA bundles created '$bundles', not $children"
encapsulated=$(row_value "$work/stats.out" "Encapsulated packets" IPsec)
decapsulated=$(row_value "$work/stats.out" "Decapsulated packets" IPsec)
[ "${encapsulated:-0}" -ge 20 ] && [ "${decapsulated:-0}" -ge 20 ] ||
    fail "encapsulated '$encapsulated', decapsulated '$decapsulated' packets after 20 pings"
grep -q "^HA  *|$" "$work/stats.out" || fail "no cluster table"
grep -q "^FiltDB Cache  *|$" "$work/stats.out" || fail "no filter hash cache table"
grep -q "^HA mode: single$" "$work/stats.out" || fail "the mode line is not single"
grep -q "^tunneld started at: 2" "$work/stats.out" || fail "no start time"

step "two ALG proxies register over 23/6"
# Each proxy holds its session until a line arrives on its input (a FIFO
# held open here; the later proxy inherits the earlier one's writer, so a
# line, not the end of input, lets a proxy go).
start_proxy() {
    local name=$1 version=$2 fd
    mkfifo "$work/$name.in"
    TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$alg_client" "$name" "$version" <"$work/$name.in" \
        >"$work/$name.out" 2>&1 &
    proxy_pid=$!
    exec {fd}>"$work/$name.in"
    proxy_fd=$fd
    for _ in $(seq 600); do
        grep -q "^registered" "$work/$name.out" && break
        kill -0 "$proxy_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ "$(cat "$work/$name.out")" = "registered 0" ] || fail "proxy $name: $(cat "$work/$name.out")"
}
start_proxy proxy-a 1.0
PROXY_A_PID=$proxy_pid a_in=$proxy_fd
start_proxy proxy-b 2.0
PROXY_B_PID=$proxy_pid b_in=$proxy_fd
monitor alg.out -algproxy -view details
cat "$work/alg.out"
grep -q "^proxy-a  *|Started$" "$work/alg.out" && grep -q "^proxy-b  *|Started$" "$work/alg.out" ||
    fail "both proxies are not listed as started"
grep -q "^ALG proxy count 2$" "$work/alg.out" || fail "the count is not 2"

step "the first proxy closes its session"
echo quit >&"$a_in"
for _ in $(seq 300); do kill -0 "$PROXY_A_PID" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$PROXY_A_PID" 2>/dev/null || fail "the first proxy did not end"
PROXY_A_PID=
# The daemon marks it stopped once it has seen the session end.
stopped=
for _ in $(seq 100); do
    monitor alg.out -algproxy -view DETAILS
    if grep -q "^proxy-a  *|Stopped$" "$work/alg.out"; then stopped=1; break; fi
    sleep 0.1
done
cat "$work/alg.out"
[ -n "$stopped" ] || fail "the closed proxy is not listed as stopped"
grep -q "^proxy-b  *|Started$" "$work/alg.out" || fail "the other proxy is no longer started"
grep -q "^ALG proxy count 2$" "$work/alg.out" || fail "the count is not 2 after the close"
monitor list.out -algproxy
grep -q $'^proxy-a:\tStopped$' "$work/list.out" && grep -q $'^  Version:\t2.0$' "$work/list.out" ||
    fail "the list view: $(cat "$work/list.out")"

echo quit >&"$b_in"
wait "$PROXY_B_PID" || fail "the second proxy ended with $?"
PROXY_B_PID=
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
