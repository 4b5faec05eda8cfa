#!/usr/bin/env bash
# The IKE SA replication between two of our gateways, in one run: gwA
# active holds HELD IKEv2 SAs made by charon initiators (three charons in
# namespaces of their own on charon's bridge, 10.81.0.11-13, connections as
# bench/ike_setup/setup_bench.py's held runs make them), gwB passive
# (tests/integration/clusterreplication/cluster_pair.sh). For the sealed
# (a KEY on both) and then the plain (KEY emptied on both through the local
# parameters) datagrams, gwB's tunneld is restarted and, from its get-all
# request on the sync link:
#   - the time until gwB lists all HELD SAs (bridge module 2), and until
#     gwA's last datagram on the link;
#   - the datagrams gwA sent (its module 19 create_ike_sa count: every
#     request is answered with every SA, three times a second apart), gwB
#     received (its own) and the difference, lost; the datagrams gwB's
#     namespace dropped at full receive buffers;
#   - gwB's tunneld CPU over the transfer per received datagram (the
#     dispatch, the seal's opening and the engine's import);
#   - beside them, once both nodes are stopped, a plain UDP loop between the
#     same addresses with the same datagram lengths, back to back: sent,
#     received, its time;
#   - and, from cluster_ikesa_bench in BIN, the dispatch's own cost per
#     datagram inside one node (no socket, no seal, an engine that only
#     reads the record).
# The machine is named first (CPUs, an openssl speed line), the figures
# follow as "RESULT sealed|plain NAME VALUE UNIT". Run it on a release build
# (the sanitizers' build works, slower).
#   cluster_pair_bench.sh [--held N] [--keep] BIN
# Needs root, charon, swanctl, tshark, SoftHSM2.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/cluster
held=10000 keep=
while [ $# -gt 1 ]; do
    case $1 in
        --held) held=$2; shift ;;
        --keep) keep=1 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
bin=$(cd "$1" && pwd)

# shellcheck source=../../tests/integration/require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark swanctl

work=$(mktemp -d /tmp/hareplic-bench-XXXXXX)
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*" >&2; }
# The initiators' preshared key; the product's own log level.
topo_psk="bench psk"
topo_log="VERBOSE_MODE_ON=0 LOG_LEVEL=_LL_EVENTS"
# shellcheck source=../../tests/integration/clusterreplication/cluster_pair.sh
. "$top/tests/integration/clusterreplication/cluster_pair.sh"
initiators=()
for k in 1 2 3; do initiators+=("10.81.0.1$k:$clp_prefix-i$k-$$"); done

