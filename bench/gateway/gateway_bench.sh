#!/usr/bin/env bash
# Between the two host networks of the gateway topology (hostA, gwA, gwB,
# hostB; tests/integration/gateway/topology.sh): the unprotected path, a
# charon pair (kernel-libipsec, ESP in UDP 4500) in the gateways'
# namespaces, and our pair (each gateway a product tree with the packet
# module host and tunneld), in one run: the plain path first, then charon and
# ours in the order --only lists them. Per setup: TCP throughput with 1 and
# 4 iperf3 streams, the CPU time the gateways' processes spent per GB of the
# 1-stream run (user and system; for our pair also the packets queued to
# its module hosts per GB, and the system time per packet queued), the share of the CPU time the machine wanted during it that
# the hypervisor stole (steal in /proc/stat: a run under heavy steal
# compares badly), the mean and median ping RTT and, with --transfer MB, a TCP
# transfer of that many random bytes whose sha256 must be equal at both
# ends (seconds it took). --workers N gives each of our module hosts N
# workers on CPUs of its own (gwA's from CPU 0, gwB's from the first CPU of
# the second half), so that with one worker a flow's packets meet one
# worker per gateway, in order; by default every host has a worker for every
# CPU, free to run on any (docs/gateway.md). --reader-poll USEC and
# --worker-poll USEC pass the module hosts' options of those names (how long
# their idle NFQUEUE readers and workers poll for packets before they sleep).
# --wakeups counts, with perf, the wake-ups of the gateways' threads per
# ping of one more ping run (each costs tens of microseconds on a virtual
# machine with idle CPUs).
# --esp gost: our pair twice, with AES-GCM and then as "gost" with
# GOST28147.89-CTR and GOST3411.12.256-HMAC128 (the GOST plug-ins
# installed; charon has no GOST suites and is left out), and the cipher on
# one core: the GOST engine for OpenSSL's 28147-89 (openssl speed -evp
# gost89) beside our kernel plug-in's counter mode (bench/gostplug's
# gostplug_bench, when built), whose goal is 1.5 times the engine.
# Once the plain path is measured, the two hosts' ends of their links spread
# what they receive over the machine's CPUs by flow (RPS): on one machine a
# veth peer's receive work runs on the CPU of whoever sent into the link,
# so without it each gateway's last sender (our module host's verdicts,
# charon's TUN writes) also runs the host's TCP receive, which on two
# machines the host's own CPUs do. --host-rps off keeps the old placement.
# Every run ends with the machine line: CPUs, openssl's AES-128-GCM on 16
# KiB, the plain path between the host networks.
#   bench/gateway/gateway_bench.sh [--build DIR] [--seconds N] [--rtt-count N] [--transfer MB]
#                                  [--esp aes128gcm16|aes256-sha256|gost] [--only "plain charon ours"]
#                                  [--workers N] [--reader-poll USEC] [--worker-poll USEC] [--wakeups]
#                                  [--host-rps on|off]
# Needs root, iperf3, ping, python3, charon and swanctl, openssl, SoftHSM2;
# for gost the GOST plug-ins built and the GOST engine for OpenSSL.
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
host_rps=on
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
        --host-rps)
            case "$2" in on | off) host_rps=$2 ;; *) echo "$0: --host-rps on or off" >&2; exit 2 ;; esac
            shift ;;
        *) echo "usage: $0 [--build DIR] [--seconds N] [--rtt-count N] [--transfer MB] [--esp P] [--only LIST] [--workers N] [--reader-poll USEC] [--worker-poll USEC] [--wakeups] [--host-rps on|off]" >&2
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

# CPU time (clock ticks: user, then system) of every process in the two
# gateways' namespaces: the module hosts and tunneld, or charon.
gateways_cpu() {
    local ns pid
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do
            awk '{print $14, $15}' "/proc/$pid/stat" 2>/dev/null || true
        done
    done | awk '{u += $1; s += $2} END {print u + 0, s + 0}'
}

# Packets the kernel has queued to NFQUEUE in the two gateways' namespaces
# (each queue's id sequence; 0 for charon, which queues none).
gateways_queued() {
    local ns
    for ns in "$ns_gwA" "$ns_gwB"; do
        ip netns exec "$ns" cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null || true
    done | awk '{s += $8} END {print s + 0}'
}

