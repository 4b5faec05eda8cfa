#!/usr/bin/env bash
# Between the two host networks of the gateway topology (hostA, gwA, gwB,
# hostB; tests/integration/gateway/topology.sh): the unprotected path, a
# charon pair (kernel-libipsec, ESP in UDP 4500) in the gateways'
# namespaces, and our pair (each gateway a product tree with the packet
# module host and tunneld), in one run. Per setup: TCP throughput with 1 and
# 4 iperf3 streams, the CPU time the gateways' processes spent per GB of the
# 1-stream run, the mean and median ping RTT and, with --transfer MB, a TCP
# transfer of that many random bytes whose sha256 must be equal at both
# ends (seconds it took). --workers N gives each of our module hosts N
# workers on CPUs of its own (gwA's from CPU 0, gwB's from the first CPU of
# the second half), so that with one worker a flow's packets meet one
# worker per gateway, in order, and each host's readers take the CPUs
# behind its workers (while N is at most a quarter of the CPUs); by default
# every host has a worker on every CPU. --reader-poll USEC and --worker-poll
# USEC pass the module hosts' options of those names (how long their idle
# NFQUEUE readers and workers poll for packets before they sleep).
# --wakeups counts, with perf, the wake-ups of the gateways' threads per
# ping of one more ping run (each costs tens of microseconds on a virtual
# machine with idle CPUs).
#   bench/gateway/gateway_bench.sh [--build DIR] [--seconds N] [--rtt-count N] [--transfer MB]
#                                  [--esp aes128gcm16|aes256-sha256] [--only "plain charon ours"]
#                                  [--workers N] [--reader-poll USEC] [--worker-poll USEC] [--wakeups]
# Needs root, iperf3, ping, python3, charon and swanctl, openssl, SoftHSM2.
# Our pair is measured only once its tunnel carries a ping.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/integration/gateway

build=""
seconds=4
rtt_count=500
transfer=0
esp=aes128gcm16
only="plain charon ours"
workers=0
polls=""
wakeups=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rtt-count) rtt_count=$2; shift ;;
        --transfer) transfer=$2; shift ;;
        --esp) esp=$2; shift ;;
        --only) only=$2; shift ;;
        --workers) workers=$2; shift ;;
        --reader-poll | --worker-poll) polls="$polls $1=$2"; shift ;;
        --wakeups) wakeups=1 ;;
        *) echo "usage: $0 [--build DIR] [--seconds N] [--rtt-count N] [--transfer MB] [--esp P] [--only LIST] [--workers N] [--reader-poll USEC] [--worker-poll USEC] [--wakeups]" >&2
           exit 2 ;;
    esac
    shift
done
if [ "$workers" -gt 0 ]; then
    half=$(($(nproc) / 2))
    [ "$workers" -le "$half" ] && [ $((half + workers)) -le 32 ] ||
        { echo "$0: --workers $workers: more than half of the CPUs (or past CPU 31)" >&2; exit 2; }
    topo_module_gwA=$(printf 'threads_mask=0x%x' $(((1 << workers) - 1)))
    topo_module_gwB=$(printf 'threads_mask=0x%x' $((((1 << workers) - 1) << half)))
fi
if [ -n "$polls" ]; then
    topo_module_gwA="${topo_module_gwA:-}$polls"
    topo_module_gwB="${topo_module_gwB:-}$polls"
fi
[ -n "$build" ] || build=$top/build/default
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/tunneld" ] && [ -x "$bin/gateway_install_plugins" ] ||
    { echo "$0: no tunneld and gateway_install_plugins in $bin; build them or pass --build" >&2; exit 2; }
# shellcheck source=../pktcore/traffic_lib.sh
. "$top/bench/pktcore/traffic_lib.sh"
require_root_and_tools

work=$(mktemp -d /tmp/gateway-bench-XXXXXX)
# shellcheck source=../../tests/integration/gateway/topology.sh
. "$here/topology.sh"
charons=()
cleanup() {
    for d in "${charons[@]}"; do /usr/bin/python3 "$here/charon_gw.py" stop "$d" || true; done
    topo_down
    # What each of our module hosts queued and answered, from its stop line.
    for gw in gwA gwB; do
        grep -h "NFQUEUE:" "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null | sed "s/^/ours     $gw /" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

b=$ns_hostA
target=$addr_hostB

# A random file sent from hostA to hostB over TCP; both digests and seconds.
transfer_check() {
    head -c "$((transfer * 1048576))" /dev/urandom >"$work/payload"
    local sent got start end
    sent=$(sha256sum <"$work/payload" | cut -d' ' -f1)
    ip netns exec "$ns_hostB" python3 -c 'import socket,sys,hashlib
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 5401)); s.listen(1)
print("ready", flush=True); c,_=s.accept(); h=hashlib.sha256()
while True:
    d=c.recv(1<<16)
    if not d: break
    h.update(d)
print(h.hexdigest(), flush=True)' >"$work/received" &
    local server=$!
    for _ in $(seq 100); do grep -q ready "$work/received" 2>/dev/null && break; sleep 0.05; done
    start=$(date +%s.%N)
    ip netns exec "$ns_hostA" python3 -c 'import socket,sys
c=socket.create_connection((sys.argv[1], 5401)); f=open(sys.argv[2],"rb")
while True:
    d=f.read(1<<16)
    if not d: break
    c.sendall(d)
