#!/usr/bin/env bash
# sawatch -f against a running tunneld: gwA of the gateway topology (a
# product tree with its module host and daemon in its namespace) with a
# policy of named PASS and DROP filters, sawatch under `ip netns exec` with
# gwA's product root:
#   - "-f" lists the policy's filters with their names and actions;
#   - "-id N -view details" shows a filter's selector as the policy gives it;
#   - pings from hostA to gwA's LAN address raise the PASS filter's "In stats"
#     packets, and "-delay 2" during pings shows "In packets per second"
#     above 0;
#   - "-cmd delete" deletes no static filter (" 0") and the list stays.
#   filters_tunneld_test.sh BIN SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
sawatch=$2
topo_id=sawf$$
work=$(mktemp -d /tmp/sawatch-filters-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"
topo_require ping
for program in "$sawatch" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    [ -z "${PING_PID:-}" ] || kill "$PING_PID" 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: event log (tail), tunneld's output"
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# sawatch in gwA's namespace with gwA's product root; its output in $work/$1.
monitor() {
    local out=$1
    shift
    TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$sawatch" "$@" </dev/null >"$work/$out" 2>&1 ||
        fail "sawatch $* ended with $?: $(cat "$work/$out")"
}
# The dotted id of the table row whose name is $2, in the output file $1.
row_id() { awk -F'|' -v name="$2" '{n = $2; sub(/ +$/, "", n); i = $1; sub(/ +$/, "", i)} n == name {print i; exit}' "$1"; }
# The "In stats" packet count of a list view in $1 (blanks of grouped numbers removed).
in_packets() { awk -F'\t' '$1 == "In stats:" {v = $2; sub(/^Pcap: /, "", v); sub(/ \(.*/, "", v); gsub(/ /, "", v); print v; exit}' "$1"; }

step "gwA of the gateway topology with named PASS and DROP filters"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
cat >>"$work/gwA.lsp" <<'POLICY'
filter f_web_drop ( local = netobj ( ip = 10.1.0.0/16 protocol = 6 port = 80 ) interfaces = wan rules = (DROP) )
POLICY
topo_ike_settings 2 >"$work/ike.settings"
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"

step "sawatch -f"
monitor list.out -f
cat "$work/list.out"
grep -Eq '^[0-9.]+ *\|f_lan +\|PASS +\|' "$work/list.out" || fail "f_lan is not listed as PASS"
grep -Eq '^[0-9.]+ *\|f_web_drop +\|DROP +\|' "$work/list.out" || fail "f_web_drop is not listed as DROP"
grep -Eq '^[0-9.]+ *\|f_tunnel[ (]' "$work/list.out" || fail "f_tunnel is not listed"
grep -Eq '^Filters count [0-9]+$' "$work/list.out" || fail "no count line"
lan=$(row_id "$work/list.out" f_lan)
drop=$(row_id "$work/list.out" f_web_drop)
[ -n "$lan" ] && [ -n "$drop" ] || fail "no ids for the filters"

step "sawatch -f -id $drop -view details, -id $lan"
monitor drop.out -f -id "$drop" -view details
cat "$work/drop.out"
grep -q "^Local selector *|IP: 10.1.0.0/255.255.0.0$" "$work/drop.out" || fail "the DROP filter's selector in details"
# The list view prints the selector text as it is: two lines.
monitor drop_list.out -f -id "$drop"
grep -A1 $'^Local selector:\t' "$work/drop_list.out" >"$work/drop_sel.out"
printf 'Local selector:\tIP: 10.1.0.0/255.255.0.0\nProtocol: 6 Port: 80\n' | diff - "$work/drop_sel.out" ||
    fail "the DROP filter's selector text"
monitor lan0.out -f -id "$lan"
before=$(in_packets "$work/lan0.out")
[ -n "$before" ] || fail "no In stats row: $(cat "$work/lan0.out")"

step "pings from hostA to gwA's LAN address pass f_lan"
ip netns exec "$ns_hostA" ping -c 5 -i 0.2 -W 2 $addr_gwA_lan >"$work/ping.out" 2>&1 ||
    fail "the pings did not pass: $(tail -n 3 "$work/ping.out")"
monitor lan1.out -f -id "$lan"
after=$(in_packets "$work/lan1.out")
[ "${after:-0}" -gt "$before" ] || fail "f_lan's In stats packets did not rise: $before -> $after"

step "sawatch -f -id $lan -delay 2 during pings"
ip netns exec "$ns_hostA" ping -c 40 -i 0.1 -W 2 $addr_gwA_lan >"$work/ping2.out" 2>&1 &
PING_PID=$!
monitor rate.out -f -id "$lan" -delay 2
kill "$PING_PID" 2>/dev/null || true
wait "$PING_PID" 2>/dev/null || true
PING_PID=
cat "$work/rate.out"
head -n 1 "$work/rate.out" | grep -qx '\.\.' || fail "no two dots before the details"
rate=$(awk -F'\t' '$1 == "In packets per second:" {print $2; exit}' "$work/rate.out")
[ -n "$rate" ] || fail "no In packets per second row"
awk -v r="$rate" 'BEGIN {exit !(r > 0)}' || fail "In packets per second is not above 0: $rate"

step "sawatch -f -cmd delete deletes no static filter"
monitor delete.out -f -cmd delete
cat "$work/delete.out"
grep -q "^Deleting\.\.\. 0$" "$work/delete.out" || fail "the delete line is not ' 0'"
monitor list2.out -f
diff <(grep -v "^Deleting" "$work/delete.out") "$work/list2.out" || fail "the list changed after -cmd delete"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
