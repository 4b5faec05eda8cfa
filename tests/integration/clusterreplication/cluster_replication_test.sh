#!/usr/bin/env bash
# IKE SA replication between two of our gateways (cluster_pair.sh): gwA
# active, gwB passive, charon as the peer of the cluster's address. Checked:
#   - the IKE SA charon negotiates with gwA appears on gwB (bridge module 2)
#     with the same reference, SPIs (charon's too), version, addresses,
#     identities and rule, marked as coming from the cluster; a later
#     exchange (charon's DPD) raises gwA's message counters and gwB's follow;
#   - charon's terminate of the IKE SA removes it from both nodes;
#   - a fresh SA exported while gwB's input is cut: its next update (a
#     DPD) makes gwB ask for it, and gwA's export brings it;
#   - gwB's tunneld restarted (passive from its stored settings) gets the SA
#     back through its get-all request;
#   - takeover: gwA stopped, the cluster's address moved to
#     gwB, gwB made active (module 19 command 2): charon keeps the same IKE
#     SA established, gwB synchronises an IKEv2 SA's message IDs with it
#     and answers its DPDs; gwA started again is passive
#     and gets the SA from gwB, and charon's terminate removes it from both;
#   - a capture of the sync link: with a KEY none of the IKE SA keys charon
#     logged (SK_* of IKEv2, SKEYID_* of IKEv1) is in it; with an empty KEY
#     the datagrams are plain and the keys are there (so the capture did
#     hold the exports).
#   cluster_replication_test.sh [--ikev1] [--rsa] [--unicast] [--no-key] BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
version=2 auth=psk sync=multicast key="cluster test key $$"
while [ $# -gt 1 ]; do
    case $1 in
        --ikev1) version=1 ;;
        --rsa) auth=rsa ;;
        --unicast) sync=unicast ;;
        --no-key) key= ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
bin=$(cd "$1" && pwd)

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark swanctl iptables

work=$(mktemp -d /tmp/hareplic-test-XXXXXX)
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# shellcheck source=cluster_pair.sh
. "$top/tests/integration/clusterreplication/cluster_pair.sh"

