#!/usr/bin/env bash
# Two of our gateways protect the traffic between two host networks: each
# gateway a product tree made by scripts/run's preparation, with the policy
# file as its system policy, in a network namespace of its own.
#   gateway_test.sh [--full] [--ikev1] [--rsa] [--cbc] BIN
# Exits 77 with the reason when root or a program is missing. With the
# preshared key gw-psk (on the tokens), IKEv2 and ESP AES-GCM-128 the ctest
# case wants: hostA's first ping making gwA request a bundle and negotiate,
# IKE_AUTH completed in both roles, ping passing, module 3 on both sides
# listing the bundle with the SPIs crosswise, only IKE and ESP on the wan,
# which tshark decrypts with the key file of a KORMINE_KEYFILE build (the
# inner packets equal those hostB received); then charon (kernel-libipsec,
# ESP in UDP 4500) in gwB's place as responder: ping passing and its SPIs
# crosswise with gwA's. --full adds a checked TCP transfer, module 3
# command 7 deleting the bundle on both sides and the next ping negotiating
# anew, SIGINT under traffic (no crash, injected routes deleted), a restart
# activating the stored policy, and charon as initiator. --ikev1 negotiates
# Main Mode instead, --rsa authenticates with the tokens' certificates,
# --cbc protects with AES-CBC-256/HMAC-SHA2-256.
set -euo pipefail
full=0 version=2 auth=a_psk cipher=AES-GCM-K128-H128 integrity=NONE esp=aes128gcm16
while [ $# -gt 1 ]; do
    case "$1" in
        --full) full=1 ;;
        --ikev1) version=1 ;;
        --psk) auth=a_psk ;;
        --rsa) auth=a_rsa ;;
        --cbc) cipher=AES-CBC-K256 integrity=SHA2_256-HMAC-H128 esp=aes256-sha256 ;;
        *) break ;;
    esac
    shift
done
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, NFQUEUE)"
for program in ip openssl softhsm2-util pkcs11-tool tshark ping swanctl; do
    command -v "$program" >/dev/null || skip "needs $program"
