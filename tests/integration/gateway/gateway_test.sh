#!/usr/bin/env bash
# Two of our gateways protect the traffic between two host networks: each
# gateway a product tree made by scripts/run's preparation, with the policy
# file as its system policy, in a network namespace of its own.
#   gateway_test.sh BIN STDPLUG_USER STDPLUG_DIR
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
stdplug_user=$(realpath "$2")
stdplug_dir=$(realpath "$3")

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, NFQUEUE)"
for program in ip openssl softhsm2-util pkcs11-tool tshark ping; do
    command -v "$program" >/dev/null || skip "needs $program"
done
[ -x /usr/bin/python3 ] || skip "needs /usr/bin/python3"
[ -f /usr/lib/softhsm/libsofthsm2.so ] || skip "needs SoftHSM2 (Debian package softhsm2)"

work=$(mktemp -d /tmp/gateway-test-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
capture_pid=""
finish() {
    local status=$?
    [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for gw in gwA gwB; do
            echo "---- $gw: start log, event log (tail), module host (tail)"
            cat "$work/$gw/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
            tail -n 60 "$work/$gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
            tail -n 20 "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null || true
        done
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== $*"; }

# The policy of one side: the host networks' traffic through an ESP tunnel
# (AES-GCM-128) to the other gateway, negotiated over IKEv2 with the
# preshared key; IKE between the gateways passes.
policy() {
    local name=$1 local_net=$2 peer_net=$3 local_wan=$4 peer_wan=$5
    cat <<POLICY
header h ( title = "$name" )
filter f_tunnel ( local = netobj ( ip = $local_net ) peer = netobj ( ip = $peer_net ) rules = (r_tunnel) )
rule_ipsec r_tunnel (
    keyman = k_peer
    tunnel = tunnel ( remote = netip ( ip = $peer_wan ) local = netip ( ip = $local_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128-H128 integrity = NONE ) ))
)
rule_isakmp k_peer (
    remote = netpeer ( ip = $peer_wan )
    local = netpeer ( ip = $local_wan )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = gw-psk )
POLICY
}
policy gwA 10.81.1.0/24 10.81.2.0/24 $addr_gwA_wan $addr_gwB_wan >"$work/gwA.lsp"
policy gwB 10.81.2.0/24 10.81.1.0/24 $addr_gwB_wan $addr_gwA_wan >"$work/gwB.lsp"
# IKEv2 only.
printf '    /IKE=\n        IKE1_STATUS=IKE_STATUS_DISABLED\n        IKE2_STATUS=IKE_STATUS_ENABLED\n    end=\n' \
    >"$work/ike.settings"

step "topology and certificates"
topo_up
topo_pki
step "gateways start"
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_gateway gwB "$work/gwB.lsp" "$work/ike.settings" || fail "gwB did not start"
for gw in gwA gwB; do
    topo_wait_log $gw "Security policy activated successfully" 30 || fail "$gw did not activate its policy"
    ! grep -F "Undefined alg names" "$work/$gw/var/tolvane/log/bin_log.txt" || fail "$gw lacks algorithms"
done
echo "both gateways run with their policies"
