#!/usr/bin/env bash
# The leases of a cluster of two of our gateways (cluster_pair.sh: gwA
# active, gwB passive, one address) with charon's remote-access client c1
# asking the cluster for a virtual address (IKEv2, vips = 0.0.0.0):
#   - c1's address from gwA shows on gwB (module 22) fetched, status 6; its
#     terminate on gwA shows there as not fetched, status 6;
#   - gwB restarted gets the lease back through its get-all request;
#   - a lease dropped on gwA (a policy change keeping SAs whose pool no
#     longer holds c1's address removes its SA, and the release drops the
#     lease) is gone on gwB;
#   - gwA's default driver policy clears its leases, and gwB follows its
#     clear message;
#   - after a takeover (gwA stopped, its address on gwB, gwB active) c1
#     reconnecting gets the same address from gwB.
#   ikecfg_cluster_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
version=2

topo_id=${topo_id:-ikecfgcl$$}
# shellcheck source=ikecfg_common.sh
. "$top/tests/integration/ikecfg/ikecfg_common.sh"
clp_prefix=ikecfgha
# shellcheck source=../clusterreplication/cluster_pair.sh
. "$top/tests/integration/clusterreplication/cluster_pair.sh"
ikecfg_peer=$addr_peer
ikecfg_charon_ns=$ns_peer

lease_on() {
    /usr/bin/python3 "$ikecfg_here/leases.py" "$bin/tunnelq" "$(topo_ns_ "$1")" "$work/$1" |
        grep -F "\"client$2@kormine.test\"|" || true
}
# The default driver policy on GW (bridge module 5, command 6).
default_policy() {
    local payload
    payload=$(/usr/bin/python3 -c 'import struct, sys; r = sys.argv[1].encode(); print((struct.pack("<I", len(r)) + r).hex())' \
        "default driver policy")
    topo_tunnelq "$1" call 5 6 "$payload" >"$work/ddp.out" || fail "$1 refused the default driver policy: $(cat "$work/ddp.out")"
}

step "two gateways as one cluster, the pool 10.81.5.1..10.81.5.2"
clp_up
topo_pki
ikecfg_policy 10.81.5.1 10.81.5.2 >"$work/gwA.lsp"
cp "$work/gwA.lsp" "$work/gwB.lsp"
for gw in gwA gwB; do
    clp_settings $gw "cluster test key $$" multicast $version
    # A policy change keeps the SAs that still fit it.
    sed -i 's/^        RRI=1$/&\n        SAVE_SA_ON_RELOAD_LSP=1/' "$work/$gw.ha"
done
clp_start_pair
ikecfg_start_charon $version

step "c1's address from gwA shows on gwB"
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
wait_lease_on gwA 1 "10.81.5.1 1 1"
wait_lease_on gwB 1 "10.81.5.1 1 6"
[ "$(lease_on gwB 1 | cut -d'|' -f2)" = "k_clients: 10.81.5.1..10.81.5.2" ] || fail "gwB's lease: $(lease_on gwB 1)"

step "c1's terminate: released on gwA, not fetched on gwB"
swanctl --terminate --ike c1 --timeout 30 >/dev/null || fail "terminate refused"
wait_lease_on gwA 1 "10.81.5.1 0 2"
wait_lease_on gwB 1 "10.81.5.1 0 6"

step "gwB restarted gets the lease back"
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1 again: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
wait_lease_on gwB 1 "10.81.5.1 1 6"
clp_restart_daemon gwB
clp_wait 30 clp_mode_is gwB 1 || fail "gwB is not passive after its restart"
wait_lease_on gwB 1 "10.81.5.1 1 6"

step "a lease dropped on gwA is gone on gwB"
ikecfg_activate gwA 10.81.5.3 10.81.5.10
wait_gone c1
wait_lease_on gwA 1 -
wait_lease_on gwB 1 -
ikecfg_activate gwA 10.81.5.1 10.81.5.2

step "gwA's default driver policy clears its leases; gwB follows"
# A released lease: clearing gwA's SAs sends nothing more before the clear
# (the cluster library applies each datagram on a worker of its own, so a
# release sent just before the clear could be applied after it).
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1 again: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
swanctl --terminate --ike c1 --timeout 30 >/dev/null || fail "terminate refused"
wait_lease_on gwB 1 "10.81.5.1 0 6"
default_policy gwA
wait_lease_on gwA 1 -
wait_lease_on gwB 1 -
topo_wait_log gwB "[IKECFG_SERVER] ClearCommand" 30 || fail "gwB logged no clear message"
ikecfg_activate gwA 10.81.5.1 10.81.5.2

step "takeover: c1 reconnecting gets the same address from gwB"
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1 again: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
wait_lease_on gwB 1 "10.81.5.1 1 6"
clp_move_address
clp_cluster gwB set-mode 2
clp_mode_is gwB 2 || fail "gwB is not active"
swanctl --terminate --ike c1 --timeout 30 >/dev/null 2>&1 || swanctl --terminate --ike c1 --force --timeout 30 >/dev/null 2>&1 || true
wait_gone c1
swanctl --initiate --ike c1 --timeout 30 >"$work/initiate.c1" || fail "c1 after the takeover: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
[ "$(lease_on gwB 1 | awk '{print $2, $3}')" = "10.81.5.1 1" ] || fail "gwB's lease: $(lease_on gwB 1)"

step "stop"
clp_down
reports=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
    "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
[ -z "$reports" ] || fail "reports in $(echo "$reports" | tr '\n' ' ')"
echo passed