# The resident KiB of this run's processes named NAME, in the two gateways'
# namespaces (not those of other runs or programs on the machine).
gateways_rss() {
    local ns pid
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do
            if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ]; then
                awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true
            fi
        done
    done | awk '{s += $1} END {print s + 0}'
}

# The whole machine's CPU ticks (/proc/stat's first line: user nice system
# idle iowait irq softirq steal): those its CPUs ran or wanted to run (all
# but idle and iowait), and the stolen part of them.
machine_ticks() {
    awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8 + $9, $9; exit}' /proc/stat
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
    local one four before after queued_before queued_after
    before=$(gateways_cpu)
    queued_before=$(gateways_queued)
    local machine_before machine_after
    machine_before=$(machine_ticks)
    one=$(tcp 1)
    machine_after=$(machine_ticks)
    after=$(gateways_cpu)
    queued_after=$(gateways_queued)
    ip netns exec "$ns_hostB" iperf3 -s -D -1 >/dev/null
    four=$(tcp 4)
    printf '%-8s TCP 1 stream %.2f Gb/s, 4 streams %.2f Gb/s, ping RTT %s us\n' "$name" "$one" "$four" "$(rtt_mean_median)"
    last_one=$one last_four=$four
    # Less sensitive to other load on the machine than the rates.
    # The system part is the kernel's work in the gateways' system calls: for
    # our pair mostly the packets' crossings to the module host and back,
    # given per packet queued.
    [ "$name" = plain ] || echo "$before $after" | awk -v hz="$(getconf CLK_TCK)" -v r="$one" -v s="$seconds" -v n="$name" \
        -v q=$((queued_after - queued_before)) \
        '{gb = r * s / 8; u = ($3 - $1) / hz; k = ($4 - $2) / hz
          printf "%-8s gateways CPU %.2f s per GB of the 1-stream run (user %.2f, system %.2f)\n", n, (u + k) / gb, u / gb, k / gb
          if (q > 0) printf "%-8s NFQUEUE %d packets queued per GB of the 1-stream run, gateways system CPU %.2f us per packet queued\n", n, q / gb, 1e6 * k / q}'
    echo "$machine_before $machine_after" | awk -v n="$name" \
        '{printf "%-8s steal %.1f %% of the CPU time the machine wanted during the 1-stream run\n", n, 100 * ($4 - $2) / ($3 - $1 > 0 ? $3 - $1 : 1)}'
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

plain_one="" plain_four=""
if wanted plain; then
    measure plain
    plain_one=$last_one plain_four=$last_four
fi

# Every CPU of the machine for the hosts' receive work (see the top).
if [ "$host_rps" = on ]; then
    # rps_cpus is hex in groups of 32 CPUs, the highest first.
    mask="" left=$(nproc)
    while [ "$left" -gt 0 ]; do
        if [ "$left" -ge 32 ]; then word=ffffffff left=$((left - 32)); else word=$(printf '%x' $(((1 << left) - 1))) left=0; fi
        mask="$word${mask:+,$mask}"
    done
    for ns in "$ns_hostA" "$ns_hostB"; do
        ip netns exec "$ns" sh -c "echo $mask >/sys/class/net/eth0/queues/rx-0/rps_cpus"
    done
fi
echo "hosts    receive spread over the CPUs (RPS): $host_rps"

# The charon pair, measured once its tunnel carries a ping, then stopped.
charon_pair() {
    if [ "$esp" = gost ]; then
        echo "charon   no GOST suites"
        return
    fi
    local gw l r ln rn d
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
}

# Our pair with NAME and the ESP CIPHER and INTEGRITY (the preshared key
# for IKE), measured once its tunnel carries a ping, then stopped.
ours_pair() {
    local name=$1 cipher=$2 integrity=$3 gw
    topo_ike_settings 2 >"$work/ike.settings"
    for gw in gwA gwB; do
        topo_policy $gw a_psk $cipher $integrity >"$work/$gw.lsp"
        topo_gateway $gw "$work/$gw.lsp" "$work/ike.settings"
        topo_wait_log $gw "Security policy activated successfully" 30
    done
    if tunnel_up; then
        measure "$name"
        printf '%-8s tunneld RSS %s KiB (both), module hosts %s KiB\n' "$name" "$(gateways_rss tunneld)" \
            "$(gateways_rss pktcore)"
    else
        printf '%-8s no tunnel: %s\n' "$name" \
            "$(grep -E "ERROR|WARN" "$work/gwB/var/tolvane/log/bin_log.txt" | grep -v PKCS11 | tail -n 3 | cut -c1-200)"
    fi
    # What each module host queued and answered, from its stop line.
    for gw in gwA gwB; do
        tree_stop "$work/$gw"
        grep -h "NFQUEUE:" "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null | sed "s/^/$name $gw /" || true
        rm -rf "${work:?}/$gw"
    done
}

