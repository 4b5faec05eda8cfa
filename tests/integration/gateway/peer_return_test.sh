#!/usr/bin/env bash
# gwA's peer is down when its traffic starts, and comes back once gwA's
# tries have ended: hostA pings hostB twice a second while nothing answers
# on gwB's address; gwA's first IKE SA sends IKE_SA_INIT on the IKE ports,
# its one retry on the NAT traversal ports of both ends, and the failure is
# logged (the creation's end and the bundle's). Then charon (kernel-libipsec,
# ESP in UDP) starts in gwB's place: the next ping's bundle request reaches
# it and the tunnel is up (gwA's first ESP on the wan) within the longest
# retransmission wait, 5 s, of charon's start. The pings pass as ESP (none
# in clear on the wan), and no datagram went to charon's IKE port with the
# non-ESP marker, nor from gwA's NAT traversal port to anything but charon's.
#   peer_return_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

# shellcheck source=topology.sh
. "$here/topology.sh"
topo_require ping swanctl tshark
work=$(mktemp -d /tmp/gateway-peer-return-XXXXXX)
background=()
finish() {
    local status=$?
    local pid
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$here/charon_gw.py" stop "$work/charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CHD)\]" "$work/charon/charon.log" | grep -v "=>" | tail -n 30 || true
        [ ! -f "$work/wan.pcap" ] || tshark -r "$work/wan.pcap" 2>/dev/null | tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
log=$work/gwA/var/tolvane/log/bin_log.txt
wan=$work/wan.pcap
# Frames of the wan capture that pass the display filter, one a line.
frames() { tshark -r "$wan" -Y "$1" -T fields -e frame.time_epoch 2>/dev/null; }
count() { frames "$1" | grep -c . || true; }

topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_ike_settings 2 >"$work/ike.settings"
step "topology"
topo_up
topo_pki
# gwB's wan side, where charon will be: every datagram gwA sends it.
ip netns exec "$ns_gwB" tshark -i wan -w "$wan" >"$work/tshark.out" 2>&1 &
background+=($!)
capture=$!
step "gwA starts, its peer is down"
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"
for _ in $(seq 300); do grep -q "Capture started" "$work/tshark.out" && break; sleep 0.1; done
grep -q "Capture started" "$work/tshark.out" || fail "tshark does not capture: $(cat "$work/tshark.out")"

step "hostA's traffic while nothing answers on $addr_gwB_wan"
ip netns exec "$ns_hostA" ping -D -i 0.5 -W 1 $addr_hostB >"$work/ping" 2>&1 &
background+=($!)
# The first creation ends after its retry, failed, and so does its bundle
# request: both logged. (Before, the creation went on with a new IKE SA
# every SHORT_EXCHANGE_TIMEOUT, and the bundle request never failed.)
topo_wait_log gwA "IPsec SA bundle create failed" 60 || fail "gwA's bundle request did not fail in 60 s"
grep -qF "Exchange restarted (Initiator, IKE SA Init)" "$log" || fail "the retry was not logged"
# The creation's failure is an event of its own, written after the bundle's.
topo_wait_log gwA "Failed to create IKEv2 SA" 30 || fail "the failed creation was not logged"
grep -qF "Reason:	Exchange timeout" "$log" || fail "the failure does not name the exchange timeout"

step "charon starts in gwB's place"
/usr/bin/python3 "$here/charon_gw.py" start-psk "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
    10.81.1.0/24 "$topo_psk" aes128gcm16 || fail "charon did not start"
charon_up=1
started=$(date +%s.%N)
for _ in $(seq 300); do
    grep -q "bytes from $addr_hostB" "$work/ping" && break
    sleep 0.1
done
grep -q "bytes from $addr_hostB" "$work/ping" || fail "no ping passed within 30 s of charon's start"
# A few more replies, then the capture ends.
replies=$(grep -c "bytes from $addr_hostB" "$work/ping" || true)
for _ in $(seq 100); do
    [ "$(grep -c "bytes from $addr_hostB" "$work/ping" || true)" -ge $((replies + 3)) ] && break
    sleep 0.1
done
kill -INT $capture
wait $capture || true

ours="ip.src == $addr_gwA_wan && ip.dst == $addr_gwB_wan"
esp_first=$(frames "$ours && esp" | head -n 1)
[ -n "$esp_first" ] || fail "no ESP from gwA on the wan"
took=$(awk -v a="$started" -v b="$esp_first" 'BEGIN {printf "%.2f", b - a}')
echo "gwA's first ESP $took s after charon's start"
awk -v t="$took" 'BEGIN {exit !(t <= 5)}' || fail "the tunnel came up $took s after charon's start (5 s at most)"
[ "$(count "esp && ip.src == $addr_gwB_wan")" -ge 1 ] || fail "no ESP from charon"
in_clear=$(count "icmp && ip.src == $addr_hostA")
[ "$in_clear" = 0 ] || fail "$in_clear of hostA's pings crossed the wan in clear"
marked=$(count "$ours && udp.dstport == 500 && udp.length >= 12 && udp.payload[0:4] == 00:00:00:00")
[ "$marked" = 0 ] || fail "$marked datagrams went to port 500 with the non-ESP marker"
strays=$(count "$ours && udp.srcport == 4500 && udp.dstport != 4500")
[ "$strays" = 0 ] || fail "$strays datagrams went from our port 4500 to another than 4500"
# The first creation: IKE_SA_INIT on the IKE ports, then on the NAT
# traversal ports of both ends, before charon was there.
before=$(awk -v s="$started" '$1 < s' <(frames "$ours && udp.srcport == 500 && udp.dstport == 500"))
[ -n "$before" ] || fail "no IKE_SA_INIT on the IKE ports before charon started"
before=$(awk -v s="$started" '$1 < s' <(frames "$ours && udp.srcport == 4500 && udp.dstport == 4500"))
[ -n "$before" ] || fail "no retry on the NAT traversal ports before charon started"
echo passed
