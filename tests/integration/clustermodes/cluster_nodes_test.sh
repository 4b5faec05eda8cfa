#!/usr/bin/env bash
# Two cluster nodes: the gateway test's two gateways (each a product tree
# with its packet module host and tunneld in a network namespace of its
# own, joined by the wan link), both packet modules at the default policy
# DROP ALL, the wan as the cluster's synchronisation interface (named in
# MULTICAST_ADDRS) and a test group. Checked:
#   - the tunnel negotiated while both nodes are single; then gwB switched to
#     HA_MULTICAST through the local parameters (module 13): passive, its
#     IPsec SAs gone from its database and its packet module (no ESP leaves
#     it for hostB's pings), its messages 553 and 555 (twice), the
#     autopass multicast filters loaded, and one get-all-states datagram
#     (the byte 0xAE) from it on the link;
#   - a datagram of the test sent from gwB's synchronisation address and
#     port to the group leaves gwB only while those filters are loaded: not
#     before, not after module 19 made gwB single again (which removes them);
#   - gwA passive, then active (module 19 command 2); after a policy
#     activation on both the passive node sends one get-all request, the
#     active one none (module 19 statistics and the capture agree), and the
#     active node's module lets it in (it counts one datagram received);
#   - gwB restarted with HA_MULTICAST stored: passive from the start, one
#     get-all request on the link.
#   cluster_nodes_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/clustermodes
bin=$(cd "$1" && pwd)

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark ping

work=$(mktemp -d /tmp/hamodes-test-XXXXXX)
# The namespaces carry the test's name as well as its pid.
topo_id=hamo$$
# Both modules drop what no filter passes.
topo_module_gwA=pcap_defcfg=0
topo_module_gwB=pcap_defcfg=0
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"