finish() {
    local status=$?
    clp_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 80
        grep -E "\[(IKE|ENC|NET)\]" "$clp_charon_dir/charon.log" 2>/dev/null | grep -v "=>\|^ *[0-9]*: " |
            tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

# charon's established IKE SA as "SPI_I SPI_R" (lower-case hex).
charon_ike() {
    clp_charon state | awk '$1 == "IKE" && $5 == "ESTABLISHED" {print tolower($3), tolower($4)}'
}
# gwA's only SA, established, agreeing with charon's SPIs: its line in $one.
one_established() {
    clp_sas_count_is gwA 1 || return 1
    one=$sas_gwA
    local ike spi_i spi_r
    ike=$(charon_ike)
    [ -n "$ike" ] || return 1
    read -r spi_i spi_r <<<"$ike"
    # The record gives the initiator's SPI first, as charon does.
    [ "$(echo "$one" | awk '{print $2, $3}')" = "$spi_i $spi_r" ]
}
# Messages gwX received on the SA of reference $2.
received_on() { echo "$(clp_sas "$1")" | awk -v ref="$2" '$1 == ref {print $12}'; }
counters_follow() {
    local a b
    a=$(received_on gwA "$1") b=$(received_on gwB "$1")
    [ -n "$a" ] && [ "$a" -gt "$2" ] && [ "$a" = "$b" ]
}
initiate() {
    clp_charon swanctl --initiate --child c --timeout 30 >"$work/initiate.out" 2>&1 || true
    clp_wait 30 one_established || fail "no IKE SA between charon and gwA: $(cat "$work/initiate.out")
gwA: $(clp_sas gwA); charon: $(clp_charon state)"
}

step "two gateways as one cluster (IKEv$version, $auth, $sync, KEY $([ -n "$key" ] && echo set || echo empty))"
clp_up
topo_pki
clp_policy a_$auth >"$work/gwA.lsp"
cp "$work/gwA.lsp" "$work/gwB.lsp"
clp_settings gwA "$key" $sync $version
clp_settings gwB "$key" $sync $version
clp_start_pair
clp_capture "$work/sync.pcap"

step "charon negotiates with gwA; the IKE SA appears on gwB"
clp_charon_start $auth $version
initiate
echo "gwA: $one"
[ "$(echo "$one" | awk '{print $4, $10}')" = "$version k_peer" ] || fail "gwA's SA: $one"
clp_wait 30 clp_replicated "$one" || fail "gwB does not list gwA's SA: gwB: $(clp_sas gwB)"
ref=$(echo "$one" | awk '{print $1}')
first=$(echo "$one" | awk '{print $12}')

step "charon's DPD: gwA's counters grow and gwB's follow"
clp_wait $((clp_dpd * 10)) counters_follow "$ref" "$first" ||
    fail "gwB's counters do not follow gwA's: gwA $(clp_sas gwA); gwB $(clp_sas gwB)"
sent_updates=$(clp_stat gwA update_ike_sa.sent.messages)
[ "$sent_updates" -ge 1 ] || fail "gwA sent no update"

step "charon terminates the IKE SA: gone on both nodes"
clp_charon swanctl --terminate --ike t --timeout 30 >/dev/null || fail "swanctl --terminate failed"
clp_wait 30 clp_sas_count_is gwA 0 || fail "gwA still lists: $sas_gwA"
clp_wait 30 clp_sas_count_is gwB 0 || fail "gwB still lists: $sas_gwB"

step "a fresh IKE SA exported while gwB's input is cut: its next update makes gwB ask for it"
exported=$(clp_stat gwA create_ike_sa.sent.messages)
exported_more() { [ "$(clp_stat gwA create_ike_sa.sent.messages)" -gt "$exported" ]; }
clp_sync_input gwB drop
initiate
clp_wait 30 exported_more || fail "gwA did not export the fresh SA"
clp_sync_input gwB pass
clp_wait $((clp_dpd * 10)) clp_replicated "$one" || fail "gwB does not list the fresh SA: gwB: $(clp_sas gwB)"
[ "$(clp_stat gwB get_ike_sa.sent.messages)" -ge 1 ] && [ "$(clp_stat gwA get_ike_sa.recv.messages)" -ge 1 ] ||
    fail "gwB did not ask for the SA: $(clp_cluster gwB stats | grep get_ike_sa)"

step "gwB restarted: its get-all request brings the SA back"
requests=$(clp_stat gwA request_ike_sa_list.recv.messages)
clp_restart_daemon gwB
clp_wait 30 clp_mode_is gwB 1 || fail "gwB is not passive after its restart"
clp_wait 30 clp_replicated "$one" || fail "gwB did not get the SA back: gwB: $(clp_sas gwB)"
[ "$(clp_stat gwA request_ike_sa_list.recv.messages)" -gt "$requests" ] || fail "gwA saw no get-all request"
[ "$(clp_stat gwA request_ike_sa_list.recv.errors)" = 0 ] || fail "gwA refused a get-all request"

step "takeover: gwA stopped, its address on gwB, gwB active"
ike_before=$(charon_ike)
clp_move_address
clp_cluster gwB set-mode 2
clp_mode_is gwB 2 || fail "gwB is not active"
mark=$(wc -l <"$clp_charon_dir/charon.log")
# Two DPDs of charon answered after the takeover, the SA unchanged.
answered() {
    [ "$(tail -n +"$mark" "$clp_charon_dir/charon.log" | grep -cE "received packet: from $addr_cluster\[")" -ge 2 ]
}
clp_wait $((clp_dpd * 10)) answered || fail "gwB did not answer charon's DPDs: $(tail -n +"$mark" \
    "$clp_charon_dir/charon.log" | grep -E "packet|DPD|dead" | tail -n 20)"
[ "$(charon_ike)" = "$ike_before" ] || fail "charon's IKE SA changed: before $ike_before, now $(charon_ike)"
! tail -n +"$mark" "$clp_charon_dir/charon.log" | grep -qE "retransmit|giving up|deleting IKE_SA" ||
    fail "charon retransmitted or gave up: $(tail -n +"$mark" "$clp_charon_dir/charon.log" | grep -E "retransmit|giving up|deleting" | head)"
clp_wait 30 clp_sas_count_is gwB 1 || fail "gwB lost the SA: $sas_gwB"
# An IKEv2 SA's message IDs are synchronised with charon first (RFC 6311).
if [ "$version" = 2 ]; then
    topo_wait_log gwB "Message IDs synchronized" 30 ||
        fail "gwB did not synchronise the message IDs: $(grep -F "MID" "$work/gwB/var/tolvane/log/bin_log.txt" | tail -n 5)"
fi

step "gwA back as a passive node: the SA from gwB; charon's terminate removes it from both"
after=$sas_gwB
clp_return_gwA
clp_wait 30 clp_mode_is gwA 1 || fail "gwA is not passive after its start"
from_gwB() {
    clp_sas_count_is gwA 1 && [ "$(clp_identity "$sas_gwA")" = "$(clp_identity "$after")" ] &&
        [ "$(echo "$sas_gwA" | awk "{print \$13 % 2}")" = 1 ]
}
clp_wait 30 from_gwB || fail "gwA did not get gwB's SA: gwA $(clp_sas gwA); gwB $after"
clp_charon swanctl --terminate --ike t --timeout 30 >/dev/null || fail "swanctl --terminate failed"
clp_wait 30 clp_sas_count_is gwB 0 || fail "gwB still lists: $sas_gwB"
clp_wait 30 clp_sas_count_is gwA 0 || fail "gwA still lists: $sas_gwA"

step "the sync link's capture against charon's IKE SA keys"
clp_stop_captures
tshark -r "$work/sync.pcap" -Y "udp.port == $clp_port" -T fields -e data 2>/dev/null | tr -d ':\n' >"$work/sync.hex"
[ -s "$work/sync.hex" ] || fail "nothing on the sync link"
if [ "$version" = 2 ]; then names="Sk_d Sk_ai Sk_ar Sk_ei Sk_er"; else names="SKEYID_d SKEYID_a SKEYID_e"; fi
keys=$(/usr/bin/python3 - "$top" "$clp_charon_dir/charon.log" $names <<'PY'
import os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "integration", "ike"))
import charonlib as cl
text = open(sys.argv[2], errors="replace").read()
for name in sys.argv[3:]:
    for value in cl._hexdumps(text, name):
        print(name, value.hex())
PY
)
[ "$(echo "$keys" | grep -c .)" -ge 4 ] || fail "charon logged too few keys: $keys"
found=0
while read -r name hex; do
    if grep -q "$hex" "$work/sync.hex"; then found=$((found + 1)); fi
done <<<"$keys"
if [ -n "$key" ]; then
    [ $found = 0 ] || fail "$found of charon's keys in the clear on the sync link"
else
    [ $found -ge 1 ] || fail "no key of charon's in the plain exports"
fi

step "no datagram refused on either node (since its last start)"
for gw in gwA gwB; do
    [ "$(clp_stat $gw total.recv.errors)" = 0 ] ||
        fail "$gw refused datagrams: $(clp_cluster $gw stats | grep -E 'recv.(messages|errors)' | grep -v ' 0$' | tr '\n' ' ')"
done

step "stop"
clp_down
clp_no_reports
echo passed