finish() {
    local status=$? entry
    /usr/bin/python3 "$here/cluster_initiators.py" stop "$work" || true
    clp_down
    for entry in "${initiators[@]}"; do ip netns del "${entry#*:}" 2>/dev/null || true; done
    [ $status = 0 ] || topo_dump_logs 40 >&2
    if [ -n "$keep" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap finish EXIT

# The cluster's policy for the three initiators: a rule each, the cluster's
# address as identity, children 10.99.0.0/16 to 10.(89+K).0.0/16.
bench_policy() {
    local k
    echo 'header h ( title = "cluster bench" )'
    for k in 1 2 3; do
        cat <<POLICY
filter f_t$k ( local = netobj ( ip = 10.99.0.0/16 ) peer = netobj ( ip = 10.$((89 + k)).0.0/16 ) interfaces = wan rules = (r_t$k) )
rule_ipsec r_t$k (
    keyman = k_$k
    tunnel = tunnel ( remote = netip ( ip = 10.81.0.1$k ) local = netip ( ip = $addr_cluster ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA2_256-HMAC-H128 ) ))
)
rule_isakmp k_$k (
    remote = netpeer ( ip = 10.81.0.1$k )
    local = netpeer ( ip = $addr_cluster )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
POLICY
    done
    cat <<POLICY
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = gw-psk id_local = ipsecid ( name_ip = $addr_cluster ) )
POLICY
}

machine() {
    local aes
    aes=$(openssl speed -seconds 1 -bytes 16384 -evp aes-128-gcm 2>/dev/null |
        awk '$1 == "AES-128-GCM" {sub(/k$/, "", $2); printf "%.2f", $2 / 1e6}')
    echo "machine: $(nproc) CPUs, AES-128-GCM ${aes:-unknown} GB/s (openssl speed, 16 KiB), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

udp_drops() {
    ip netns exec "$1" awk '$1 == "Udp:" {if (!n) {for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1}
                                          else print $c}' /proc/net/snmp
}

# One get-all transfer to a restarted gwB, its figures as RESULT lines
# under LABEL.
measure() {
    local label=$1 pids=$work/gwB/var/run/scripts-run.pids old sent_before sent drops_before
    old=$(awk '$1 == "tunneld" {print $2}' "$pids")
    sent_before=$(clp_stat gwA create_ike_sa.sent.messages)
    drops_before=$(udp_drops "$ns_gwB")
    clp_capture "$work/$label.pcap"
    /usr/bin/python3 "$here/cluster_getall.py" watch "$bin/tunnelq" "$ns_gwB" "$work/gwB" "$pids" "$old" "$held" \
        900 "$work/$label.stop" "$work/$label.watch" &
    local watcher=$!
    clp_restart_daemon gwB
    # The active node exports every SA in rounds a second apart for each
    # request: its count is final once it moved and then stood still for
    # two seconds.
    sent_moved() { [ "$(clp_stat gwA create_ike_sa.sent.messages)" -gt "$sent_before" ]; }
    clp_wait 60 sent_moved || fail "gwA exported nothing to the restarted gwB"
    local now last=
    while now=$(clp_stat gwA create_ike_sa.sent.messages) && [ "$now" != "$last" ]; do
        last=$now
        sleep 2
    done
    touch "$work/$label.stop"
    wait $watcher || fail "the watch of gwB failed"
    clp_stop_captures
    sent=$(($(clp_stat gwA create_ike_sa.sent.messages) - sent_before))
    local received errors
    received=$(clp_stat gwB create_ike_sa.recv.messages)
    errors=$(clp_stat gwB create_ike_sa.recv.errors)
    local listed
    listed=$(awk '$1 == "held" {print $3}' "$work/$label.watch")
    result "$label" held_on_passive "$listed" "of $held IKE SAs"
    result "$label" datagrams_sent "$sent" "(active node, create_ike_sa)"
    result "$label" datagrams_received "$received" "(passive node, create_ike_sa; $errors refused)"
    result "$label" datagrams_lost $((sent - received)) ""
    result "$label" receive_buffer_drops $(($(udp_drops "$ns_gwB") - drops_before)) "(passive node's namespace)"
    /usr/bin/python3 "$here/cluster_getall.py" report "$work/$label.watch" "$work/$label.pcap" "$clp_port" \
        "$addr_gwB_sync" "$addr_gwA_sync" "$received" "$work/$label.sizes" | while read -r name value unit; do
        result "$label" "$name" "$value" "$unit"
    done
}
result() { echo "RESULT $1 $2 $3 ${4:-}"; }

machine
step "two gateways as one cluster, $held IKE SAs to hold"
clp_up
for entry in "${initiators[@]}"; do
    address=${entry%%:*} ns=${entry#*:} port=i${address##*.}
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link add eth0 type veth peer name "$port" netns "$ns_peer"
    ip -n "$ns_peer" link set "$port" master sw
    ip -n "$ns_peer" link set "$port" up
    ip -n "$ns" addr add "$address/24" dev eth0
    ip -n "$ns" link set eth0 up
done
topo_pki
bench_policy >"$work/gwA.lsp"
cp "$work/gwA.lsp" "$work/gwB.lsp"
clp_settings gwA "cluster bench key" multicast 2
clp_settings gwB "cluster bench key" multicast 2
clp_start_pair

step "the initiators' IKE SAs with gwA"
got=$(/usr/bin/python3 "$here/cluster_initiators.py" start "$work" "$held" $addr_cluster "${initiators[@]}" |
    awk '$1 == "held" {print $2}')
[ -n "$got" ] || fail "the initiators did not start"
held_on_active() { [ "$(clp_sas_count gwA)" -ge "$got" ]; }
clp_sas_count() { /usr/bin/python3 "$clp_here/cluster_sas.py" "$bin/tunnelq" "$(topo_ns_ "$1")" "$work/$1" count; }
clp_wait 120 held_on_active || true
held=$(clp_sas_count gwA)
result setup held_on_active "$held" "IKE SAs (the initiators hold $got)"

step "sealed: gwB restarted, its get-all request"
measure sealed

step "plain: the KEY emptied on both, gwB restarted"
for gw in gwA gwB; do clp_cluster $gw set-ha 1 "$clp_group" "$clp_port" lan; done
clp_mode_is gwA 2 || fail "gwA is no longer active"
measure plain

# The packet modules pass only the cluster's own datagrams on the sync
# link: the loop runs once both nodes are stopped.
step "a plain UDP loop with the same datagrams, the nodes stopped"
tree_stop "$work/gwA"
tree_stop "$work/gwB"
for label in sealed plain; do
    /usr/bin/python3 "$here/cluster_getall.py" udp-loop "$ns_gwA" "$addr_gwA_sync" "$ns_gwB" "$addr_gwB_sync" \
        $((clp_port + 1)) "$work/$label.sizes" | while read -r name value; do
        result "$label" "udp_loop_$name" "$value" ""
    done
done

# The receiving side's own share, without sockets, seal or engine work.
if [ -x "$bin/cluster_ikesa_bench" ]; then
    "$bin/cluster_ikesa_bench" --benchmark_filter=BM_ReceiveWholeRecord --benchmark_min_time=0.5 2>/dev/null |
        awk '$1 == "BM_ReceiveWholeRecord" {print $4, $5}' | while read -r value unit; do
        result node dispatch_per_datagram "$value" "$unit CPU (cluster_ikesa_bench: a whole IKEv2 record, an engine that only reads it)"
    done
fi
