# Sourced by the cluster replication test and benchmark (and by any test of
# what a cluster replicates): two of our gateways as one cluster, each a
# product tree of its own with its packet module host and tunneld in its
# network namespace, and charon as the peer of the cluster's address.
#
#                 charon 10.81.0.2 (bridge "sw" in the peer namespace)
#                    |                              |
#   gwA wan 10.81.0.1 (port up)      gwB wan 10.81.0.1 (port down until takeover)
#   gwA lan 10.81.1.1 ------------ sync link ------------ 10.81.1.2 gwB lan
#
# Both gateways hold the cluster's address on "wan"; only the active node's
# port into charon's bridge is up, so moving the address to the other node
# is moving that port (clp_move_address). "lan" is the synchronisation link,
# the only entry of MULTICAST_ADDRS. Both run the same policy.
#
# Needs: $top (the source tree), $bin (the build's bin/), $work (a scratch
# directory, removed by the caller); the caller's fail function (the checks
# end the test through it). Names carry $clp_prefix ("hareplic" unless set)
# and the caller's pid.
#   clp_up                        namespaces, links, addresses
#   clp_settings GW KEY SYNC [IKEV]
#                                 the settings text of GW's tree (file
#                                 $work/GW.ha): HA_MULTICAST with KEY, SYNC
#                                 "multicast" (group $clp_group) or "unicast"
#                                 (the other node's sync address), IKE
#                                 version IKEV (2 by default)
#   clp_policy AUTH               the cluster's policy text (a_psk, a_rsa)
#   clp_start_node GW             GW's tree with $work/GW.lsp and $work/GW.ha,
#                                 started, its policy active
#   clp_start_pair                gwA started, made active; then gwB (passive)
#   clp_restart_daemon GW         GW's tunneld stopped (SIGINT) and started
#                                 again with its stored settings
#   clp_move_address              takeover: gwA's links down, gwA stopped,
#                                 gwB's port into the bridge up, charon's
#                                 neighbour cache flushed
#   clp_return_gwA                after the takeover: gwA's sync link up, its
#                                 tree started again with its stored settings
#                                 (passive); its port into the bridge stays down
#   clp_sync_input GW drop|pass   GW's namespace drops the cluster datagrams it
#                                 receives, or no longer does (iptables)
#   clp_cluster GW ARG...         cluster_bridge.py of the node tests on GW
#   clp_stat GW NAME              one value of GW's module 19 statistics
#   clp_sas GW                    GW's IKE SAs (module 2), one a line:
#                                 "REF SPI_I SPI_R VERSION STATE LOCAL REMOTE
#                                 MY_ID PEER_ID RULE MSGS_SENT MSGS_RECV FLAGS"
#                                 (cluster_sas.py)
#   clp_sas_count_is GW N         true when GW lists exactly N IKE SAs, their
#                                 lines in $sas_GW
#   clp_identity LINE             the fields of an SA line both nodes agree on
#                                 (all but the counters and the flags)
#   clp_replicated LINE           gwB lists one SA, the one of gwA's LINE,
#                                 marked as replicated
#   clp_no_reports                the test fails when a node's tunneld or
#                                 module host reported a sanitizer error or a
#                                 crash
#   clp_charon CMD ARG...         charon_gw.py's commands on charon's directory
#   clp_charon_start AUTH IKEV    charon (kernel-libipsec) as the cluster's peer:
#                                 psk or rsa (the gateways' certificate),
#                                 IKEv1 or IKEv2, DPD every $clp_dpd seconds
#   clp_charon_stop
#   clp_capture FILE              tshark on gwB's sync interface into FILE,
#                                 returns once it captures; clp_stop_captures
#   clp_down                      everything stopped, namespaces removed
#   clp_wait SECONDS CMD ARG...   until CMD succeeds, at most SECONDS

clp_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
clp_prefix=${clp_prefix:-hareplic}
topo_id=${topo_id:-$$}
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"

# The topology's names, ours: topo_down removes these namespaces (charon's
# stands in for both host namespaces there).
ns_gwA=$clp_prefix-gA-$$
ns_gwB=$clp_prefix-gB-$$
ns_peer=$clp_prefix-pe-$$
ns_hostA=$ns_peer
ns_hostB=$ns_peer
addr_peer=10.81.0.2
addr_cluster=10.81.0.1
# topo_pki names each gateway's certificate by its wan address: the same one.
addr_gwA_wan=$addr_cluster
addr_gwB_wan=$addr_cluster
addr_gwA_sync=10.81.1.1
addr_gwB_sync=10.81.1.2
clp_group=${clp_group:-239.83.0.7}
clp_port=${clp_port:-35476}
clp_dpd=${clp_dpd:-3}
clp_captures=()
clp_charon_dir=$work/charon

