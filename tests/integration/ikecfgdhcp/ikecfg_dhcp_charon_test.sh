#!/usr/bin/env bash
# Remote-access clients of gwA whose addresses come from dnsmasq: the policy's
# pool says "dhcp" "TRUE", dnsmasq serves 10.1.2.50..150 from hostA
# (10.1.2.2, a second subnet on gwA's lan link; gwA 10.1.2.1, its broadcasts
# routed onto the link, its DHCP traffic passed by the policy on lan).
# The parse logs 442 with dnsmasq's address and the subnet; charon (vips =
# 0.0.0.0) gets an address that dnsmasq's lease file gives to the MAC made
# from the lease's key, and module 22 shows status 5; a terminate shows
# status 4 and dnsmasq drops the lease; a reconnect gets the same address
# by REQUEST alone. Without dnsmasq a new parse reports 441.
#   ikecfg_dhcp_charon_test.sh [--ikev1] BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
version=2
[ "${1:-}" != --ikev1 ] || { version=1; shift; }
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/ikecfgdhcp
ikecfg=$top/tests/integration/ikecfg
gateway=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

topo_id=${topo_id:-dhcp78$$}
# shellcheck source=../gateway/topology.sh
. "$gateway/topology.sh"
topo_require swanctl dnsmasq
work=$(mktemp -d /tmp/ikecfg-dhcp-charon-XXXXXX)
charon=$work/charon
dhcp=$work/dnsmasq
finish() {
    local status=$?
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$ikecfg/ikecfg_charon.py" stop "$charon" || true
    stop_dnsmasq
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 80
        [ ! -f "$dhcp/log" ] || tail -n 40 "$dhcp/log"
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CFG)\]" "$charon/charon.log" | grep -v "=>" | tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
log=$work/gwA/var/tolvane/log/bin_log.txt
swanctl() { /usr/bin/python3 "$ikecfg/ikecfg_charon.py" swanctl "$charon" "$@"; }
vip() { /usr/bin/python3 "$ikecfg/ikecfg_charon.py" vip "$charon" "$1"; }
wait_vip() { /usr/bin/python3 "$ikecfg/ikecfg_charon.py" wait-vip "$charon" "$1" "$2" || fail "charon's $1"; }
leases() { /usr/bin/python3 "$ikecfg/leases.py" "$bin/tunnelq" "$ns_gwA" "$work/gwA"; }
lease_of() { leases | grep -F "\"client$1@kormine.test\"|" || true; }
wait_lease() {
    /usr/bin/python3 "$ikecfg/leases.py" "$bin/tunnelq" "$ns_gwA" "$work/gwA" --wait "client$1@kormine.test" "$2" ||
        fail "client$1's lease"
}
dnsmasq_lease() { /usr/bin/python3 "$here/dnsmasq_leases.py" wait "$dhcp/leases" "$1" "$2" || fail "dnsmasq's lease of $1"; }

start_dnsmasq() {
    mkdir -p "$dhcp"
    ip netns exec "$ns_hostA" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --bind-interfaces \
        --interface=eth0 --dhcp-range=10.1.2.50,10.1.2.150,255.255.255.0,2m \
        --dhcp-option=option:dns-server,10.1.2.2 --dhcp-leasefile="$dhcp/leases" --no-ping --log-dhcp \
        --log-facility="$dhcp/log" --pid-file= >"$dhcp/out" 2>&1 &
    dnsmasq_pid=$!
    /usr/bin/python3 "$here/dnsmasq_leases.py" wait-ready "$ns_hostA" "$dhcp" || fail "dnsmasq: $(cat "$dhcp/out")"
}
stop_dnsmasq() {
    [ -n "${dnsmasq_pid:-}" ] || return 0
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
    dnsmasq_pid=
}

cat >"$work/gwA.lsp" <<POLICY
header h ( title = "gwA remote access by DHCP" )
filter f_lan ( peer = netobj ( ip = 10.81.1.0/24 ) interfaces = lan rules = (PASS) )
filter f_dhcp ( peer = netobj ( ip = 10.1.2.2 ) interfaces = lan rules = (PASS) )
filter f_dhcp_broadcast ( peer = netobj ( ip = 255.255.255.255 ) interfaces = lan rules = (PASS) )
filter f_clients ( local = netobj ( ip = 10.81.1.0/24 ) peer = netobj ( ip = 10.1.2.0/24 ) interfaces = wan rules = (r_clients) )
rule_ipsec r_clients (
    keyman = k_clients
    tunnel = tunnel ( local = netip ( ip = $addr_gwA_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128-H128 integrity = NONE ) ))
    cfg_pool = ip_pool ( dhcp = TRUE )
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
topo_ike_settings $version >"$work/ike.settings"

