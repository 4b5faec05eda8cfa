#!/usr/bin/env bash
# Rekeying under traffic between the two host networks of the gateway
# topology (topology.sh): a checked TCP stream from hostA to hostB and a ping
# at 20 per second run while the short child SA lifetimes of gwA's policy
# (and with IKEv2 the IKE SA's) expire. The stream goes on until the rekeys
# happened and it carried at least MB MiB; then both ends' sha256 digests
# must be equal, no ping may be missing, and the replaced SAs must have left
# IPSEC_DELAYED_DELETE_IN_SA seconds after their rekeys (378, 379). IKEv1
# deletes no SA through the peer for an expired lifetime: a replaced bundle
# stays until its own hard lifetime and the SA database then kills it at once
# (a longer IPSEC_DELAYED_DELETE_IN_SA there shows the kill is not deferred).
# Throughout, neither gateway lists more than two bundles, and neither gets
# a packet on an SA before it installed that SA.
# Then charon (kernel-libipsec) in gwB's place, IKEv2: the same (the stream
# paced below what charon takes) with our lifetimes and with charon's own
# rekeys (swanctl --rekey) of the child and the IKE SA.
#   traffic_test.sh [--ikev1] [--both] [--mb MB] [--pace MIBPS] BIN   (MB 200 unless given)
# --pace: our pair's stream in MiB/s (0, unpaced, unless given).
# --both: gwB's policy has gwA's short lifetimes too, so rekeys start on
# either side and may meet, and with IKEv1 both have a short IKE SA lifetime
# as well (our pair only).
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
version=2 mib=200 pace=0 both=
while [ $# -gt 1 ]; do
    case "$1" in
        --ikev1) version=1 ;;
        --both) both=1 ;;
        --mb) mib=$2; shift ;;
        --pace) pace=$2; shift ;;
        *) break ;;
    esac
    shift
done
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

# shellcheck source=topology.sh
. "$here/topology.sh"
topo_require ping swanctl
work=$(mktemp -d /tmp/gateway-traffic-XXXXXX)
background=()
finish() {
    local status=$?
    local pid
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$here/charon_gw.py" stop "$work/charon" || true
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        # Per queue: number, port, waiting, mode, range, dropped by the
        # kernel, dropped for the reader's socket, last id.
        for gw in gwA gwB; do
            echo "---- $gw: NFQUEUE queues"
            ip netns exec "$(topo_ns_ $gw)" cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null || true
        done
    fi
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 80
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CHD)\]" "$work/charon/charon.log" | grep -v "=>" | tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== $*"; }
log_of() { echo "$work/$1/var/tolvane/log/bin_log.txt"; }
child_life=12  # gwA's child SA lifetime (seconds)
if [ $version = 2 ]; then
    # IPSEC_DELAYED_DELETE_IN_SA: how long the packets the peer sent on a
    # replaced SA before it switched may still take to arrive. The deferred
    # kill counts whole seconds, so it may come up to a second early (queued
    # at s.99, it runs at s + delay), and under a loaded sanitizer run the
    # data path stalls for a second and more (pings of over 1 s): with 2 the
    # last packets on the old SA came after its kill now and then (lost
    # pings, and INVALID_SPI for an SA neither side held any longer). The
    # next rekey comes 6 s or more after the last one, when the replaced
    # bundle has left.
    delay=4
    # The deletion of a replaced bundle follows the rekey by the delay.
    left_low=$((delay - 1)) left_high=$((delay + 4))
else
    delay=5
    # gwA rekeys a short lifetime at half of it plus a second; the old
    # bundle's hard end comes the rest of the lifetime later (sooner after
    # the rekey's end when its Quick Mode was slow).
    left_after=$((child_life - child_life / 2 - 1))
    left_high=$((left_after + 2))
fi
# Exchanges GW completed with that purpose (each rekey completes on both
# sides), in role $3 (Initiator, Responder) when given.
completions() { /usr/bin/python3 "$here/rekeys.py" count "$(log_of "$1")" "$2" ${3:+"$3"}; }
child_rekeys() { completions "$1" "Rekey existing IPsec SA(s)" ${2:+"$2"}; }
ike_rekeys() { completions "$1" "Rekey existing IKE SA"; }

ping_passes() {
    for _ in $(seq "${1:-20}"); do
        ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 && return 0
    done
    return 1
}