clp_wait() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

clp_up() {
    local ns
    for ns in "$ns_peer" "$ns_gwA" "$ns_gwB"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done
    ip -n "$ns_peer" link add sw type bridge
    ip -n "$ns_peer" addr add $addr_peer/24 dev sw
    ip -n "$ns_peer" link set sw up
    # Each gateway's wan into the bridge through port pA or pB.
    ip -n "$ns_gwA" link add wan type veth peer name pA netns "$ns_peer"
    ip -n "$ns_gwB" link add wan type veth peer name pB netns "$ns_peer"
    ip -n "$ns_peer" link set pA master sw
    ip -n "$ns_peer" link set pB master sw
    ip -n "$ns_peer" link set pA up
    ip -n "$ns_gwA" link add lan type veth peer name lan netns "$ns_gwB"
    for ns in "$ns_gwA" "$ns_gwB"; do
        ip -n "$ns" addr add $addr_cluster/24 dev wan
        ip -n "$ns" link set wan up
        ip -n "$ns" link set lan up
    done
    ip -n "$ns_gwA" addr add $addr_gwA_sync/24 dev lan
    ip -n "$ns_gwB" addr add $addr_gwB_sync/24 dev lan
    # Multicast leaves through the sync link.
    ip -n "$ns_gwA" route add 224.0.0.0/4 dev lan
    ip -n "$ns_gwB" route add 224.0.0.0/4 dev lan
}

clp_settings() {
    local gw=$1 key=$2 sync=$3 version=${4:-2} group=$clp_group
    if [ "$sync" = unicast ]; then
        if [ "$gw" = gwA ]; then group=$addr_gwB_sync; else group=$addr_gwA_sync; fi
    fi
    {
        topo_ike_settings "$version"
        printf '    /HA=\n        HA_MODE=HA_MULTICAST\n        KEY=%s\n' "$key"
        printf '        MULTICAST_GROUP=%s\n        MULTICAST_PORT=%s\n' "$group" "$clp_port"
        printf '        /MULTICAST_ADDRS=\n            MULTICAST_ADDR=lan\n        end=\n    end=\n'
    } >"$work/$gw.ha"
}

# The cluster's identity is its address, whichever node speaks (a node's
# own choice would be any address of its own). Charon's traffic selectors are networks behind either side that no
# interface holds: the child SAs are negotiated and installed, and charon's
# routes into its TUN device never cover the gateways' own addresses.
clp_policy() {
    local auth=$1
    cat <<POLICY
header h ( title = "cluster" )
filter f_tunnel ( local = netobj ( ip = 10.81.2.0/24 ) peer = netobj ( ip = 10.81.3.0/24 ) interfaces = wan rules = (r_tunnel) )
rule_ipsec r_tunnel (
    keyman = k_peer
    tunnel = tunnel ( remote = netip ( ip = $addr_peer ) local = netip ( ip = $addr_cluster ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128 integrity = NONE ) ))
)
rule_isakmp k_peer (
    remote = netpeer ( ip = $addr_peer )
    local = netpeer ( ip = $addr_cluster )
    keyman = proto_ike ( auth_mm = $auth transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = gw-psk id_local = ipsecid ( name_ip = $addr_cluster ) )
auth_ike_sign_rsa a_rsa ( send_cert = ALWAYS id_local = ipsecid ( name_ip = $addr_cluster ) )
POLICY
}

clp_start_node() {
    local gw=$1
    topo_gateway "$gw" "$work/$gw.lsp" "$work/$gw.ha" || fail "$gw did not start"
    topo_wait_log "$gw" "Security policy activated successfully" 30 || fail "$gw did not activate its policy"
    clp_wait 30 clp_mode_is "$gw" 1 || fail "$gw is not passive after its start"
}

clp_mode_is() { [ "$(clp_cluster "$1" mode 2>/dev/null)" = "$2" ]; }

