#!/usr/bin/env bash
# The packet module's data path on real traffic: two network namespaces joined
# by a veth pair, measured once plainly and once with the module host
# capturing in the receiving namespace (the tests' host, every packet passing), in one run.
#   bench/pktcore/veth_bench.sh [--host PATH] [--seconds N] [--rtt-count N] [--only "tcp1 tcp4 udp64 udp1400 rtt"]
#                               [PARAMETER=VALUE]...
# Module parameters (threads_mask=... pkt_queue=...) go to the host. Needs
# root, iperf3, ping and python3. Prints each measurement, its ratio to the
# plain path and the goal it is held to.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

host=""
seconds=4
rtt_count=1000
only="tcp1 tcp4 udp64 udp1400 rtt"
params=()
while [ $# -gt 0 ]; do
    case "$1" in
        --host) host=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rtt-count) rtt_count=$2; shift ;;
        --only) only=$2; shift ;;
        *=*) params+=("$1") ;;
        *) echo "usage: $0 [--host PATH] [--seconds N] [--rtt-count N] [PARAMETER=VALUE]..." >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$host" ]; then
    for candidate in "$top"/build/*/bin/pktcore_test_host; do
        [ -x "$candidate" ] && host=$candidate && break
    done
fi
[ -x "$host" ] || { echo "$0: no module host; build it or pass --host" >&2; exit 2; }
# shellcheck source=traffic_lib.sh
. "$top/bench/pktcore/traffic_lib.sh"
require_root_and_tools

id=$$
a=pkvb${id}a
b=pkvb${id}b
queue=$((3000 + id % 20000))
root=$(mktemp -d /tmp/pktcore-bench-XXXXXX)
host_pid=""
cleanup() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
    ip netns pids "$a" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns pids "$b" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip link add "pv${id}a" type veth peer name "pv${id}b"
ip link set "pv${id}a" netns "$a"
ip link set "pv${id}b" netns "$b"
ip -n "$a" addr add 10.79.0.1/24 dev "pv${id}a"
ip -n "$b" addr add 10.79.0.2/24 dev "pv${id}b"
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set "pv${id}a" up
ip -n "$b" link set "pv${id}b" up
ip netns exec "$a" iperf3 -s -D -p 5201 --pidfile "$root/iperf3.pid" >/dev/null
for _ in $(seq 100); do ip netns exec "$b" ping -c1 -W1 10.79.0.1 >/dev/null 2>&1 && break; done

# The host's CPU time in clock ticks (user; user + system, which includes the
# stack's own work that a verdict sets going) and the packets its queues took.
host_cpu() { awk '{print $14, $14 + $15}' "/proc/$host_pid/stat"; }
queued() {
    ip netns exec "$a" cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null | awk '{n += $8} END {print n + 0}'
}
declare -A result cpu_per_packet

# Runs one measurement into result[$name]; with the host up, its CPU per packet too.
measure() {
    local name=$1; shift
    local u0=0 t0=0 q0=0
    if [ -n "$host_pid" ]; then read -r u0 t0 < <(host_cpu); q0=$(queued); fi
    result[$name]=$("$@")
    if [ -n "$host_pid" ]; then
        local u1 t1 q1 hz
        read -r u1 t1 < <(host_cpu); q1=$(queued); hz=$(getconf CLK_TCK)
        cpu_per_packet[$name]=$(python3 -c "n=max(1,$q1-$q0); print(f'{($u1-$u0)/$hz*1e6/n:.2f}/{($t1-$t0)/$hz*1e6/n:.2f}')")
    fi
}
target=10.79.0.1

run_all() {
    local tag=$1
    if wanted tcp1; then measure "tcp1_$tag" tcp 1; fi
    if wanted tcp4; then measure "tcp4_$tag" tcp 4; fi
    if wanted udp64; then measure "udp64_$tag" udp 64; fi
    if wanted udp1400; then measure "udp1400_$tag" udp 1400; fi
    if wanted rtt; then measure "rtt_$tag" rtt; fi
}

run_all plain
TOLVANE_ROOT=$root ip netns exec "$a" "$host" --nfqueue="$queue" pcap_defcfg=1 --test-dispatch=pass "${params[@]}" 2>"$root/host.log" &
host_pid=$!
for _ in $(seq 200); do grep -q "capturing through NFQUEUE" "$root/host.log" 2>/dev/null && break; sleep 0.05; done
grep -q "capturing through NFQUEUE" "$root/host.log" || { cat "$root/host.log" >&2; exit 1; }
run_all module

printf '%-22s %12s %12s %8s %14s  %s\n' measurement plain module ratio "cpu/pkt us" goal
row() {
    wanted "$1" || return 0
    local name=$1 unit=$2 goal=$3 p=${result[${1}_plain]} m=${result[${1}_module]}
    python3 - "$name" "$unit" "$p" "$m" "${cpu_per_packet[${1}_module]:-}" "$goal" <<'EOF'
import sys
name, unit, p, m, cpu, goal = sys.argv[1:]
p, m = float(p), float(m)
ratio = m / p if p else 0.0
if unit == "us":
    shown = f"{p:10.1f}us {m:10.1f}us {m - p:+7.1f}us"
elif unit == "Gbit/s":
    shown = f"{p:9.2f}Gb/s {m:9.2f}Gb/s {ratio:8.2f}"
else:
    shown = f"{p:10.0f}/s {m:10.0f}/s {ratio:8.2f}"
print(f"{name:<22} {shown} {cpu:>14}  {goal}")
EOF
}
row tcp1 Gbit/s "ratio >= 0.25"
row tcp4 Gbit/s "ratio >= 0.33"
row udp64 pps "-"
row udp1400 pps "-"
row rtt us "added <= 20us"
echo "(cpu/pkt: the host's user / user+system CPU time over the packets its queues took, in us;"
echo " system time includes the stack's work the verdicts set going; goal <= 1.5us with the accept-all dispatcher)"
kill "$host_pid" && wait "$host_pid" || true
host_pid=""
grep "NFQUEUE:" "$root/host.log" || true
echo "host: $host ${params[*]:-}"