# The stream and the 20-per-second ping, started before the rekeys; the
# stream ends once traffic_check creates $work/go. With an argument the
# stream is paced to that many MiB a second.
traffic_start() {
    rm -f "$work/go" "$work/ready" "$work/received" "$work/sent"
    ip netns exec "$ns_hostB" timeout 600 /usr/bin/python3 "$here/stream.py" receive 5001 "$work/ready" \
        >"$work/received" &
    receiver=$!
    background+=($receiver)
    for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
    [ -e "$work/ready" ] || fail "hostB's receiver did not listen"
    # -O: a reply missing when the next request goes out is reported, so
    # the output shows every sequence number.
    ip netns exec "$ns_hostA" ping -D -O -i 0.05 -W 1 $addr_hostB >"$work/ping" 2>&1 &
    pinger=$!
    background+=($pinger)
    ip netns exec "$ns_hostA" timeout 600 /usr/bin/python3 "$here/stream.py" send $addr_hostB 5001 "$mib" "$work/go" \
        ${1:-} >"$work/sent" &
    sender=$!
    background+=($sender)
}

# What both gateways logged from the second before epoch second $1 to three
# seconds after it: the exchanges' ends, SA loads, deletions and kills, and
# packets on SPIs that a side did not hold; each record once, in order, with
# the number of times it came.
gap_records() {
    local s seconds='' gw
    for s in $(seq $(($1 - 1)) $(($1 + 3))); do seconds+="${seconds:+|}$(date -d @"$s" '+%Y.%m.%d %H:%M:%S')"; done
    for gw in gwA gwB; do
        echo "---- $gw: records around $(date -u -d @"$1" +%T)"
        awk -v at="^($seconds)" '
            function done_() { if (rec != "" && !(rec in seen)) order[n++] = rec; if (rec != "") seen[rec]++; rec = "" }
            /^[0-9][0-9][0-9][0-9]\./ {
                done_()
                if ($0 ~ at && $0 ~ /Exchange (completed|failed|was cancelled)|ollision|contexts loaded|sadbDelete|mrv_sa_kill|IkeNotifyType_INVALID_SPI|outside any|SA deleted|Failed to create/)
                    rec = substr($0, 1, 300)
                next
            }
            rec != "" && /^\t(Purpose|Reason):/ { rec = rec "\n" substr($0, 1, 200) }
            END { done_(); for (i = 0; i < n && i < 60; i++) printf "%s%s\n", (seen[order[i]] > 1 ? seen[order[i]] " times: " : ""), order[i] }' \
            "$(log_of $gw)"
    done
}

# Ends the stream, then the ping; fails on a differing digest or a lost ping.
traffic_check() {
    touch "$work/go"
    wait "$sender" || fail "the stream's sender failed: $(cat "$work/sent")"
    wait "$receiver" || fail "hostB's receiver failed"
    kill -INT "$pinger" 2>/dev/null || true
    wait "$pinger" || true
    local sent received
    sent=$(cat "$work/sent") received=$(cat "$work/received")
    [ "$sent" = "$received" ] || fail "sent (bytes, sha256) $sent, received $received"
    # Every request but the one still open at the end was answered.
    topo_ping_replies "$work/ping"
    [ -n "$ping_last" ] || fail "no ping passed: $(tail -n 3 "$work/ping")"
    if [ -n "$ping_lost" ]; then
        # When: the time of the reply before each gap (ping -D).
        local when seq before
        when=$(for seq in $ping_lost; do
            grep -E "icmp_seq=$((seq - 1)) ttl" "$work/ping" | grep -oE "^\[[0-9.]+" | tr -d '[' |
                xargs -r -I{} date -u -d @{} +%T.%N | cut -c1-12 || true
        done | sort -u | tr '\n' ' ')
        # The gateways' view of each gap, for the cause: a lost ping is too
        # rare to rerun for it.
        for seq in $ping_lost; do
            [[ " $ping_lost" != *" $((seq - 1)) "* ]] || continue
            grep -E "icmp_seq=($((seq - 2))|$((seq - 1))|$((seq + 1))) " "$work/ping" || true
            before=$(grep -E "icmp_seq=$((seq - 1)) ttl" "$work/ping" | grep -oE "^\[[0-9]+" | tr -d '[' || true)
            [ -z "$before" ] || gap_records "$before"
        done
        fail "lost pings, by icmp_seq: $ping_lost(of $ping_last), after the replies at $when"
    fi
    echo "stream of $(echo "$sent" | awk '{print int($1 / 1048576)}') MiB, sha256 equal; $ping_last pings, none lost"
}

