#!/usr/bin/env bash
# sawatch's lease and route views against a running tunneld: gwA of the
# gateway topology (route injection on, a pool of two addresses), charon in
# gwB's namespace asking for a virtual address (vips = 0.0.0.0), iproute2 in
# gwA's namespace as the oracle of the routes:
#   - "-rri -show sys -view list": every route is one of `ip -d -j route show
#     table all` with the same destination, mask, gateway, device, table and
#     protocol, scope and type names;
#   - once charon's child SA is up, "-rri" lists the injected routes of table
#     111 as `ip route show table 111` does; after charon's terminate it
#     reads "VPN routes count 0";
#   - "-ike-cfg" shows the address that charon lists as its virtual IP with
#     charon's address as peer, "-ike-cfg -ip" that lease, and after the
#     terminate the lease reads "Released".
#   leases_routes_test.sh BIN SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/sawatch
gateway=$top/tests/integration/gateway
ikecfg=$top/tests/integration/ikecfg
bin=$(cd "$1" && pwd)
sawatch=$2
topo_id=sawlease$$
# shellcheck source=../gateway/topology.sh
. "$gateway/topology.sh"
topo_require swanctl
for program in "$sawatch" "$bin/gateway_token_trust" "$bin/tunnelq"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done
work=$(mktemp -d /tmp/sawatch-leases-XXXXXX)
charon=$work/charon
finish() {
    local status=$?
    [ -z "${charon_up:-}" ] || /usr/bin/python3 -B "$ikecfg/ikecfg_charon.py" stop "$charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CFG|CHD)\]" "$charon/charon.log" | grep -v "=>" | tail -n 30 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
in_gwA() { ip netns exec "$ns_gwA" "$@"; }
monitor() { TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$sawatch" "$@"; }
swanctl() { /usr/bin/python3 -B "$ikecfg/ikecfg_charon.py" swanctl "$charon" "$@"; }
# Runs the monitor with the words until its output holds the text (60 s);
# the last output in $out.
wait_monitor() {
    local text=$1
    shift
    for _ in $(seq 300); do
        out=$(monitor "$@") || fail "sawatch $* ended with $?: $out"
        case $out in *"$text"*) return 0 ;; esac
        sleep 0.2
    done
    fail "sawatch $* never showed '$text':"$'\n'"$out"
}

cat >"$work/gwA.lsp" <<POLICY
header h ( title = "gwA remote access" )
filter f_lan ( peer = netobj ( ip = 10.81.1.0/24 ) interfaces = lan rules = (PASS) )
filter f_clients ( local = netobj ( ip = 10.81.1.0/24 ) peer = netobj ( ip = 10.81.5.0/24 ) interfaces = wan rules = (r_clients) )
rule_ipsec r_clients (
    keyman = k_clients
    tunnel = tunnel ( local = netip ( ip = $addr_gwA_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128-H128 integrity = NONE ) ))
    cfg_pool = ip_pool ( ip = 10.81.5.1 .. 10.81.5.2 mask = 255.255.255.0 dns = 10.81.1.53 )
)
rule_isakmp k_clients (
    remote = netpeer ( ip = $addr_gwB_wan )
    local = netpeer ( ip = $addr_gwA_wan )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = gw-psk )
POLICY
# Route injection on (RRI=1), into table 111.
topo_ike_settings 2 RRI_TABLE_ID=111 >"$work/ike.settings"

step "gwA with route injection and the pool 10.81.5.1..10.81.5.2"
topo_up
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"

step "-rri -show sys: the routes iproute2 lists"
monitor -rri -show sys -view list >"$work/sys.txt" || fail "sawatch -rri -show sys ended with $?"
in_gwA ip -d -j route show table all >"$work/ip_all.json"
/usr/bin/python3 -B "$here/routes_oracle.py" "$work/sys.txt" "$work/ip_all.json" ||
    fail "the system routes differ from iproute2's:"$'\n'"$(cat "$work/sys.txt")"$'\n'"$(in_gwA ip -d route show table all)"
grep -q "^SYS routes count [1-9]" "$work/sys.txt" || fail "no system route: $(tail -n 1 "$work/sys.txt")"
grep -q "^Details:	protocol: KERNEL, scope: LINK, type: UNICAST$" "$work/sys.txt" ||
    fail "no connected route of the interfaces: $(cat "$work/sys.txt")"
[ "$(monitor -ike-cfg)" = "" ] || fail "leases before any client: $(monitor -ike-cfg)"
[ "$(monitor -rri -view count)" = "VPN routes count 0" ] || fail "VPN routes before any client: $(monitor -rri)"

step "charon asks for a virtual address"
/usr/bin/python3 -B "$here/lease_charon.py" start "$charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan "$topo_psk" 2 ||
    fail "charon did not start"
charon_up=1
swanctl --initiate --child c1 --timeout 30 >"$work/initiate.c1" || fail "c1: $(cat "$work/initiate.c1")"
/usr/bin/python3 -B "$ikecfg/ikecfg_charon.py" wait-vip "$charon" c1 10.81.5.1 || fail "charon's c1"
vip=$(/usr/bin/python3 -B "$ikecfg/ikecfg_charon.py" vip "$charon" c1)
[ -n "$vip" ] || fail "charon lists no virtual address"

step "-ike-cfg: charon's address $vip with charon as peer"
wait_monitor "$vip	" -ike-cfg
line=$(grep "^$vip	" <<<"$out") || fail "no line of $vip: $out"
case $line in *"	$addr_gwB_wan	Allocated	"*) ;; *) fail "the lease's line: $line" ;; esac
# The identity as the daemon names it, then the lease reference in brackets.
[[ $line =~ \"client1@kormine\.test\"\ \[[0-9A-F]{16}\] ]] || fail "the lease's identity: $line"
grep -q "^IKE-CFG addrs count 1$" <<<"$out" || fail "count line: $out"
one=$(monitor -ike-cfg -ip "$vip")
grep -q "^Address:	$vip$" <<<"$one" && grep -q "^Peer IP:	$addr_gwB_wan$" <<<"$one" &&
    grep -q "^State/Status:	Allocated$" <<<"$one" || fail "-ike-cfg -ip $vip: $one"

step "-rri: the injected routes of table 111"
wait_monitor "Table:	111" -rri -view list
echo "$out" >"$work/vpn.txt"
in_gwA ip -d -j route show table 111 >"$work/ip_111.json"
count=$(/usr/bin/python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/ip_111.json")
[ "$count" -gt 0 ] || fail "iproute2 lists no route in table 111"
/usr/bin/python3 -B "$here/routes_oracle.py" "$work/vpn.txt" "$work/ip_111.json" "$count" 111 ||
    fail "the VPN routes differ from iproute2's:"$'\n'"$out"$'\n'"$(in_gwA ip -d route show table 111)"
grep -q "^VPN routes count $count$" "$work/vpn.txt" || fail "count line: $(tail -n 2 "$work/vpn.txt")"

step "charon terminates: the lease is released, the routes are gone"
swanctl --terminate --ike c1 --timeout 30 >/dev/null || fail "terminate refused"
wait_monitor "Released" -ike-cfg -ip "$vip"
wait_monitor "VPN routes count 0" -rri -view count
[ "$out" = "VPN routes count 0" ] || fail "-rri after the terminate: $out"
[ -z "$(in_gwA ip route show table 111)" ] || fail "table 111 keeps: $(in_gwA ip route show table 111)"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
