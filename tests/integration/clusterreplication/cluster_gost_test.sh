#!/usr/bin/env bash
# A GOST IKEv2 SA of a cluster (cluster_pair.sh: gwA active, gwB passive,
# one address, a KEY) with a third gateway of ours, gwC, as its peer (charon
# agrees no GOST suite), each with the GOST plug-ins, the preshared key:
#   - hostC behind gwC pings into the cluster's network: gwC and gwA key
#     the IKEv2 SA (VKO GOST R 34.10-2012 256, GOST28147.89-CBC,
#     GOST3411.2012.256), whose keys gwA exports to the cluster in the GOST
#     plug-in's own form, wrapped under the KEY (a 75-byte blob for a 32-byte
#     key);
#   - gwB imports the SA (the same reference and SPIs) without a refusal;
#   - takeover: gwA stopped, the address on gwB, gwB active: gwB
#     synchronises the SA's message IDs with gwC (RFC 6311) under the keys
#     it imported, both sides log it, and gwC keeps the same IKE SA.
#   cluster_gost_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
lib=$(cd "$bin/../lib" && pwd)

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool ping
for file in "$lib/gostplug.so" "$lib/gostplug_user.so" "$lib/gostplug_user.plg" "$lib/libcapi10.so" "$lib/stdplug.so"; do
    [ -f "$file" ] || require_skip_ "$file"
done

work=$(mktemp -d /tmp/hagost-test-XXXXXX)
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# Every gateway with the GOST plug-ins; they and the CSP's library come from
# the build's library directory (a sanitizer build's loader does not look
# there by itself).
topo_plugins=--gost
clp_prefix=hagost
# shellcheck source=cluster_pair.sh
. "$top/tests/integration/clusterreplication/cluster_pair.sh"
ns_gwC=$clp_prefix-gC-$$
ns_hostC=$clp_prefix-hC-$$
addr_gwC_wan=10.81.0.2
addr_gwC_lan=10.81.3.1
addr_hostC=10.81.3.2
topo_module_gwC=

finish() {
    local status=$? ns
    [ -d "$work/gwC" ] && tree_stop "$work/gwC" || true
    clp_down
    for ns in "$ns_gwC" "$ns_hostC"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        echo "---- gwC: event log (tail)"
        tail -n 60 "$work/gwC/var/tolvane/log/bin_log.txt" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

# The GOST suites, the preshared key; SIDE cluster or gwC.
gost_policy() {
    local local_net=10.81.2.0/24 peer_net=10.81.3.0/24 local_wan=$addr_cluster peer_wan=$addr_gwC_wan
    [ "$1" = cluster ] || local_net=10.81.3.0/24 peer_net=10.81.2.0/24 local_wan=$addr_gwC_wan peer_wan=$addr_cluster
    cat <<POLICY
header h ( title = "cluster gost $1" )
filter f_lan ( peer = netobj ( ip = $local_net ) interfaces = lan rules = (PASS) )
filter f_tunnel ( local = netobj ( ip = $local_net ) peer = netobj ( ip = $peer_net ) interfaces = wan rules = (r_tunnel) )
rule_ipsec r_tunnel (
    keyman = k_peer
    tunnel = tunnel ( remote = netip ( ip = $peer_wan ) local = netip ( ip = $local_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = GOST28147.89-CTR-K256 integrity = GOST3411.2012.256-HMAC-H128 ) ))
)
rule_isakmp k_peer (
    remote = netpeer ( ip = $peer_wan )
    local = netpeer ( ip = $local_wan )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = GOST28147.89-CBC-K256 hash = GOST3411.2012.256 group = GOST3410.2012.256VKO )
auth_ike_key a_psk ( secret = gw-psk id_local = ipsecid ( name_ip = $local_wan ) )
POLICY
}

# Both SPIs of an SA line, the initiator's first.
spis() { echo "$1" | awk '{print $2, $3}'; }
no_sync_refusal() { ! grep -F "SA synchronization failed" "$work/$1/var/tolvane/log/bin_log.txt"; }