step "dnsmasq on gwA's lan link, then gwA (IKEv$version) probing it"
topo_up
ip -n "$ns_hostA" addr add 10.1.2.2/24 dev eth0
ip -n "$ns_gwA" addr add 10.1.2.1/24 dev lan
ip -n "$ns_gwA" route add 255.255.255.255/32 dev lan src 10.1.2.1
start_dnsmasq
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 60 || fail "gwA did not activate its policy"
grep -qF "Rule: r_clients, init 'cfg_pool' from DHCP server: 10.1.2.2, ip pool: 10.1.2.0..10.1.2.255" "$log" ||
    fail "no message 442 with the server and the subnet"
/usr/bin/python3 "$here/dnsmasq_leases.py" wait "$dhcp/leases" "dd:cc:bb:aa:44:33" - || fail "the probe's lease stays"
/usr/bin/python3 "$ikecfg/ikecfg_charon.py" start "$charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan "$topo_psk" $version ||
    fail "charon did not start"
charon_up=1

step "c1 gets its address from dnsmasq"
swanctl --initiate --ike c1 --timeout 60 >"$work/initiate.c1" || fail "c1: $(cat "$work/initiate.c1")"
# With IKEv1 the initiation ends with Main Mode: the address comes in the
# transaction after it, which waits for dnsmasq's answer.
wait_vip c1 "10.1.2.*"
address=$(vip c1)
case "$address" in 10.1.2.*) ;; *) fail "c1's address: '$address'" ;; esac
wait_lease 1 "$address 1 5"
idref=$(lease_of 1 | awk '{print $1}')
mac=$(/usr/bin/python3 "$here/dnsmasq_leases.py" mac "$idref")
dnsmasq_lease "$mac" "$address"

step "c1's terminate gives the address back to dnsmasq"
swanctl --terminate --ike c1 --timeout 30 >/dev/null || fail "terminate refused"
wait_lease 1 "$address 0 4"
dnsmasq_lease "$mac" -

step "c1's reconnect gets the same address by REQUEST alone"
hw=$(/usr/bin/python3 -c "import sys; v=int(sys.argv[1],16); print(''.join(f'{(v>>(8*i))&0xFF:02X}' for i in range(8)))" "$idref")
topo_wait_log gwA "hwaddr = $hw, prefaddr = $address, servaddr = 10.1.2.2 , discover " 30 || fail "c1's first lease not logged"
discovers=$(grep -c "Initiated DHCP DISCOVER (#[0-9]*): hwaddr = $hw" "$log" || true)
swanctl --initiate --ike c1 --timeout 60 >"$work/initiate.c1" || fail "c1 again: $(cat "$work/initiate.c1")"
wait_vip c1 "$address"
wait_lease 1 "$address 1 5"
dnsmasq_lease "$mac" "$address"
# Message 644 without the discover marker: the exchange was a REQUEST alone.
topo_wait_log gwA "Done params request by DHCP (#" 30 || fail "no lease obtained"
topo_wait_log gwA "hwaddr = $hw, prefaddr = $address, servaddr = 10.1.2.2  " 30 || fail "no REQUEST alone for $address"
[ "$(grep -c "Initiated DHCP DISCOVER (#[0-9]*): hwaddr = $hw" "$log" || true)" = "$discovers" ] ||
    fail "the reconnect discovered again"

step "without dnsmasq a new parse of the policy reports 441"
stop_dnsmasq
# The activation waits on the probe's unanswered DISCOVER: asked for in the background.
(TREE_NETNS=$ns_gwA tree_activate_policy "$work/gwA" "$bin" "dhcp gone" >"$work/activate.out" 2>&1 || true) &
topo_wait_log gwA "Failed to init 'cfg_pool' from DHCP server. Rule: r_clients" 90 || fail "no message 441"
echo passed