# Waits until every bundle a child rekey replaced on GW left (379 with
# its pairs' 378), each left_low to left_high seconds after its rekey, or
# with IKEv1 at its hard lifetime and at most left_high seconds after it.
replaced_left() {
    local gw=$1 rc out check
    # IKEv1: at their hard lifetime, after the rekeys of either side (a
    # responder's Quick Mode names none).
    if [ $version = 2 ]; then
        check=(deletions "$(log_of "$gw")" $left_low $left_high)
    else
        check=(expiries "$(log_of "$gw")" $left_high ${2:+"$(log_of "$2")"})
    fi
    for _ in $(seq 300); do
        rc=0
        out=$(/usr/bin/python3 "$here/rekeys.py" "${check[@]}" 2>&1) || rc=$?
        [ $rc -eq 2 ] || break
        sleep 0.1
    done
    [ $rc -eq 0 ] || fail "$gw: $out"
    if [ $version = 2 ]; then
        echo "$gw: $out child rekeys, each replaced bundle deleted $left_low to $left_high s after"
    else
        echo "$gw: $out child rekeys, each replaced bundle deleted at its hard lifetime, at most $left_high s after"
    fi
}

policies() {
    # gwA's child SAs rekey every few seconds (at about two thirds of the
    # lifetime), its IKE SA a little less often; gwB keeps the default
    # lifetimes, so every rekey starts at gwA. With --both gwB has the same
    # lifetimes, and with IKEv2 each rekey starts at the side whose jittered
    # soft lifetime ends first (an IKE SA rekey meeting the other side's
    # exchange is answered TEMPORARY_FAILURE and retried; two IKE SA rekeys
    # at once leave one heir). An IKEv1 responder's soft lifetime is its hard
    # one: there the initiator still starts every Quick Mode, and --both adds
    # the IKE SA's lifetime (phase 1 renewed between the Quick Modes).
    local ike_params=""
    [ $version = 1 ] && [ -z "$both" ] || ike_params="expiry_time = 18"
    topo_esp_params="expiry_time = $child_life" topo_ike_params=$ike_params topo_policy gwA a_psk AES-GCM-K128-H128 NONE \
        >"$work/gwA.lsp"
    if [ -n "$both" ]; then
        topo_esp_params="expiry_time = $child_life" topo_ike_params=$ike_params topo_policy gwB a_psk \
            AES-GCM-K128-H128 NONE >"$work/gwB.lsp"
    else
        topo_policy gwB a_psk AES-GCM-K128-H128 NONE >"$work/gwB.lsp"
    fi
    topo_ike_settings $version IPSEC_DELAYED_DELETE_IN_SA=$delay >"$work/ike.settings"
}

policies
step "topology"
topo_up
topo_pki
step "gateways start"
topo_start_pair "$work/ike.settings" || fail "the gateways did not start"
ping_passes || fail "no ping passed between the host networks"

step "our pair (IKEv$version): rekeys under traffic"
child_before=$(child_rekeys gwA) ike_before=$(ike_rekeys gwA)
# Unpaced unless asked: at whatever the pair takes, with the default
# anti-replay window (64).
if [ "$pace" = 0 ]; then traffic_start; else traffic_start "$pace"; fi
# Two child rekeys (by either side), and with IKEv2 one of the IKE SA;
# with --both and IKEv2, one of the child rekeys started by gwB; with
# --both and IKEv1 four: the bundle of the second IKE SA that the third
# rekey replaces under the third IKE SA ends on gwB while its own IKE SA
# still lives (a responder that rekeyed it would have started a Quick Mode
# by then).
# Meanwhile each gateway lists at most two bundles (module 3): the new one
# and the one it replaced until that leaves; a side that renegotiated a
# bundle its peer had already replaced would hold a third. With --both and
# IKEv2 two rekeys of one bundle may cross, and both complete: the
# redundant one is deleted by the side that started it, so there a third
# bundle must leave again within a few seconds.
# gwB starts a child rekey only when its soft lifetime, drawn apart from
# gwA's, ends first (a side that answered the peer's rekey of a bundle does
# not rekey it again): gwA may win a dozen draws in a row, so gwB's turn is
# awaited longer.
from_gwB=0 need_children=2 third_for=0 wait_for=90
[ -n "$both" ] && [ $version = 2 ] && from_gwB=1 third_for=8 wait_for=180
[ -n "$both" ] && [ $version = 1 ] && need_children=4
gwB_before=$(child_rekeys gwB Initiator)
declare -A third_since=()
deadline=$((SECONDS + wait_for))
while [ $SECONDS -lt $deadline ]; do
    children=$(( $(child_rekeys gwA) - child_before )) ikes=$(( $(ike_rekeys gwA) - ike_before ))
    by_gwB=$(( $(child_rekeys gwB Initiator) - gwB_before ))
    [ $children -ge $need_children ] && { [ $version = 1 ] || [ $ikes -ge 1 ]; } && [ $by_gwB -ge $from_gwB ] &&
        break
    for gw in gwA gwB; do
        listed=$(topo_bundles $gw) || fail "$gw: module 3 listing failed"
        if [ "$(echo "$listed" | grep -c .)" -le 2 ]; then
            third_since[$gw]=
        else
            : "${third_since[$gw]:=$SECONDS}"
            [ $((SECONDS - third_since[$gw])) -lt $third_for ] ||
                fail "$gw lists more than two bundles$([ $third_for = 0 ] || echo " for $third_for s"): $listed"
        fi
    done
    sleep 0.1