step "the cluster (gwA active, gwB passive) and gwC with hostC behind it, all with the GOST plug-ins"
clp_up
# gwC takes the peer's address on the bridge, in its own namespace.
ip -n "$ns_peer" addr del $addr_peer/24 dev sw
for ns in "$ns_gwC" "$ns_hostC"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$ns_gwC" link add wan type veth peer name pC netns "$ns_peer"
ip -n "$ns_peer" link set pC master sw
ip -n "$ns_peer" link set pC up
ip -n "$ns_hostC" link add eth0 type veth peer name lan netns "$ns_gwC"
ip -n "$ns_gwC" addr add $addr_gwC_wan/24 dev wan
ip -n "$ns_gwC" addr add $addr_gwC_lan/24 dev lan
ip -n "$ns_hostC" addr add $addr_hostC/24 dev eth0
ip -n "$ns_gwC" link set wan up
ip -n "$ns_gwC" link set lan up
ip -n "$ns_hostC" link set eth0 up
ip netns exec "$ns_gwC" sysctl -qw net.ipv4.ip_forward=1
ip -n "$ns_hostC" route add default via $addr_gwC_lan
ip -n "$ns_gwC" route add 10.81.2.0/24 via $addr_cluster
topo_pki
# gwC's token holds a key and certificate like the others' (the preshared
# key authenticates here).
for ext in p8 der; do cp "$work/pki/gwB.$ext" "$work/pki/gwC.$ext"; done
gost_policy cluster >"$work/gwA.lsp"
cp "$work/gwA.lsp" "$work/gwB.lsp"
gost_policy gwC >"$work/gwC.lsp"
for gw in gwA gwB; do clp_settings $gw "cluster gost key $$" multicast 2; done
topo_ike_settings 2 >"$work/gwC.ha"
LD_LIBRARY_PATH=$lib clp_start_pair
LD_LIBRARY_PATH=$lib topo_gateway gwC "$work/gwC.lsp" "$work/gwC.ha" || fail "gwC did not start"
topo_wait_log gwC "Security policy activated successfully" 30 || fail "gwC did not activate its policy"
for gw in gwA gwB gwC; do
    ! grep -F "Undefined alg names" "$work/$gw/var/tolvane/log/bin_log.txt" || fail "$gw lacks the GOST algorithms"
done

step "hostC's ping: gwC and gwA key a GOST IKEv2 SA; gwA exports it"
exported=$(clp_stat gwA create_ike_sa.sent.messages)
ip netns exec "$ns_hostC" ping -c 1 -W 2 10.81.2.2 >/dev/null 2>&1 || true
topo_wait_log gwA "Exchange completed (Responder, IKE SA Auth)" 30 ||
    fail "gwA keyed no IKE SA: $(grep -E "CRYPTO|failed|rror" "$work/gwA/var/tolvane/log/bin_log.txt" | tail -n 10)"
topo_wait_log gwA "Group=GOST3410.2012.256VKO, Encryption=GOST28147.89-CBC" 10 || fail "gwA's IKE SA is not GOST"
clp_wait 30 clp_sas_count_is gwA 1 || fail "gwA lists: $sas_gwA"
one=$sas_gwA
clp_wait 30 clp_sas_count_is gwC 1 || fail "gwC lists: $sas_gwC"
[ "$(spis "$sas_gwC")" = "$(spis "$one")" ] || fail "gwC's SA $(spis "$sas_gwC"), gwA's $(spis "$one")"
exported_more() { [ "$(clp_stat gwA create_ike_sa.sent.messages)" -gt "$exported" ]; }
clp_wait 30 exported_more || fail "gwA exported nothing"

step "gwB imports the SA"
clp_wait 30 clp_replicated "$one" || fail "gwB does not list gwA's SA: gwB $(clp_sas gwB); gwA $one"
no_sync_refusal gwB || fail "gwB refused the SA's record"
[ "$(clp_stat gwB create_ike_sa.recv.errors)" = 0 ] || fail "gwB refused exports"

step "takeover: gwA stopped, its address on gwB, gwB active; the message IDs synchronised under the imported keys"
clp_move_address
clp_cluster gwB set-mode 2
clp_mode_is gwB 2 || fail "gwB is not active"
topo_wait_log gwB "Message IDs synchronized" 60 ||
    fail "gwB did not synchronise the message IDs: $(grep -E "MID|Sync|failed" "$work/gwB/var/tolvane/log/bin_log.txt" | tail -n 10)"
topo_wait_log gwC "Message IDs synchronized" 30 || fail "gwC did not take gwB's message IDs"
clp_sas_count_is gwC 1 && [ "$(spis "$sas_gwC")" = "$(spis "$one")" ] || fail "gwC's IKE SA changed: $sas_gwC, was $one"
clp_sas_count_is gwB 1 || fail "gwB lost the SA: $sas_gwB"
no_sync_refusal gwB || fail "gwB refused a record"

step "stop"
tree_stop "$work/gwC"
clp_down
clp_no_reports
echo passed
