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
bin=$(cd "$1" && pwd)

topo_id=${topo_id:-ikecfg$$}
# shellcheck source=ikecfg_common.sh
. "$top/tests/integration/ikecfg/ikecfg_common.sh"

ikecfg_policy 10.81.5.1 10.81.5.2 >"$work/gwA.lsp"
topo_ike_settings $version >"$work/ike.settings"

step "gwA (IKEv$version) with the pool 10.81.5.1..10.81.5.2"
topo_up
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"
listed=$(leases) || exit 1
[ -z "$listed" ] || fail "leases before any client: $listed"
ikecfg_start_charon $version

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
charon_cmd_ wait-rekey c1 || fail "c1's rekey"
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
