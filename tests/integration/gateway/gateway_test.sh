#!/usr/bin/env bash
# Two of our gateways protect the traffic between two host networks: each
# gateway a product tree made by scripts/run's preparation, with the policy
# file as its system policy, in a network namespace of its own.
#   gateway_test.sh [--full] [--ikev1] [--psk] BIN
# Exits 77 with the reason when root or a program is missing. The ctest case
# checks the road up to the IKE_AUTH exchange (policies activated, hostA's
# first ping making gwA request a bundle, IKE_SA_INIT completed in both
# roles, only IKE on the wan), then with charon in gwB's place up to its
# IKE_SA_INIT answer; --full also wants the tunnels: IKE_AUTH completed, ping
# passing, ESP on the wan that tshark decrypts with the key file of a
# KORMINE_KEYFILE build, charon listing its child SA. --ikev1 negotiates
# Main Mode instead of IKEv2, --psk authenticates with the preshared key
# gw-psk instead of the certificates (the key must be on the tokens).
set -euo pipefail
full=0 version=2 auth=a_rsa
while [ $# -gt 1 ]; do
    case "$1" in
        --full) full=1 ;;
        --ikev1) version=1 ;;
        --psk) auth=a_psk ;;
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
capture_pid=""
finish() {
    local status=$?
    [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null || true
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
step() { echo "== $*"; }

# IKEv2 with RSA-2048 certificates, ESP AES-GCM-128: the preshared key cannot
# be put on a SoftHSM2 token (it refuses the CKA_ID of the key's data object).
topo_policy gwA $auth AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_policy gwB $auth AES-GCM-K128-H128 NONE >"$work/gwB.lsp"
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
# tshark on gwB's end of the wan sees every packet between the gateways.
ip netns exec "$ns_gwB" tshark -i wan -w "$work/wan.pcap" >"$work/tshark.out" 2>&1 &
capture_pid=$!
# tshark says "Capture started" once it captures ("Capturing on" comes before).
for _ in $(seq 300); do grep -q "Capture started" "$work/tshark.out" && break; sleep 0.1; done
grep -q "Capture started" "$work/tshark.out" || fail "tshark did not start: $(cat "$work/tshark.out")"
ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 || true
topo_wait_log gwA "Request to create IPsec SA bundle. Selector: remote: $addr_hostB:icmp:8.0, local: $addr_hostA:icmp:8.0,  filter: f_tunnel, ipsec rule: r_tunnel" 30 ||
    fail "gwA did not request a bundle for the ping"
if [ $version -eq 2 ]; then
    topo_wait_log gwA "Exchange completed (Initiator, IKE SA Init)" 30 || fail "gwA's IKE_SA_INIT did not complete"
    topo_wait_log gwB "Exchange completed (Responder, IKE SA Init)" 30 || fail "gwB's IKE_SA_INIT did not complete"
fi
if [ $full -eq 1 ]; then
    [ $version -eq 1 ] ||
        topo_wait_log gwA "Exchange completed (Initiator, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH did not complete"
    passed=0
    for _ in $(seq 20); do
        if ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1; then passed=1; break; fi
    done
    [ $passed -eq 1 ] || fail "no ping passed between the host networks"
    echo "ping passes through the tunnel"
fi
kill -INT $capture_pid
wait $capture_pid 2>/dev/null || true
capture_pid=""

step "the wan carries only IKE and ESP (and the gateways' ARP)"
others=$(tshark -r "$work/wan.pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
    grep -v -E ':(isakmp|esp)(:|$)|ethertype:arp$' || true)
[ -z "$others" ] || fail "other packets on the wan: $others"
# IKE_SA_INIT (or Main Mode's first pair) at least: the rest may still be on its way.
first=34
[ $version -eq 2 ] || first=2
[ "$(tshark -r "$work/wan.pcap" -Y "isakmp.exchangetype == $first" 2>/dev/null | wc -l)" -ge 2 ] ||
    fail "no first IKE exchange on the wan"
if [ $full -eq 1 ]; then
    [ "$(tshark -r "$work/wan.pcap" -Y esp 2>/dev/null | wc -l)" -ge 2 ] || fail "no ESP on the wan"
    keys=$work/gwA/var/tolvane/log/esp_sa
    if [ -f "$keys" ]; then
        mkdir -p "$work/wireshark"
        cp "$keys" "$work/wireshark/esp_sa"
        inner=$(WIRESHARK_CONFIG_DIR=$work/wireshark tshark -r "$work/wan.pcap" -o esp.enable_encryption_decode:TRUE \
            -Y "esp && icmp" -T fields -e ip.src 2>/dev/null | sort -u)
        echo "$inner" | grep -q ",$addr_hostA" || fail "tshark did not decrypt the ESP with the key file"
        echo "tshark decrypts the ESP with gwA's key file"
    else
        echo "no key file (a build without KORMINE_KEYFILE): ESP left undecrypted"
    fi
fi

if [ $version -eq 1 ]; then
    # Our pair only: charon's connection here is IKEv2.
    for gw in gwA gwB; do
        [ -n "$(ip netns pids "$(topo_ns_ $gw)" | xargs -r ps -o comm= -p | grep -x tunneld)" ] ||
            fail "$gw's tunneld is gone"
    done
    echo "passed"
    exit 0
fi

step "charon (kernel-libipsec, ESP in UDP 4500) in gwB's place"
tree_stop "$work/gwB"
inits=$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")
/usr/bin/python3 "$here/charon_gw.py" start "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
    10.81.1.0/24 "$work/pki/gwB.pem" "$work/pki/gwB.key" "$work/pki/ca.pem" || fail "charon did not start"
charon_up=1
for _ in $(seq 100); do
    ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 && break
    [ "$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$inits" ] &&
        [ $full -eq 0 ] && break
done
[ "$(grep -cF "Exchange completed (Initiator, IKE SA Init)" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$inits" ] ||
    fail "gwA's IKE_SA_INIT with charon did not complete"
grep -q "IKE_SA_INIT response 0" "$work/charon/charon.log" || fail "charon did not answer IKE_SA_INIT"
# The IKE SA's secrets that charon logged (the Diffie-Hellman secret and
# the SK_* keys, both sides know them) are nowhere in gwA's logs.
secrets=$(/usr/bin/python3 "$here/charon_gw.py" keys "$work/charon")
[ "$(echo "$secrets" | grep -c .)" -ge 8 ] || fail "charon logged no IKE SA keys: $secrets"
while read -r name value; do
    for log in "$work/gwA/var/tolvane/log/"*; do
        if grep -qi -- "$value" "$log" || grep -qi -- "$(echo "$value" | sed 's/../& /g; s/ $//')" "$log"; then
            fail "$name is in $log"
        fi
    done
done <<<"$secrets"
echo "no IKE SA secret in gwA's logs"
if [ $full -eq 1 ]; then
    sas=$(/usr/bin/python3 "$here/charon_gw.py" sas "$work/charon")
    echo "$sas" | grep -q "INSTALLED" || fail "charon lists no child SA: $sas"
    ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null || fail "no ping passed through charon's tunnel"
    echo "ping passes through the tunnel with charon"
fi
echo "passed"
