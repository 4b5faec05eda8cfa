#!/usr/bin/env bash
# Remote-access clients of gwA: charon in gwB's namespace, three identities
# asking for a virtual address (vips = 0.0.0.0; IKEv1 pulls it), gwA handing
# them out of its policy's pool 10.81.5.1..10.81.5.2. The first two get .1
# and .2 (charon lists them, gwA's module 22 shows both leases allocated,
# status 1); a rekey of the first's IKE SA keeps its lease; the third finds
# the pool exhausted (message 551) and gets no address; the first's
# terminate releases its lease (status 2, not fetched), and its reconnect
# gets the same address back.
#   ikecfg_charon_test.sh [--ikev1] BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
version=2
[ "${1:-}" != --ikev1 ] || { version=1; shift; }
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/ikecfg
gateway=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

topo_id=${topo_id:-ikecfg$$}
# shellcheck source=../gateway/topology.sh
. "$gateway/topology.sh"
topo_require swanctl
work=$(mktemp -d /tmp/ikecfg-charon-XXXXXX)
charon=$work/charon
finish() {
    local status=$?
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$here/ikecfg_charon.py" stop "$charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CFG)\]" "$charon/charon.log" | grep -v "=>" | tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
log=$work/gwA/var/tolvane/log/bin_log.txt
swanctl() { /usr/bin/python3 "$here/ikecfg_charon.py" swanctl "$charon" "$@"; }
vip() { /usr/bin/python3 "$here/ikecfg_charon.py" vip "$charon" "$1"; }
# Waits for charon's IKE SA NAME to be established with the address ("-": none).
wait_vip() { /usr/bin/python3 "$here/ikecfg_charon.py" wait-vip "$charon" "$1" "$2" || fail "charon's $1"; }
# gwA's leases, one a line ("IDREF IP FETCHED STATUS PEER ID|RULE"); the
# test fails when module 22 does not answer.
leases() {
    local listed
    listed=$(/usr/bin/python3 "$here/leases.py" "$bin/tunnelq" "$ns_gwA" "$work/gwA" 2>&1) ||
        fail "gwA's module 22 did not answer: $listed"
    echo "$listed"
}
lease_of() {
    local listed
    listed=$(leases) || exit 1
    echo "$listed" | grep -F "\"client$1@kormine.test\"|" || true
}
# Waits for the lease of identity N to read "IP FETCHED STATUS".
wait_lease() {
    /usr/bin/python3 "$here/leases.py" "$bin/tunnelq" "$ns_gwA" "$work/gwA" --wait "client$1@kormine.test" "$2" ||
        fail "client$1's lease"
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
topo_ike_settings $version >"$work/ike.settings"

step "gwA (IKEv$version) with the pool 10.81.5.1..10.81.5.2"
topo_up
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"
listed=$(leases) || exit 1
[ -z "$listed" ] || fail "leases before any client: $listed"
/usr/bin/python3 "$here/ikecfg_charon.py" start "$charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan "$topo_psk" $version ||
    fail "charon did not start"
charon_up=1

step "two identities get .1 and .2"
for n in 1 2; do
    swanctl --initiate --ike c$n --timeout 30 >"$work/initiate.c$n" || fail "c$n: $(cat "$work/initiate.c$n")"
    wait_vip c$n 10.81.5.$n
    wait_lease $n "10.81.5.$n 1 1"
done
rule=$(lease_of 1 | cut -d'|' -f2)
[ "$rule" = "k_clients: 10.81.5.1..10.81.5.2" ] || fail "the lease's rule text is '$rule'"
[ "$(lease_of 1 | awk '{print $5}')" = "$addr_gwB_wan" ] || fail "the lease's peer address: $(lease_of 1)"
idref1=$(lease_of 1 | awk '{print $1}')

step "a rekey of c1's IKE SA keeps its lease"
/usr/bin/python3 "$here/ikecfg_charon.py" wait-rekey "$charon" c1 || fail "c1's rekey"
wait_vip c1 10.81.5.1
wait_lease 1 "10.81.5.1 1 1"
[ "$(lease_of 1 | awk '{print $1}')" = "$idref1" ] || fail "the lease changed its key: $(lease_of 1)"

step "the pool is exhausted for the third"
swanctl --initiate --ike c3 --timeout 30 >"$work/initiate.c3" 2>&1 || true
topo_wait_log gwA "Can't allocate IKE-CFG IP address from pool(all addresses are busy): 10.81.5.1..10.81.5.2, rule: k_clients" 30 ||
    fail "no message 551"
c3=$(vip c3)
[ -z "$c3" ] || fail "c3 got an address: $c3"
wait_lease 3 "0.0.0.0 0 0"

step "c1's terminate releases its lease; its reconnect gets the same address"
swanctl --terminate --ike c1 --timeout 30 >/dev/null || fail "terminate refused"
wait_lease 1 "10.81.5.1 0 2"
wait_lease 2 "10.81.5.2 1 1"
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1 again: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
wait_lease 1 "10.81.5.1 1 1"
echo passed