# Charon and our pair in the order --only names them: rounds alternate
# which goes first by alternating that order.
for who in $only; do
    case "$who" in
        charon) charon_pair ;;
        ours)
            case "$esp" in
                aes128gcm16 | gost) ours_pair ours AES-GCM-K128-H128 NONE ;;
                *) ours_pair ours AES-CBC-K256 SHA2_256-HMAC-H128 ;;
            esac
            ;;
    esac
done

# The GOST tunnel, and 28147-89 on one core: the engine's and our kernel
# plug-in's (per packet of 1400 bytes and 16 KiB).
if [ "$esp" = gost ]; then
    if wanted ours; then
        # The plug-ins load the CSP's library by name; a sanitizer build's
        # load does not look on their own library path (see gost_test.sh).
        export LD_LIBRARY_PATH=$bin/../lib
        topo_plugins=--gost
        ours_pair gost GOST28147.89-CTR-K256 GOST3411.2012.256-HMAC-H128
        topo_plugins=""
        unset LD_LIBRARY_PATH
    fi
    gost_conf=$work/openssl-gost.cnf
    printf 'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n' >"$gost_conf"
    printf 'gost = gost_section\n[gost_section]\nengine_id = gost\n' >>"$gost_conf"
    printf 'dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\ndefault_algorithms = ALL\n' >>"$gost_conf"
    engine=$(OPENSSL_CONF=$gost_conf openssl speed -seconds 2 -bytes 16384 -evp gost89 2>/dev/null |
        awk '$1 == "gost89" {sub(/k$/, "", $2); printf "%.1f", $2 / 1000}')
    echo "engine   GOST 28147-89 on one core (openssl speed -evp gost89, 16 KiB): ${engine:-unknown} MB/s"
    if [ -x "$bin/gostplug_bench" ]; then
        OPENSSL_CONF=$gost_conf "$bin/gostplug_bench" --benchmark_filter='BM_(Kernel|Engine)_Cipher' \
            --benchmark_min_time=1 --benchmark_format=json 2>/dev/null >"$work/cipher.json" || true
        /usr/bin/python3 - "$work/cipher.json" "${engine:-0}" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1])).get("benchmarks", [])
engine = float(sys.argv[2])
# Kernel entries 0 CBC, 1 counter mode; engine 0 CBC, 1 counter mode.
names = {"BM_Kernel_Cipher/0": "plug-in CBC", "BM_Kernel_Cipher/1": "plug-in CTR",
         "BM_Engine_Cipher/0": "engine CBC", "BM_Engine_Cipher/1": "engine CTR"}
for run in runs:
    head, _, size = run["name"].rpartition("/")
    if head not in names or "bytes_per_second" not in run:
        continue
    rate = run["bytes_per_second"] / 1e6
    goal = " (%.2f times the engine's gost89; goal 1.5)" % (rate / engine) if engine and head.startswith("BM_Kernel") else ""
    print("cipher   %-12s %5s bytes per packet: %.1f MB/s%s" % (names[head], size, rate, goal))
PY
    else
        echo "cipher   no $bin/gostplug_bench (build it for our kernel plug-in's 28147-89 speed)"
    fi
fi

# The machine the figures come from.
aes=$(openssl speed -seconds 2 -bytes 16384 -evp aes-128-gcm 2>/dev/null |
    awk '$1 == "AES-128-GCM" {sub(/k$/, "", $2); printf "%.2f", $2 / 1e6}')
plain="not measured"
[ -z "${plain_one:-}" ] || plain=$(printf '%.2f Gb/s one stream, %.2f four' "$plain_one" "$plain_four")
echo "machine  $(nproc) CPUs, AES-128-GCM ${aes:-unknown} GB/s (openssl speed, 16 KiB), plain veth $plain"