group=239.83.0.1
port=35476
captures=()
finish() {
    local status=$?
    local pid
    for pid in "${captures[@]}"; do kill "$pid" 2>/dev/null || true; done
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
step() { echo "== [${SECONDS}s] $*"; }

cluster() {
    local gw=$1
    shift
    /usr/bin/python3 "$here/cluster_bridge.py" "$bin/tunnelq" "$(topo_ns_ "$gw")" "$work/$gw" "$@"
}
# One value of GW's statistics record.
stat() { cluster "$1" stats | awk -v name="$2" '$1 == name {print $2}'; }
# Whether a fixed text is in GW's event log exactly N times (the log is
# written in batches: the callers wait for it).
logged() { [ "$(grep -cF -- "$2" "$work/$1/var/tolvane/log/bin_log.txt" || true)" = "$3" ]; }
filters_loaded() { cluster "$1" filters | grep -x "autopass multicast out" >/dev/null; }
# A datagram from GW's synchronisation address and port to the group.
probe() {
    local gw=$1 text=$2 from
    from=$(eval "echo \$addr_${gw}_wan")
    ip netns exec "$(topo_ns_ "$gw")" /usr/bin/python3 - "$from" "$group" "$port" "$text" <<'PY'
import socket, sys
src, group, port, text = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.sendto(text.encode(), (group, port))
PY
}
# tshark on gwA's wan into FILE, once it says it captures.
capture() {
    ip netns exec "$ns_gwA" tshark -i wan -f "udp port $port" -w "$1" >"$1.out" 2>&1 &
    captures+=($!)
    for _ in $(seq 300); do grep -q "Capture started" "$1.out" && return 0; sleep 0.1; done
    fail "tshark did not start: $(cat "$1.out")"
}
stop_captures() {
    local pid
    for pid in "${captures[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    captures=()
}
# The cluster datagrams from an address in a capture, one payload (hex) a line.
payloads_from() { tshark -r "$1" -Y "ip.src == $2 && udp.dstport == $port" -T fields -e data 2>/dev/null; }
# Waits up to 10 seconds for a command to succeed.
eventually() {
    for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
    return 1
}
bundles_gone() { [ -z "$(topo_bundle_spis "$1")" ]; }

step "two gateways, single nodes, modules at DROP ALL"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_policy gwB a_psk AES-GCM-K128-H128 NONE >"$work/gwB.lsp"
{
    topo_ike_settings 2
    printf '    /HA=\n        HA_MODE=HA_DISABLED\n        MULTICAST_GROUP=%s\n        MULTICAST_PORT=%s\n' $group $port
    printf '        /MULTICAST_ADDRS=\n            MULTICAST_ADDR=wan\n        end=\n    end=\n'
} >"$work/settings"
topo_start_pair "$work/settings" || fail "the gateways did not start"
[ "$(cluster gwA mode)" = 0 ] && [ "$(cluster gwB mode)" = 0 ] || fail "not single at start"
capture "$work/wan.pcap"
ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 || true
eventually ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null || fail "no ping through the tunnel"
topo_one_bundle gwB
probe gwB "probe before"

step "gwB to HA_MULTICAST through module 13: passive"
cluster gwB set-ha 1 $group $port wan
[ "$(cluster gwB mode)" = 1 ] || fail "gwB is not passive"
eventually bundles_gone gwB || fail "gwB still lists bundles: $(topo_bundle_spis gwB)"
eventually logged gwB "Cluster node is switched to passive mode" 1 || fail "553 not logged once"
eventually logged gwB "MULTICAST group/port: $group/$port, sync IP address: $addr_gwB_wan" 2 ||
    fail "555 not logged twice: $(grep -F "MULTICAST group/port" "$work/gwB/var/tolvane/log/bin_log.txt")"
filters_loaded gwB || fail "gwB's autopass multicast filters are not loaded: $(cluster gwB filters)"
[ "$(stat gwB request_ike_sa_list.sent.messages)" = 1 ] || fail "gwB did not count one get-all request"
probe gwB "probe while passive"
# Nor does its packet module hold them: hostB's pings find no SA at gwB, and
# no ESP leaves it (a passive engine negotiates none).
ip netns exec "$ns_gwA" tshark -i wan -f "esp and src host $addr_gwB_wan" -w "$work/esp.pcap" >"$work/esp.out" 2>&1 &
esp_capture=$!
captures+=($esp_capture)
eventually grep -q "Capture started" "$work/esp.out" || fail "tshark did not start: $(cat "$work/esp.out")"
! ip netns exec "$ns_hostB" ping -c 2 -W 1 $addr_hostA >/dev/null 2>&1 || fail "a ping passed the passive gwB"
kill -INT $esp_capture
wait $esp_capture 2>/dev/null || true
[ "$(tshark -r "$work/esp.pcap" 2>/dev/null | grep -c .)" = 0 ] || fail "ESP left gwB after its SAs were cleared"

step "gwA passive, then active"
cluster gwA set-ha 1 $group $port wan
[ "$(cluster gwA mode)" = 1 ] || fail "gwA is not passive"
cluster gwA set-mode 2
[ "$(cluster gwA mode)" = 2 ] || fail "gwA is not active"
eventually logged gwA "Cluster node is switched to active mode" 1 || fail "554 not logged once"

step "a policy activation on both: the passive node asks again, the active one does not"
a_before=$(stat gwA request_ike_sa_list.sent.messages)
b_before=$(stat gwB request_ike_sa_list.sent.messages)
activated="Security policy activated successfully"
for gw in gwA gwB; do
    before=$(grep -cF "$activated" "$work/$gw/var/tolvane/log/bin_log.txt" || true)
    TREE_NETNS=$(topo_ns_ $gw) tree_activate_policy "$work/$gw" "$bin" "cluster $gw" || fail "$gw refused the activation"
    eventually logged $gw "$activated" $((before + 1)) || fail "$gw did not activate its policy"
done
[ "$(stat gwA request_ike_sa_list.sent.messages)" = "$a_before" ] || fail "the active node sent a get-all request"
[ "$(stat gwB request_ike_sa_list.sent.messages)" = $((b_before + 1)) ] ||
    fail "the passive node did not send one get-all request"
# gwA's module let it in: the one datagram gwA received as a cluster node.
received() { [ "$(stat gwA total.recv.messages)" = 1 ] && [ "$(stat gwA total.recv.bytes)" = 1 ]; }
eventually received || fail "gwA did not receive the request: $(cluster gwA stats | grep '^total')"

step "gwB single: the filters go, the probe is dropped"
cluster gwB set-mode 0
[ "$(cluster gwB mode)" = 0 ] || fail "gwB is not single"
! filters_loaded gwB || fail "gwB's autopass multicast filters are still loaded"
probe gwB "probe when single"
stop_captures

from_b=$(payloads_from "$work/wan.pcap" $addr_gwB_wan)
from_a=$(payloads_from "$work/wan.pcap" $addr_gwA_wan)
probe_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
[ "$(echo "$from_b" | grep -cx ae)" = 2 ] || fail "gwB's get-all requests on the link: $from_b"
[ "$(echo "$from_a" | grep -cx ae)" = 1 ] || fail "gwA's get-all requests on the link: $from_a"
echo "$from_b" | grep -qx "$(probe_hex "probe while passive")" || fail "the probe did not pass gwB's filters"
! echo "$from_b" | grep -qx "$(probe_hex "probe before")" || fail "the probe passed before the filters were loaded"
! echo "$from_b" | grep -qx "$(probe_hex "probe when single")" || fail "the probe passed after single mode"

step "gwB restarted with HA_MULTICAST stored: passive from the start"
capture "$work/restart.pcap"
# tunneld alone (its module host keeps running); it saves the changed
# local parameters as it stops.
pids=$work/gwB/var/run/scripts-run.pids
pid=$(awk '$1 == "tunneld" {print $2}' "$pids")
kill -INT "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "gwB's tunneld did not end on SIGINT"
grep -q "HA_MODE=HA_MULTICAST" "$work/gwB/var/tolvane/localsettings.ini" || fail "gwB did not store HA_MULTICAST"
grep -v "^tunneld " "$pids" >"$work/pids" || true
cp "$work/pids" "$pids"
(export SOFTHSM2_CONF=$work/gwB/softhsm/softhsm2.conf TREE_NETNS=$ns_gwB; tree_start_daemon "$work/gwB") ||
    fail "gwB's tunneld did not start again"
[ "$(cluster gwB mode)" = 1 ] || fail "gwB is not passive after its restart"
[ "$(stat gwB passive_start_count)" = 1 ] && [ "$(stat gwB single_start_count)" = 0 ] ||
    fail "gwB's periods after the restart: $(cluster gwB stats | head -n 9 | tr '\n' ' ')"
eventually filters_loaded gwB || fail "gwB's filters are not loaded after the restart"
# The get-all request may follow the filters: it is waited for as gwB counts it.
sent_get_all() { [ "$(stat gwB request_ike_sa_list.sent.messages)" -ge 1 ] 2>/dev/null; }
eventually sent_get_all || fail "the restarted gwB counted no get-all request"
stop_captures
[ "$(payloads_from "$work/restart.pcap" $addr_gwB_wan | grep -cx ae)" -ge 1 ] ||
    fail "no get-all request from the restarted gwB on the link"

step "stop"
topo_down
found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
    "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
[ -z "$found" ] || fail "reports in $(echo "$found" | tr '\n' ' ')"
echo passed
