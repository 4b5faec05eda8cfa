#!/usr/bin/env bash
# A policy change that keeps SAs (SAVE_SA_ON_RELOAD_LSP) on gwA serving
# charon's c1 with the address 10.81.5.1 of the pool 10.81.5.1..10.81.5.2:
# a new policy whose pool 10.81.5.1..10.81.5.10 still holds the address
# keeps c1's IKE and child SAs (charon lists the same SPIs; gwA's module 22
# shows the lease checked and kept, status 8); one whose pool
# 10.81.5.3..10.81.5.10 no longer holds it removes them (the IKE check's
# trace, not in the pool, status 9; charon sees the delete, and the lease is
# dropped after it).
#   ikecfg_policy_change_test.sh [--ikev1] BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
version=2
[ "${1:-}" != --ikev1 ] || { version=1; shift; }
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)

topo_id=${topo_id:-ikecfgpc$$}
# shellcheck source=ikecfg_common.sh
. "$top/tests/integration/ikecfg/ikecfg_common.sh"

ikecfg_policy 10.81.5.1 10.81.5.2 >"$work/gwA.lsp"
topo_ike_settings $version SAVE_SA_ON_RELOAD_LSP=1 >"$work/ike.settings"

step "gwA (IKEv$version) keeping SAs across policy changes; c1 gets 10.81.5.1"
topo_up
topo_pki
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"
ikecfg_start_charon $version children
swanctl --initiate --child c1 --timeout 30 >"$work/initiate.c1" || fail "c1: $(cat "$work/initiate.c1")"
wait_vip c1 10.81.5.1
wait_lease 1 "10.81.5.1 1 1"
charon_cmd_ wait-child c1 || fail "c1's child SA"
before=$(spis c1)

step "a pool that still holds the address keeps the SAs"
ikecfg_activate gwA 10.81.5.1 10.81.5.10
wait_lease 1 "10.81.5.1 1 8"
grep -qF "ike_cfg_server_ike_rebind_client_addr idref: " "$log" || fail "no IKE rebind check was traced"
after=$(spis c1)
[ "$after" = "$before" ] || fail "c1's SAs changed: before $before, after $after"
[ "$(lease_of 1 | cut -d'|' -f2)" = "k_clients: 10.81.5.1..10.81.5.10" ] || fail "the lease's rule: $(lease_of 1)"

step "a pool that no longer holds it removes them"
ikecfg_activate gwA 10.81.5.3 10.81.5.10
topo_wait_log gwA "rule: k_clients, preffered ip: 10.81.5.1, is fetched, not in cfg_pool: 10.81.5.3..10.81.5.10" 30 ||
    fail "the IKE check did not refuse the address"
wait_gone c1
# Released with its SA, the lease finds its rule of the former policy gone
# and is dropped.
topo_wait_log gwA "reason: IKE SA removed, found, prefAddr: 10.81.5.1, was fetched, no pool" 30 ||
    fail "c1's lease was not released"
[ -z "$(lease_of 1)" ] || fail "c1's lease stays: $(lease_of 1)"
echo passed
