#!/usr/bin/env bash
# Our gateway as the responder of the setup-rate benchmark: a product tree
# with the packet module host and tunneld in namespace NS (the gateway
# topology's gwB, tests/integration/gateway/topology.sh), whose policy takes
# IKE version VERSION from each initiator address 10.83.0.1K (K = 1..COUNT,
# COUNT 3 unless given, at most 9) with
# the preshared key "bench psk" (identities by address) or with AUTH rsa
# gwB's RSA-2048 certificate (peers with any certificate of the topology's
# CA, such as gwA's), and tunnels
# 10.99.0.0/16 to the initiator's 10.(89+K).0.0/16 with ESP AES-CBC-128 and
# HMAC-SHA2-256-128; the IKE SA's group is GROUP (MODP_2048 unless given).
# LOG "details" keeps the gateway topology's event log (each stage, verbose
# mode); "events" (the default) is the product's own log level and no
# verbose mode, as an installed gateway logs.
# NS needs the interfaces "wan" (10.83.0.1) and "lan".
#   gateway_responder.sh start WORK NS BIN VERSION [psk|rsa [GROUP [events|details [COUNT]]]]
#                        prints "PIDS tunneld=PID pktcore=PID" once the policy is active
#   gateway_responder.sh stop WORK
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
what=$1 work=$2
export topo_psk="bench psk" topo_id=bench
bin=${4:-/nonexistent}
# shellcheck source=../../tests/integration/gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"

bench_policy() {
    local k auth=$1 group=$2 count=$3
    cat <<POLICY
header h ( title = "setup bench" )
filter f_lan ( peer = netobj ( ip = 10.99.0.0/16 ) interfaces = lan rules = (PASS) )
POLICY
    for k in $(seq "$count"); do
        cat <<POLICY
filter f_t$k ( local = netobj ( ip = 10.99.0.0/16 ) peer = netobj ( ip = 10.$((89 + k)).0.0/16 ) interfaces = wan rules = (r_t$k) )
rule_ipsec r_t$k (
    keyman = k_$k
    tunnel = tunnel ( remote = netip ( ip = 10.83.0.$((10 + k)) ) local = netip ( ip = 10.83.0.1 ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA2_256-HMAC-H128 ) ))
)
rule_isakmp k_$k (
    remote = netpeer ( ip = 10.83.0.$((10 + k)) )
    local = netpeer ( ip = 10.83.0.1 )
    keyman = proto_ike ( auth_mm = $auth transforms = t_ike )
    autopass = TRUE
)
POLICY
    done
    cat <<POLICY
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = $group )
auth_ike_key a_psk ( secret = gw-psk )
auth_ike_sign_rsa a_rsa ( send_cert = ALWAYS )
POLICY
}

case "$what" in
start)
    ns_gwB=$3
    version=$5
    auth=a_${6:-psk}
    group=${7:-MODP_2048}
    count=${9:-3}
    [ "${8:-events}" = details ] || topo_log="VERBOSE_MODE_ON=0 LOG_LEVEL=_LL_EVENTS"
    mkdir -p "$work"
    # The token takes gwB's key and certificate even with the preshared key.
    # Without an own identity in the policy tunneld names itself by the
    # interfaces' first address, lan's: gwB's certificate carries that one.
    addr_gwB_wan=10.99.0.1
    topo_pki
    bench_policy "$auth" "$group" "$count" >"$work/gwB.lsp"
    topo_ike_settings "$version" >"$work/ike.settings"
    topo_gateway gwB "$work/gwB.lsp" "$work/ike.settings" >"$work/gateway.out" 2>&1 ||
        { cat "$work/gateway.out" >&2; exit 1; }
    topo_wait_log gwB "Security policy activated successfully" 60 ||
        { echo "the policy was not activated" >&2; exit 1; }
    awk '{printf "%s=%s ", $1, $2} END {print ""}' "$work/gwB/var/run/scripts-run.pids" | sed 's/^/PIDS /'
    ;;
stop)
    tree_stop "$work/gwB"
    ;;
*)
    echo "usage: $0 start WORK NS BIN VERSION | stop WORK" >&2
    exit 2
    ;;
esac
