#!/usr/bin/env bash
# Two of our gateways protect the traffic between two host networks: each
# gateway a product tree made by scripts/run's preparation, with the policy
# file as its system policy, in a network namespace of its own.
#   gateway_test.sh [--full|--short] [--no-stop] [--ikev1] [--psk|--rsa] [--cbc] BIN
# Exits 77 with the reason when root or a program is missing. With the
# preshared key gw-psk (on the tokens), IKEv2 and ESP AES-GCM-128 the ctest
# case wants: hostA's first ping making gwA request a bundle and negotiate,
# IKE_AUTH completed in both roles, ping passing, module 3 on both sides
# listing the bundle with the SPIs crosswise, only IKE and ESP on the wan,
# which tshark decrypts with the key file of a KORMINE_KEYFILE build (the
# inner packets equal those hostB received); module 3 command 7 on either
# gateway deleting the bundle on both sides and the next ping negotiating
# one bundle anew; SIGINT under traffic (no crash, injected routes deleted)
# and a restart activating the stored policy. Then charon (kernel-libipsec,
# ESP in UDP 4500) in gwB's place as responder: ping passing, its SPIs
# crosswise with gwA's, tshark decrypting the ESP with charon's child keys
# (and with our key file); and as initiator: its terminate answered and our
# bundle gone, its child SA and IKE SA rekeys carrying the traffic, its
# child's terminate taking our bundle. None of the keys charon logged (IKE
# SA secrets, child keys) is in gwA's event log or syslog (a socket of the
# test's own), nor, in a KORMINE_KEYFILE build, any key of the key files in
# either gateway's; a build without it holds no key-noting code (nm).
# --full adds a checked TCP transfer; --short leaves out the deletes, the
# stop, the restart and charon as initiator, --no-stop the stop and the
# restart. --ikev1 negotiates Main Mode
# instead (our pair only), --rsa authenticates with the tokens'
# certificates (charon with the same certificates), --cbc protects with
# AES-CBC-256/HMAC-SHA2-256.
set -euo pipefail
full=0 short=0 stop=1 version=2 auth=a_psk cipher=AES-GCM-K128-H128 integrity=NONE esp=aes128gcm16
while [ $# -gt 1 ]; do
    case "$1" in
        --full) full=1 ;;
        --short) short=1 ;;
        --no-stop) stop=0 ;;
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

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark ping swanctl unshare nm