c.close()' "$addr_hostB" "$work/payload"
    wait $server
    end=$(date +%s.%N)
    got=$(tail -n1 "$work/received")
    [ "$got" = "$sent" ] && echo "digest equal" || echo "DIGEST DIFFERS ($sent sent, $got received)"
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.2f s\n", e - s}'
}

# CPU time (clock ticks, user and system) of every process in the two
# gateways' namespaces: the module hosts and tunneld, or charon.
gateways_cpu() {
    local ns pid
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do
            awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || true
        done
    done | awk '{s += $1} END {print s + 0}'
}

# RSS (KiB) of the processes named $1 in the two gateways' namespaces: only
# those this run started, not others of that name on the machine.
gateways_rss() {
    local ns pid
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] || continue
            awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true
        done
    done | awk '{s += $1} END {print s + 0}'
}

# Wake-ups of the gateways' threads (module hosts and tunneld, or charon)
# per ping, over $rtt_count pings.
wakeups_per_ping() {
    command -v perf >/dev/null || { echo "unknown (no perf)"; return; }
    local ns pid tids=""
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do tids="$tids $(ls "/proc/$pid/task" 2>/dev/null | tr '\n' ' ')"; done
    done
    perf record -q -o "$work/wakeups.data" -e sched:sched_wakeup -a -- \
        ip netns exec "$b" ping -q -c "$rtt_count" -i 0.001 "$target" >/dev/null 2>&1
    perf script -i "$work/wakeups.data" -F trace 2>/dev/null |
        awk -v tids="$tids" -v n="$rtt_count" 'BEGIN {k = split(tids, t, " "); for (i = 1; i <= k; i++) ours["pid=" t[i]] = 1}
            {for (i = 1; i <= NF; i++) if ($i in ours) w++} END {printf "%.1f\n", w / n}'
    rm -f "$work/wakeups.data"
}

measure() {
    local name=$1
    ip netns exec "$ns_hostB" iperf3 -s -D -1 >/dev/null
    local one four before after
    before=$(gateways_cpu)
    one=$(tcp 1)
    after=$(gateways_cpu)
    ip netns exec "$ns_hostB" iperf3 -s -D -1 >/dev/null
    four=$(tcp 4)
    printf '%-8s TCP 1 stream %.2f Gb/s, 4 streams %.2f Gb/s, ping RTT %s us\n' "$name" "$one" "$four" "$(rtt_mean_median)"
    # Less sensitive to other load on the machine than the rates.
    [ "$name" = plain ] || awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$one" -v s="$seconds" -v n="$name" \
        'BEGIN {printf "%-8s gateways CPU %.2f s per GB of the 1-stream run\n", n, t / hz / (r * s / 8)}'
    [ "$name" = plain ] || [ "$wakeups" -eq 0 ] || printf '%-8s gateway thread wake-ups per ping %s\n' "$name" "$(wakeups_per_ping)"
    [ "$transfer" -eq 0 ] || echo "$name     $transfer MB transfer: $(transfer_check | tr '\n' ' ')"
}

tunnel_up() {
    for _ in $(seq 60); do
        ip netns exec "$ns_hostA" ping -c 1 -W 1 "$addr_hostB" >/dev/null 2>&1 && return 0
    done
    return 1
}

topo_up
topo_pki

if wanted plain; then measure plain; fi

if wanted charon; then
    for gw in gwA gwB; do
        if [ $gw = gwA ]; then l=$addr_gwA_wan r=$addr_gwB_wan ln=10.81.1.0/24 rn=10.81.2.0/24
        else l=$addr_gwB_wan r=$addr_gwA_wan ln=10.81.2.0/24 rn=10.81.1.0/24; fi
        /usr/bin/python3 "$here/charon_gw.py" start "$work/charon-$gw" "$(topo_ns_ $gw)" $l $r $ln $rn \
            "$work/pki/$gw.pem" "$work/pki/$gw.key" "$work/pki/ca.pem" "$esp"
        charons+=("$work/charon-$gw")
    done
    /usr/bin/python3 "$here/charon_gw.py" swanctl "$work/charon-gwA" --initiate --child c --timeout 30 >/dev/null
    if tunnel_up; then measure charon; else echo "charon   no tunnel"; fi
    for d in "${charons[@]}"; do /usr/bin/python3 "$here/charon_gw.py" stop "$d"; done
    charons=()
fi

if wanted ours; then
    topo_ike_settings 2 >"$work/ike.settings"
    cipher=AES-GCM-K128-H128 integrity=NONE
    [ "$esp" = aes128gcm16 ] || cipher=AES-CBC-K256 integrity=SHA2_256-HMAC-H128
    for gw in gwA gwB; do
        topo_policy $gw a_psk $cipher $integrity >"$work/$gw.lsp"
        topo_gateway $gw "$work/$gw.lsp" "$work/ike.settings"
        topo_wait_log $gw "Security policy activated successfully" 30
    done
    if tunnel_up; then
        measure ours
        echo "ours     tunneld RSS $(gateways_rss tunneld) KiB (both), module hosts $(gateways_rss pktcore) KiB"
    else
        echo "ours     no tunnel: $(grep -E "ERROR|WARN" "$work/gwB/var/tolvane/log/bin_log.txt" | grep -v PKCS11 | tail -n 3 | cut -c1-200)"
    fi
fi