done
[ $children -ge $need_children ] || fail "gwA saw $children child rekeys in $wait_for s"
[ $version = 1 ] || [ $ikes -ge 1 ] || fail "the IKE SA was not rekeyed in $wait_for s"
[ $by_gwB -ge $from_gwB ] || fail "gwB started none of the $children child rekeys in $wait_for s"
traffic_check
replaced_left gwA gwB
replaced_left gwB gwA
by_gwB=$(( $(child_rekeys gwB Initiator) - gwB_before ))
[ -z "$both" ] || echo "gwB started $by_gwB of the child rekeys"
# An IKEv1 responder's soft lifetime is its hard one: gwA rekeys first, and
# a Quick Mode from gwB could only renegotiate a bundle gwA had replaced.
[ $version = 2 ] || [ $by_gwB = 0 ] || fail "gwB, the responder, started $by_gwB Quick Mode rekeys"
# No packet came on an SA its receiver did not hold yet: the side that
# installs first (the responder) sends on the new SAs only once the other
# side's first packet on them shows it installed them too. Such a packet is
# logged with the SPI the receiver had reserved for the negotiation.
for gw in gwA gwB; do
    early=$(grep -F "LPSADB_IkeNotifyType_INVALID_SPI" "$(log_of $gw)" | grep -F ", spi found" || true)
    [ -z "$early" ] || {
        # Whether the SA was still being negotiated or already left: what
        # both logs say of it.
        spi=$(echo "$early" | head -n 1 | grep -oE "INVALID_SPI: [0-9A-F]+" | cut -d' ' -f2 || true)
        for side in gwA gwB; do
            echo "---- $side: records naming $spi"
            grep -n -F "$spi" "$(log_of $side)" | grep -v "INVALID_SPI" | cut -c1-400 | head -n 20 || true
        done
        fail "$gw received packets on an SA it did not hold (before its install or after its removal): $early"
    }
done

[ $version = 2 ] && [ -z "$both" ] || { echo passed; exit 0; }

step "charon (kernel-libipsec, ESP in UDP 4500) in gwB's place: our lifetimes and charon's rekeys"
tree_stop "$work/gwB"
/usr/bin/python3 "$here/charon_gw.py" start-psk "$work/charon" "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 \
    10.81.1.0/24 "$topo_psk" aes128gcm16 || fail "charon did not start"
charon_up=1
# gwA still holds the bundle of the gateway charon replaced.
topo_delete_bundles gwA || fail "gwA kept its bundle: $(topo_bundles gwA)"
ping_passes 40 || fail "no ping passed through charon's tunnel"
swanctl_() { /usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon" "$@" >>"$work/swanctl.out" 2>&1; }
# Waits until gwA completed more exchanges of a kind than $2 (90 s at most).
more_than() {
    local what=$1 before=$2
    for _ in $(seq 900); do
        [ "$($what gwA)" -gt "$before" ] && return 0
        sleep 0.1
    done
    return 1
}
# charon's ESP in UDP all goes through one socket of its process: a stream
# at whatever charon takes overflows that socket's receive buffer again and
# again (UdpRcvbufErrors), and a ping is lost with the stream's packets.
traffic_start 25
# charon's rekeys first, while gwA's new SAs are seconds from their own
# rekeys: one of gwA's meeting one of charon's is answered TEMPORARY_FAILURE,
# which gwA does not retry yet (it ends the IKE SA).
child_before=$(child_rekeys gwA) ike_before=$(ike_rekeys gwA)
swanctl_ --rekey --child c || fail "swanctl --rekey --child failed: $(cat "$work/swanctl.out")"
more_than child_rekeys "$child_before" || fail "charon's child SA rekey did not complete on gwA"
swanctl_ --rekey --ike t || fail "swanctl --rekey --ike failed: $(cat "$work/swanctl.out")"
more_than ike_rekeys "$ike_before" || fail "charon's IKE SA rekey did not complete on gwA"
child_before=$(child_rekeys gwA) ike_before=$(ike_rekeys gwA)
more_than child_rekeys "$child_before" || fail "gwA did not rekey its child SA with charon"
more_than ike_rekeys "$ike_before" || fail "gwA did not rekey its IKE SA with charon"
traffic_check
replaced_left gwA
echo passed