work=$(mktemp -d /tmp/gateway-test-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
captures=()
syslog_pid=
finish() {
    local status=$?
    local pid
    echo "== [${SECONDS}s] stop"
    for pid in "${captures[@]}" $syslog_pid; do kill "$pid" 2>/dev/null || true; done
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
step() { echo "== [${SECONDS}s] $*"; }
# The end of a passing run: the gateways (and charon) stop, and none of
# their programs reported a sanitizer finding or a crash on the way.
passed() {
    local charon_stop=
    if [ -n "${charon_up:-}" ]; then
        /usr/bin/python3 "$here/charon_gw.py" stop "$work/charon" &
        charon_stop=$!
        charon_up=
    fi
    topo_down
    [ -z "$charon_stop" ] || wait "$charon_stop" || true
    local found
    found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
        "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
    [ -z "$found" ] || fail "reports in $(echo "$found" | tr '\n' ' '): $(grep -h -m 3 -E "Sanitizer|runtime error" $found)"
    echo passed
    exit 0
}

# tshark capturing into FILE on each NS IFACE pair, once each says it captures.
#   capture FILE NS IFACE [FILE NS IFACE]...
capture() {
    local files=() file
    while [ $# -ge 3 ]; do
        ip netns exec "$2" tshark -i "$3" -w "$1" >"$1.out" 2>&1 &
        captures+=($!)
        files+=("$1")
        shift 3
    done
    # "Capture started" comes once it captures ("Capturing on" before).
    for file in "${files[@]}"; do
        for _ in $(seq 300); do grep -q "Capture started" "$file.out" && continue 2; sleep 0.1; done
        fail "tshark did not start: $(cat "$file.out")"
    done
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
# Waits up to 10 seconds for a command to succeed.
eventually() {
    for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
    return 1
}
# The bundles of GW: "SPI_IN SPI_OUT" a line.
lists_none() { [ -z "$(topo_bundle_spis "$1")" ]; }
no_bundles() { eventually lists_none "$1"; }
# Event log lines of GW with a fixed text.
log_count() { grep -cF -- "$2" "$work/$1/var/tolvane/log/bin_log.txt" || true; }

# The echo requests from hostA inside the ESP of the capture WAN, decrypted
# by tshark with the ESP SA table TABLE, equal those hostB's capture HOSTB
# holds (each capture may miss one at its edges); WHAT names the table.
decrypted_equal() {
    local wan=$1 hostb=$2 table=$3 what=$4 conf=$work/wireshark-$RANDOM inner received common differing
    mkdir -p "$conf"
    cp "$table" "$conf/esp_sa"
    inner=$(WIRESHARK_CONFIG_DIR=$conf tshark -r "$wan" -o esp.enable_encryption_decode:TRUE \
        -Y "esp && icmp.type == 8 && ip.src == $addr_hostA" -T fields -e icmp.ident -e icmp.seq -e data.data 2>/dev/null)
    received=$(tshark -r "$hostb" -Y "icmp.type == 8 && ip.src == $addr_hostA" -T fields \
        -e icmp.ident -e icmp.seq -e data.data 2>/dev/null)
    [ -n "$inner" ] || fail "tshark did not decrypt the ESP with $what"
    common=$(join -t "$(printf '\t')" <(echo "$inner" | awk -F'\t' '{print $1 ":" $2 "\t" $3}' | sort) \
        <(echo "$received" | awk -F'\t' '{print $1 ":" $2 "\t" $3}' | sort))
    [ -n "$common" ] || fail "no request in both captures: $inner // hostB: $received"
    differing=$(echo "$common" | awk -F'\t' '$2 != $3')
    [ -z "$differing" ] || fail "decrypted packets differ from what hostB received: $differing"
    echo "tshark decrypts the ESP with $what: $(echo "$common" | wc -l) echo requests equal to hostB's"
}

topo_policy gwA $auth $cipher $integrity >"$work/gwA.lsp"
topo_policy gwB $auth $cipher $integrity >"$work/gwB.lsp"
# Deleted inbound SAs go after a second (5 by default): the deletes and
# rekeys below wait for that.
topo_ike_settings $version IPSEC_DELAYED_DELETE_IN_SA=1 >"$work/ike.settings"

# The gateways' syslog: a socket of the test's own stands for /dev/log.
mkdir -p "$work/syslog"
/usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as f:
    while True:
        f.write(s.recv(65536) + b"\n")' "$work/syslog/sock" "$work/syslog/messages" &
syslog_pid=$!
export GATEWAY_SYSLOG=$work/syslog/sock
TREE_WRAP=$here/own_devlog.sh
topo_log="SYSLOG_ON=1"
eventually test -S "$work/syslog/sock" || fail "the syslog socket did not appear"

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
capture "$work/wan.pcap" "$ns_gwB" wan "$work/hostB.pcap" "$ns_hostB" eth0
ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 || true
topo_wait_log gwA "Request to create IPsec SA bundle. Selector: remote: $addr_hostB:icmp:8.0, local: $addr_hostA:icmp:8.0,  filter: f_tunnel, ipsec rule: r_tunnel" 30 ||
    fail "gwA did not request a bundle for the ping"
if [ $version -eq 2 ]; then
    topo_wait_log gwA "Exchange completed (Initiator, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH did not complete"
    topo_wait_log gwB "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwB's IKE_AUTH did not complete"
fi
if [ $auth = a_rsa ]; then
    # Each side proved itself with its token's key, and the other took the
    # certificate it sent.
    for gw in gwA gwB; do
        topo_wait_log $gw "Local certificate is selected: O=Kormine test,CN=$gw" 10 || fail "$gw selected no certificate of its own"
    done
    if [ $version -eq 2 ]; then
        for gw in gwA gwB; do
            # (the event log writes the record's tabs as \x09)
            topo_wait_log $gw 'Peer Auth:\x09Method=Signature, Algorithm=RSA' 10 ||
                fail "$gw's peer did not authenticate with an RSA signature"
        done
    fi
fi
ping_passes || fail "no ping passed between the host networks"
# -w: each ping waits for its replies (else, once replies came, it waits two
# round trips for the last, too short on a loaded machine).
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in the tunnel"
echo "ping passes through the tunnel"

step "module 3 on each side lists the bundle, SPIs crosswise"
topo_crosswise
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
    decrypted_equal "$work/wan.pcap" "$work/hostB.pcap" "$keys" "gwA's key file"
else
    echo "no key file (a build without KORMINE_KEYFILE): ESP left undecrypted here"
fi

# Module 3 command 7 on GW (gwA unless given) for its bundle (if it lists
# one); GW's module 3 lists none afterwards.
delete_bundle() {
    local gw=${1:-gwA} id answer
    id=$(topo_bundles $gw | awk '{print $1}')
    [ -n "$id" ] || return 0
    answer=$(topo_tunnelq $gw call 3 7 \
        "$(/usr/bin/python3 -c 'import struct, sys; print(struct.pack("<I", int(sys.argv[1])).hex())' "$id")") ||
        fail "command 7 refused: $answer"
    no_bundles $gw || fail "$gw still lists the bundle: $(topo_bundles $gw)"
}
requests_above() { [ "$(log_count gwA "Request to create IPsec SA bundle")" -gt "$1" ]; }

if [ $short -eq 0 ]; then
    # On the initiator's side, then on the responder's.
    for gw in gwA gwB; do
        other=gwB
        [ $gw = gwA ] || other=gwA
        step "module 3 command 7 on $gw deletes the bundle on both sides"
        topo_one_bundle gwA && o_in=$one_in
        delete_bundle $gw
        no_bundles $other || fail "$other still lists the deleted bundle: $(topo_bundles $other)"
        requests=$(log_count gwA "Request to create IPsec SA bundle")
        ping_passes || fail "no ping passed after the delete"
        # The event log is written behind the events.
        eventually requests_above "$requests" || fail "the next ping did not negotiate anew"
        # Echo requests and replies both pass before the bundles are counted: a
        # child SA carrying one direction only would make the other side ask for
        # another.
        ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in the new tunnel"
        topo_one_bundle gwA && n_in=$one_in n_out=$one_out
        [ "$n_in" != "$o_in" ] || fail "the bundle kept its SPI $o_in"
        topo_one_bundle gwB && b_in=$one_in b_out=$one_out
        [ "$n_in" = "$b_out" ] && [ "$n_out" = "$b_in" ] || fail "new SPIs not crosswise: gwB in/out $b_in/$b_out"
        echo "deleted; the next ping negotiated SPIs $n_in/$n_out"
    done

    if [ $stop -eq 1 ]; then
        gwA_tunneld() { ip netns pids "$ns_gwA" | xargs -r ps -o pid=,comm= -p | awk '$2 == "tunneld" {print $1}'; }
        step "SIGINT under traffic ends gwA's tunneld; its injected routes are deleted"
        routes=$(ip -n "$ns_gwA" route show table 111)
        [ -n "$routes" ] || fail "gwA injected no route for the bundle"
        route_deletions='Route entry (force )?del\. Interface: wan \([0-9]+\), subnet: 10\.81\.2\.'
        deleted=$(grep -cE "$route_deletions" "$work/gwA/var/tolvane/log/bin_log.txt" || true)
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
        [ "$(grep -cE "$route_deletions" "$work/gwA/var/tolvane/log/bin_log.txt")" -gt "$deleted" ] ||
            fail "no route deletion logged at stop"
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
fi

# None of the keys on stdin ("NAME HEX" lines), in any form tshark, a hex
# dump or a log line could show them (the first 16 bytes, contiguous, byte
# by byte or with colons, either case), is in the log directories of the
# gateways named or in their syslog; the key files of a KORMINE_KEYFILE
# build (esp_sa, ike_sa, ikev2_decryption_table) hold them by design. The
# file CONTROL, where they were learnt, must show them to the same search.
#   keys_nowhere CONTROL GW...
keys_nowhere() {
    local control=$1 gw value part file files=()
    shift
    for gw in "$@"; do
        for file in "$work/$gw/var/tolvane/log/"*; do
            case "$(basename "$file")" in esp_sa | ike_sa | ikev2_decryption_table) continue ;; esac
            [ -f "$file" ] && files+=("$file")
        done
    done
    files+=("$work/syslog/messages")
    while read -r _ value; do
        part=${value:0:32}
        printf '%s\n' "$part" "$(echo "$part" | sed 's/../& /g; s/ $//')" "$(echo "$part" | sed 's/../&:/g; s/:$//')"
    done >"$work/key-forms"
    [ -s "$work/key-forms" ] || fail "no keys to search for"
    grep -qiF -f "$work/key-forms" "$control" || fail "the search finds no key in $control"
    for file in "${files[@]}"; do
        ! grep -qiF -f "$work/key-forms" "$file" || fail "a key is in $file: $(grep -oiF -f "$work/key-forms" "$file" | head -n 3)"
    done
}
# The keys of a key file: "NAME HEX" lines.
key_file_keys() {
    awk -F'","' '{sub(/^0x/, "", $6); sub(/"$/, "", $8); sub(/^0x/, "", $8)
                  print "esp_" $4 "_cipher", $6; if ($8 != "") print "esp_" $4 "_integrity", $8}' "$1"
}
if [ -f "$keys" ]; then
    cat "$work/gwA/var/tolvane/log/esp_sa" "$work/gwB/var/tolvane/log/esp_sa" >"$work/pair-keys.csv"
    key_file_keys "$work/pair-keys.csv" | keys_nowhere "$work/pair-keys.csv" gwA gwB
    echo "none of the $(wc -l <"$work/pair-keys.csv") ESP SAs' keys of the key files is in the gateways' event logs or syslog"
fi

if [ $version -eq 1 ]; then
    # Our pair only: charon's connection here is IKEv2.
    [ -n "$(ip netns pids "$ns_gwB" | xargs -r ps -o comm= -p | grep -x tunneld)" ] || fail "gwB's tunneld is gone"
    passed
fi

charon() { /usr/bin/python3 "$here/charon_gw.py" "$1" "$work/charon" "${@:2}"; }
# charon's installed child SAs: "SPI_IN SPI_OUT" a line.
charon_children() { charon state | awk '$1 == "CHILD" && $3 == "INSTALLED" {print $4, $5}'; }
# charon's established IKE SA: "SPI_I SPI_R".
charon_ike() { charon state | awk '$1 == "IKE" && $5 == "ESTABLISHED" {print $3, $4}'; }
# One bundle on gwA and one installed child on charon, SPIs crosswise
# (no output); fails quietly otherwise, for eventually.
crosswise_now() {
    local g c
    g=$(topo_bundle_spis gwA)
    c=$(charon_children)
    [ "$(echo "$g" | grep -c .)" -eq 1 ] && [ "$(echo "$c" | grep -c .)" -eq 1 ] || return 1
    read -r g_in g_out <<<"$g"
    read -r c_in c_out <<<"$c"
    [ "$c_in" = "$g_out" ] && [ "$c_out" = "$g_in" ]
}
charon_crosswise() {
    eventually crosswise_now ||
        fail "not one SA pair crosswise: gwA lists $(topo_bundle_spis gwA | tr '\n' ';') charon: $(charon sas)"
    echo "gwA in/out $g_in/$g_out, charon in/out $c_in/$c_out"
}

step "charon (kernel-libipsec, ESP in UDP 4500) in gwB's place, as responder"
tree_stop "$work/gwB"
inits=$(log_count gwA "Exchange completed (Initiator, IKE SA Init)")
if [ $auth = a_psk ]; then
    charon start-psk "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "$topo_psk" $esp ||
        fail "charon did not start"
else
    charon start "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "$work/pki/gwB.pem" \
        "$work/pki/gwB.key" "$work/pki/ca.pem" $esp || fail "charon did not start"
fi
charon_up=1
# gwA still holds the SA with the gateway charon replaced: it goes with the delete.
delete_bundle
capture "$work/charon-wan.pcap" "$ns_gwB" wan "$work/charon-hostB.pcap" "$ns_hostB" eth0
ping_passes 40 || fail "no ping passed through charon's tunnel: $(stop_captures; tshark -r "$work/charon-wan.pcap" 2>&1 | tail -n 12)"
inits_above() { [ "$(log_count gwA "Exchange completed (Initiator, IKE SA Init)")" -gt "$inits" ]; }
eventually inits_above || fail "gwA did not negotiate with charon"
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in charon's tunnel"
stop_captures
charon_crosswise
if [ $auth = a_rsa ]; then
    grep -qE "authentication of '$addr_gwA_wan' with RSA.* successful" "$work/charon/charon.log" ||
        fail "charon did not take gwA's RSA signature: $(grep "authentication of" "$work/charon/charon.log")"
fi
charon esp-table $addr_gwB_wan $addr_gwA_wan $esp >"$work/charon-esp_sa" || fail "no ESP SA table from charon's keys"
decrypted_equal "$work/charon-wan.pcap" "$work/charon-hostB.pcap" "$work/charon-esp_sa" "charon's child keys"
[ ! -f "$keys" ] || decrypted_equal "$work/charon-wan.pcap" "$work/charon-hostB.pcap" "$keys" "gwA's key file"

if [ $short -eq 0 ]; then
    step "charon as initiator: terminate, initiate, rekeys"
    charon swanctl --terminate --ike t --timeout 20 >"$work/terminate.out" ||
        fail "charon's terminate was not answered: $(cat "$work/terminate.out")"
    no_bundles gwA || fail "gwA kept the bundle charon terminated: $(topo_bundles gwA)"
    [ -z "$(charon state)" ] || fail "charon still lists: $(charon sas)"
    charon swanctl --initiate --child c --timeout 30 >"$work/initiate.out" ||
        fail "charon's initiation failed: $(cat "$work/initiate.out")"
    topo_wait_log gwA "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH as responder did not complete"
    ping_passes || fail "no ping passed through charon's tunnel"
    charon_crosswise
    old_out=$g_out ike_before=$(charon_ike)

    # The child SA rekey: the new pair replaces the old on both sides.
    charon swanctl --rekey --child c >"$work/rekey.out" || fail "charon's child rekey failed: $(cat "$work/rekey.out")"
    rekeyed_child() { crosswise_now && [ "$g_out" != "$old_out" ]; }
    eventually rekeyed_child ||
        fail "the child SA rekey did not replace the pair: gwA lists $(topo_bundle_spis gwA | tr '\n' ';') charon: $(charon sas)"
    ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost after the child SA rekey"
    echo "child SA rekeyed: gwA in/out $g_in/$g_out"

    # The IKE SA rekey: the new IKE SA takes the child SA over.
    charon swanctl --rekey --ike t >"$work/rekey.out" || fail "charon's IKE SA rekey failed: $(cat "$work/rekey.out")"
    rekeyed_ike() { local now; now=$(charon_ike); [ -n "$now" ] && [ "$now" != "$ike_before" ] && [ "$(echo "$now" | grep -c .)" -eq 1 ]; }
    eventually rekeyed_ike || fail "the IKE SA was not rekeyed: $(charon sas)"
    ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost after the IKE SA rekey"
    charon_crosswise
    echo "IKE SA rekeyed: $ike_before -> $(charon_ike)"

    # The child's terminate goes over the new IKE SA and takes our bundle.
    charon swanctl --terminate --child c --timeout 20 >"$work/terminate.out" ||
        fail "charon's child terminate was not answered: $(cat "$work/terminate.out")"
    no_bundles gwA || fail "gwA kept the child SA charon terminated: $(topo_bundles gwA)"
fi

step "none of charon's keys is in gwA's event log or syslog"
grep -qF "Exchange completed" "$work/syslog/messages" || fail "the gateways' syslog holds no IKE events"
charon keys >"$work/charon-keys" || fail "charon's keys unreadable"
[ "$(grep -c "^child_" "$work/charon-keys")" -ge 2 ] || fail "charon logged no child keys: $(cat "$work/charon-keys")"
[ "$(grep -c "^ike_" "$work/charon-keys")" -ge 8 ] || fail "charon logged no IKE SA keys: $(cat "$work/charon-keys")"
keys_nowhere "$work/charon/charon.log" gwA <"$work/charon-keys"
if [ -f "$keys" ]; then
    echo "$(wc -l <"$work/charon-keys") keys searched (the key file of this KORMINE_KEYFILE build aside)"
else
    # A build without the key file holds no code that notes or writes keys.
    writers=$(nm -C "$bin/tunneld" "$bin/../lib/libcryptofront.so" | grep -E "keyfile|keynote" || true)
    [ -z "$writers" ] || fail "a build without the key file holds its code: $writers"
    echo "$(wc -l <"$work/charon-keys") keys searched in a build without the key file: none found"
fi
passed