done
[ -x /usr/bin/python3 ] || skip "needs /usr/bin/python3"
[ -f /usr/lib/softhsm/libsofthsm2.so ] || skip "needs SoftHSM2 (Debian package softhsm2)"
[ -x /usr/lib/ipsec/charon ] || skip "needs charon (Debian packages strongswan-charon, libcharon-extra-plugins)"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun (charon's kernel-libipsec)"

work=$(mktemp -d /tmp/gateway-test-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
captures=()
finish() {
    local status=$?
    local pid
    for pid in "${captures[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$here/charon_gw.py" stop "$work/charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for gw in gwA gwB; do
            echo "---- $gw: start log, event log (tail), module host (tail)"
            cat "$work/$gw/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
            tail -n 60 "$work/$gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
            tail -n 20 "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null || true
        done
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|ENC|CHD)\]" "$work/charon/charon.log" | grep -v "=>" | tail -n 30 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
# What the full run finds missing but goes past, reported at its end.
gaps=()
gap() { echo "GAP: $*"; gaps+=("$*"); }
passed() {
    if [ ${#gaps[@]} -gt 0 ]; then
        printf 'FAILED: %s\n' "${gaps[@]}"
        exit 1
    fi
    echo "passed"
    exit 0
}
step() { echo "== $*"; }

# tshark capturing on IFACE in NS into FILE, once it says it captures.
capture() {
    local ns=$1 iface=$2 file=$3
    ip netns exec "$ns" tshark -i "$iface" -w "$file" >"$file.out" 2>&1 &
    captures+=($!)
    # "Capture started" comes once it captures ("Capturing on" before).
    for _ in $(seq 300); do grep -q "Capture started" "$file.out" && return 0; sleep 0.1; done
    fail "tshark did not start on $iface: $(cat "$file.out")"
}
stop_captures() {
    local pid
    for pid in "${captures[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    captures=()
}
ping_passes() {
    local tries=${1:-20}
    for _ in $(seq "$tries"); do
        ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 && return 0
    done
    return 1
}
# The one bundle of GW: "SPI_IN SPI_OUT" (fails unless exactly one is listed).
one_bundle() {
    local listed
    listed=$(topo_bundles "$1") || fail "$1's module 3 did not answer: $listed"
    [ "$(echo "$listed" | grep -c .)" -eq 1 ] || fail "$1 lists not one bundle: $listed"
    echo "$listed" | awk '{print $4, $5}'
}
# Waits until GW's module 3 lists no bundle.
no_bundles() {
    for _ in $(seq 100); do
        [ -z "$(topo_bundles "$1")" ] && return 0
        sleep 0.1
    done
    return 1
}

topo_policy gwA $auth $cipher $integrity >"$work/gwA.lsp"
topo_policy gwB $auth $cipher $integrity >"$work/gwB.lsp"
topo_ike_settings $version >"$work/ike.settings"

step "topology and certificates"
topo_up
topo_pki
step "gateways start"
# Side by side: each gateway's start waits on its own daemon.
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" &
starting_gwA=$!
topo_gateway gwB "$work/gwB.lsp" "$work/ike.settings" || fail "gwB did not start"
wait $starting_gwA || fail "gwA did not start"
for gw in gwA gwB; do
    topo_wait_log $gw "Security policy activated successfully" 30 || fail "$gw did not activate its policy"
    ! grep -F "Undefined alg names" "$work/$gw/var/tolvane/log/bin_log.txt" || fail "$gw lacks algorithms"
done
echo "both gateways run with their policies"


step "hostA's first ping: gwA requests a bundle and negotiates"
# tshark on gwB's end of the wan sees every packet between the gateways,
# on hostB's link what hostB received.
capture "$ns_gwB" wan "$work/wan.pcap"
capture "$ns_hostB" eth0 "$work/hostB.pcap"
ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 || true
topo_wait_log gwA "Request to create IPsec SA bundle. Selector: remote: $addr_hostB:icmp:8.0, local: $addr_hostA:icmp:8.0,  filter: f_tunnel, ipsec rule: r_tunnel" 30 ||
    fail "gwA did not request a bundle for the ping"
if [ $version -eq 2 ]; then
    topo_wait_log gwA "Exchange completed (Initiator, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH did not complete"
    topo_wait_log gwB "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwB's IKE_AUTH did not complete"
fi
ping_passes || fail "no ping passed between the host networks"
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 $addr_hostB >/dev/null || fail "pings lost in the tunnel"
echo "ping passes through the tunnel"

step "module 3 on each side lists the bundle, SPIs crosswise"
read -r a_in a_out <<<"$(one_bundle gwA)"
read -r b_in b_out <<<"$(one_bundle gwB)"
[ "$a_in" = "$b_out" ] && [ "$a_out" = "$b_in" ] && [ "$a_in" != - ] ||
    fail "SPIs not crosswise: gwA in/out $a_in/$a_out, gwB in/out $b_in/$b_out"
echo "gwA in/out $a_in/$a_out, gwB in/out $b_in/$b_out"

if [ $full -eq 1 ]; then
    step "a checked TCP transfer between the host networks"
    head -c $((4 * 1048576)) /dev/urandom >"$work/send.bin"
    ip netns exec "$ns_hostB" timeout 120 /usr/bin/python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 5001)); s.listen(1)
c, _ = s.accept()
with open(sys.argv[1], "wb") as f:
    while True:
        b = c.recv(65536)
        if not b: break
        f.write(b)' "$work/recv.bin" &
    listener=$!
    for _ in $(seq 100); do ip netns exec "$ns_hostB" ss -ltn | grep -q ":5001 " && break; sleep 0.1; done
    ip netns exec "$ns_hostA" timeout 120 /usr/bin/python3 -c 'import socket, sys
s = socket.create_connection((sys.argv[1], 5001), timeout=60); s.sendall(open(sys.argv[2], "rb").read()); s.close()' \
        $addr_hostB "$work/send.bin" || fail "the transfer did not pass"
    wait $listener || fail "hostB's receiver failed"
    [ "$(sha256sum <"$work/send.bin")" = "$(sha256sum <"$work/recv.bin")" ] || fail "the digests differ"
    echo "4 MiB passed, sha256 equal at both ends"
fi
stop_captures

step "the wan carries only IKE and ESP (and the gateways' ARP)"
others=$(tshark -r "$work/wan.pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
    grep -v -E ':(isakmp|esp)(:|$)|ethertype:arp$' || true)
[ -z "$others" ] || fail "other packets on the wan: $others"
[ "$(tshark -r "$work/wan.pcap" -Y esp 2>/dev/null | wc -l)" -ge 2 ] || fail "no ESP on the wan"
keys=$work/gwA/var/tolvane/log/esp_sa
if [ -f "$keys" ]; then
    mkdir -p "$work/wireshark"
    cp "$keys" "$work/wireshark/esp_sa"
    # The echo requests from hostA inside the ESP, as hostB received them.
    inner=$(WIRESHARK_CONFIG_DIR=$work/wireshark tshark -r "$work/wan.pcap" -o esp.enable_encryption_decode:TRUE \
        -Y "esp && icmp.type == 8 && ip.src == $addr_hostA" -T fields -e icmp.ident -e icmp.seq -e data.data 2>/dev/null)
    received=$(tshark -r "$work/hostB.pcap" -Y "icmp.type == 8 && ip.src == $addr_hostA" -T fields \
        -e icmp.ident -e icmp.seq -e data.data 2>/dev/null)
    [ -n "$inner" ] || fail "tshark did not decrypt the ESP with the key file"
    # The requests both captures hold (each may miss one at its edges) are
    # equal byte for byte.
    common=$(join -t "$(printf '\t')" <(echo "$inner" | awk -F'\t' '{print $1 ":" $2 "\t" $3}' | sort) \
        <(echo "$received" | awk -F'\t' '{print $1 ":" $2 "\t" $3}' | sort))
    [ -n "$common" ] || fail "no request in both captures: $inner // hostB: $received"
    differing=$(echo "$common" | awk -F'\t' '$2 != $3')
    [ -z "$differing" ] || fail "decrypted packets differ from what hostB received: $differing"
    echo "tshark decrypts the ESP with gwA's key file: $(echo "$common" | wc -l) echo requests equal to hostB's"
else
    echo "no key file (a build without KORMINE_KEYFILE): ESP left undecrypted"
fi

# Module 3 command 7 on gwA for its bundle (if it lists one); gwA's module 3
# lists none afterwards.
delete_bundle() {
    local id answer
    id=$(topo_bundles gwA | awk '{print $1}')
    [ -n "$id" ] || return 0
    answer=$(topo_tunnelq gwA call 3 7 \
        "$(/usr/bin/python3 -c 'import struct, sys; print(struct.pack("<I", int(sys.argv[1])).hex())' "$id")") ||
        fail "command 7 refused: $answer"
    no_bundles gwA || fail "gwA still lists the bundle: $(topo_bundles gwA)"
}
gwA_tunneld() { ip netns pids "$ns_gwA" | xargs -r ps -o pid=,comm= -p | awk '$2 == "tunneld" {print $1}'; }
if [ $full -eq 1 ]; then
    step "module 3 command 7 on gwA deletes the bundle on both sides"
    [ -n "$(topo_bundles gwA)" ] || fail "gwA lists no bundle"
    delete_bundle
    no_bundles gwB || gap "gwB still lists the deleted bundle: $(topo_bundles gwB)"
    requests=$(grep -cF "Request to create IPsec SA bundle" "$work/gwA/var/tolvane/log/bin_log.txt")
    ping_passes || fail "no ping passed after the delete"
    # The event log is written behind the events.
    for _ in $(seq 100); do
        [ "$(grep -cF "Request to create IPsec SA bundle" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$requests" ] && break
        sleep 0.1
    done
    [ "$(grep -cF "Request to create IPsec SA bundle" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$requests" ] ||
        fail "the next ping did not negotiate anew"
    read -r n_in n_out <<<"$(one_bundle gwA)"
    [ "$n_in" != "$a_in" ] || fail "the bundle kept its SPI $a_in"
    # The new IKE SA's INITIAL_CONTACT takes the old bundle from gwB at the latest.
    read -r b_in b_out <<<"$(one_bundle gwB)"
    [ "$n_in" = "$b_out" ] && [ "$n_out" = "$b_in" ] || fail "new SPIs not crosswise: gwB in/out $b_in/$b_out"
    echo "deleted; the next ping negotiated SPIs $n_in/$n_out"

    step "SIGINT under traffic ends gwA's tunneld; its injected routes are deleted"
    routes=$(ip -n "$ns_gwA" route show table 111)
    [ -n "$routes" ] || fail "gwA injected no route for the bundle"
    deleted=$(grep -cE "Route entry (force )?del\. Interface: wan \([0-9]+\), subnet: 10\.81\.2\.0" \
        "$work/gwA/var/tolvane/log/bin_log.txt" || true)
    ip netns exec "$ns_hostA" ping -q -i 0.05 -c 200 -W 1 $addr_hostB >/dev/null 2>&1 &
    traffic=$!
    pid=$(gwA_tunneld)
    kill -INT "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$pid" 2>/dev/null || fail "tunneld did not end on SIGINT"
    kill "$traffic" 2>/dev/null || true
    wait "$traffic" 2>/dev/null || true
    tail -n 1 "$work/gwA/var/tolvane/log/tunneld_init.log" | grep -q "finalizing module log subsystem *done" ||
        fail "tunneld did not finish its stop: $(tail -n 3 "$work/gwA/var/tolvane/log/tunneld_init.log")"
    ! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
        fail "tunneld crashed on SIGINT"
    # With its bundle (at stop the SA database frees it first) or, left over, by force.
    [ "$(grep -cE "Route entry (force )?del\. Interface: wan \([0-9]+\), subnet: 10\.81\.2\.0" "$work/gwA/var/tolvane/log/bin_log.txt")" \
        -gt "$deleted" ] || fail "no route deletion logged at stop"
    [ -z "$(ip -n "$ns_gwA" route show table 111)" ] || fail "injected routes left: $(ip -n "$ns_gwA" route show table 111)"
    echo "tunneld ended cleanly; routes deleted: $(echo "$routes" | tr '\n' ';')"

    step "a restart activates the stored policy and carries the traffic again"
    grep -v "^tunneld " "$work/gwA/var/run/scripts-run.pids" >"$work/pids" || true
    cp "$work/pids" "$work/gwA/var/run/scripts-run.pids"
    (export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA; tree_start_daemon "$work/gwA") ||
        fail "gwA's tunneld did not start again"
    topo_wait_log gwA "Security policy activated from config DB" 30 || fail "gwA did not activate its stored policy"
    ping_passes 40 || fail "no ping passed after the restart"
    echo "the stored policy carries the traffic again"
fi

if [ $version -eq 1 ]; then
    # Our pair only: charon's connection here is IKEv2.
    for gw in gwA gwB; do
        [ -n "$(ip netns pids "$(topo_ns_ $gw)" | xargs -r ps -o comm= -p | grep -x tunneld)" ] ||
            fail "$gw's tunneld is gone"
    done
    passed
fi

# charon's child SA as swanctl lists it: "SPI_IN SPI_OUT" (upper-case hex).
charon_spis() {
    /usr/bin/python3 "$here/charon_gw.py" sas "$work/charon" |
        awk '/INSTALLED/ {p = 1} p && $1 == "in" {i = $2} p && $1 == "out" {o = $2}
             END {sub(/,.*/, "", i); sub(/,.*/, "", o); print toupper(i), toupper(o)}'
}
charon_crosswise() {
    local c_in c_out g_in g_out
    read -r c_in c_out <<<"$(charon_spis)"
    read -r g_in g_out <<<"$(one_bundle gwA)"
    [ -n "$c_in" ] && [ "$c_in" = "$g_out" ] && [ "$c_out" = "$g_in" ] ||
        fail "SPIs not crosswise with charon: gwA in/out $g_in/$g_out, charon in/out $c_in/$c_out: $(/usr/bin/python3 "$here/charon_gw.py" sas "$work/charon")"
    echo "gwA in/out $g_in/$g_out, charon in/out $c_in/$c_out"
}

step "charon (kernel-libipsec, ESP in UDP 4500) in gwB's place, as responder"
tree_stop "$work/gwB"
inits=$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")
if [ $auth = a_psk ]; then
    /usr/bin/python3 "$here/charon_gw.py" start-psk "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
        10.81.1.0/24 "$topo_psk" $esp || fail "charon did not start"
else
    /usr/bin/python3 "$here/charon_gw.py" start "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
        10.81.1.0/24 "$work/pki/gwB.pem" "$work/pki/gwB.key" "$work/pki/ca.pem" $esp || fail "charon did not start"
fi
charon_up=1
# gwA still holds the SA with the gateway charon replaced: it goes with the delete.
delete_bundle
capture "$ns_gwB" wan "$work/charon-wan.pcap"
ping_passes 40 || fail "no ping passed through charon's tunnel: $(stop_captures; tshark -r "$work/charon-wan.pcap" 2>&1 | tail -n 12)"
for _ in $(seq 100); do
    [ "$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$inits" ] && break
    sleep 0.1
done
[ "$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$inits" ] ||
    fail "gwA did not negotiate with charon"
charon_crosswise
# The IKE SA's secrets that charon logged (the Diffie-Hellman secret and
# the SK_* keys, both sides know them) are nowhere in gwA's logs.
secrets=$(/usr/bin/python3 "$here/charon_gw.py" keys "$work/charon")
[ "$(echo "$secrets" | grep -c .)" -ge 8 ] || fail "charon logged no IKE SA keys: $secrets"
while read -r name value; do
    for log in "$work/gwA/var/tolvane/log/"*; do
        [ "$(basename "$log")" != esp_sa ] || continue
        if grep -qi -- "$value" "$log" || grep -qi -- "$(echo "$value" | sed 's/../& /g; s/ $//')" "$log"; then
            fail "$name is in $log"
        fi
    done
done <<<"$secrets"
echo "ping passes through the tunnel with charon; no IKE SA secret in gwA's logs"

if [ $full -eq 1 ]; then
    step "charon as initiator"
    # --force: charon sends its DELETE without waiting for the answer.
    /usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon" --terminate --ike t --force >/dev/null ||
        fail "swanctl --terminate failed"
    if ! no_bundles gwA; then
        gap "gwA kept the bundle charon terminated: $(topo_bundles gwA)"
        delete_bundle
    fi
    /usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon" --initiate --child c --timeout 30 >"$work/initiate.out" ||
        fail "charon's initiation failed: $(cat "$work/initiate.out")"
    topo_wait_log gwA "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH as responder did not complete"
    ping_passes || fail "no ping passed through charon's tunnel"
    charon_crosswise
fi
passed