clp_start_pair() {
    clp_start_node gwA
    clp_cluster gwA set-mode 2
    clp_mode_is gwA 2 || fail "gwA is not active"
    clp_start_node gwB
}

clp_restart_daemon() {
    local gw=$1 root=$work/$1 pid
    local pids=$root/var/run/scripts-run.pids
    pid=$(awk '$1 == "tunneld" {print $2}' "$pids")
    kill -INT "$pid"
    clp_wait 30 clp_gone_ "$pid" || fail "$gw's tunneld did not end on SIGINT"
    grep -v "^tunneld " "$pids" >"$work/$gw.pids" || true
    cp "$work/$gw.pids" "$pids"
    (export SOFTHSM2_CONF=$root/softhsm/softhsm2.conf TREE_NETNS=$(topo_ns_ "$gw"); tree_start_daemon "$root") ||
        fail "$gw's tunneld did not start again"
}
clp_gone_() { ! kill -0 "$1" 2>/dev/null; }

clp_move_address() {
    # No datagram of the stopping node reaches charon or gwB.
    ip -n "$ns_gwA" link set wan down
    ip -n "$ns_gwA" link set lan down
    tree_stop "$work/gwA"
    ip -n "$ns_peer" link set pA down
    ip -n "$ns_peer" link set pB up
    ip -n "$ns_peer" neigh flush dev sw
}

clp_return_gwA() {
    ip -n "$ns_gwA" link set lan up
    (export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA
        tree_start "$work/gwA" "$bin" "--plugin-dir=$bin/../lib") || fail "gwA did not start again"
}

clp_sync_input() {
    local ns
    ns=$(topo_ns_ "$1")
    if [ "$2" = drop ]; then
        ip netns exec "$ns" iptables -I INPUT 1 -p udp --dport "$clp_port" -j DROP
    else
        ip netns exec "$ns" iptables -D INPUT -p udp --dport "$clp_port" -j DROP
    fi
}

clp_cluster() {
    local gw=$1
    shift
    /usr/bin/python3 "$top/tests/integration/clustermodes/cluster_bridge.py" "$bin/tunnelq" "$(topo_ns_ "$gw")" \
        "$work/$gw" "$@"
}
clp_stat() { clp_cluster "$1" stats | awk -v name="$2" '$1 == name {print $2}'; }
clp_sas() { /usr/bin/python3 "$clp_here/cluster_sas.py" "$bin/tunnelq" "$(topo_ns_ "$1")" "$work/$1"; }
clp_sas_count_is() {
    local listed
    listed=$(clp_sas "$1") || return 1
    eval "sas_$1=\$listed"
    [ "$(echo "$listed" | grep -c .)" = "$2" ]
}
clp_identity() { echo "$1" | awk '{print $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}'; }
clp_replicated() {
    clp_sas_count_is gwB 1 || return 1
    [ "$(clp_identity "$sas_gwB")" = "$(clp_identity "$1")" ] && [ "$(echo "$sas_gwB" | awk '{print $13 % 2}')" = 1 ]
}
clp_no_reports() {
    local reports
    reports=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
        "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
    [ -z "$reports" ] || fail "reports in $(echo "$reports" | tr '\n' ' ')"
}

clp_charon() {
    local command=$1
    shift
    /usr/bin/python3 "$top/tests/integration/gateway/charon_gw.py" "$command" "$clp_charon_dir" "$@"
}

clp_charon_start() {
    local auth=$1 version=$2
    mkdir -p "$clp_charon_dir"
    /usr/bin/python3 "$clp_here/cluster_charon.py" "$clp_charon_dir" "$ns_peer" $addr_peer $addr_cluster \
        "$auth" "$version" "$clp_dpd" "$topo_psk" "$work/pki" || fail "charon did not start"
    clp_charon_up=1
}

clp_charon_stop() {
    [ -z "${clp_charon_up:-}" ] || clp_charon stop || true
    clp_charon_up=
}

clp_capture() {
    ip netns exec "$ns_gwB" tshark -i lan -f "udp port $clp_port" -w "$1" >"$1.out" 2>&1 &
    clp_captures+=($!)
    clp_wait 30 grep -q "Capture started" "$1.out" || fail "tshark did not start: $(cat "$1.out")"
}

clp_stop_captures() {
    local pid
    for pid in "${clp_captures[@]}"; do
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    clp_captures=()
}

clp_down() {
    clp_stop_captures
    clp_charon_stop
    topo_down
}
