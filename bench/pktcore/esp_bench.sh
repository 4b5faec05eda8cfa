#!/usr/bin/env bash
# ESP between two packet module hosts on real traffic: two network namespaces
# joined by a veth pair, measured plainly, then with a module host in each
# namespace protecting everything between them with a static ESP tunnel pair
# (AES-128-GCM, the same inside UDP on port 4500, then GOST 28147-89 with
# IMIT), then with strongSwan's
# user-space ESP (charon with kernel-libipsec) in the same namespaces, in one
# run. The module hosts are loaded by tests/integration/pktcore's daemon
# stand-in pktcore_esp_peer.
#   bench/pktcore/esp_bench.sh [--build DIR] [--seconds N] [--rtt-count N]
#                              [--only "plain aes-gcm aes-gcm-udp gost libipsec"] [PARAMETER=VALUE]...
# Module parameters (threads_mask=... pkt_queue=...) go to both hosts. Needs
# root, iperf3, ping, python3 (and charon, swanctl for libipsec). Prints per
# setup: TCP throughput with 1 and 4 streams, UDP packets of 64 bytes per
# second received, the average ping RTT, and for the module hosts the
# packets per second one worker takes (packets the sender's and the
# receiver's queues took over the host's CPU time, user + system).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

build=""
seconds=4
rtt_count=1000
only="plain aes-gcm aes-gcm-udp gost libipsec"
params=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rtt-count) rtt_count=$2; shift ;;
        --only) only=$2; shift ;;
        *=*) params+=("$1") ;;
        *) echo "usage: $0 [--build DIR] [--seconds N] [--rtt-count N] [--only LIST] [PARAMETER=VALUE]..." >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$build" ]; then
    for candidate in "$top"/build/*; do
        [ -x "$candidate/bin/pktcore" ] && [ -x "$candidate/bin/pktcore_esp_peer" ] && build=$candidate && break
    done
fi
[ -n "$build" ] && [ -x "$build/bin/pktcore_esp_peer" ] ||
    { echo "$0: no build with pktcore and pktcore_esp_peer; build them or pass --build" >&2; exit 2; }
build=$(cd "$build" && pwd)
# shellcheck source=traffic_lib.sh
. "$top/bench/pktcore/traffic_lib.sh"
require_root_and_tools

id=$$
a=pkeb${id}a
b=pkeb${id}b
addr_a=10.87.0.1
addr_b=10.87.0.2
root=$(mktemp -d /tmp/pktcore-esp-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for ns in "$a" "$b"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$root"
}
trap cleanup EXIT

target=$addr_a  # where b sends to

# Fresh namespaces for each setup, so that nothing of one lasts into the next.
topology() {
    for ns in "$a" "$b"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    ip -n "$a" link add ea type veth peer name eb netns "$b"
    ip -n "$a" addr add $addr_a/24 dev ea
    ip -n "$b" addr add $addr_b/24 dev eb
    ip -n "$a" link set ea up
    ip -n "$b" link set eb up
    rm -f "$root/iperf3.pid"
    ip netns exec "$a" iperf3 -s -D -p 5201 --pidfile "$root/iperf3.pid" >/dev/null
    echo "== $1" >&2
}

# Waits up to 10 s for a line in a file; false when it did not come.
wait_line() {
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}

# The host's CPU time in clock ticks (user + system) and the packets its queues took.
host_cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
queued() { ip netns exec "$1" cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null | awk '{n += $8} END {print n + 0}'; }

declare -A result per_worker
# One setup's measurements into result[<measurement>_<setup>]; with module
# hosts, packets per second per worker in per_worker[<measurement>_<setup>].
measure_all() {
    local tag=$1 m
    for m in tcp1 tcp4 udp64 rtt; do
        local c0=0 q0=0
        if [ -n "${host_a:-}" ]; then c0=$(($(host_cpu "$host_a") + $(host_cpu "$host_b"))); q0=$(($(queued "$a") + $(queued "$b"))); fi
        case $m in
            tcp1) result[${m}_$tag]=$(tcp 1) ;;
            tcp4) result[${m}_$tag]=$(tcp 4) ;;
            udp64) result[${m}_$tag]=$(udp 64) ;;
            rtt) result[${m}_$tag]=$(rtt) ;;
        esac
        if [ -n "${host_a:-}" ]; then
            local c1 q1
            c1=$(($(host_cpu "$host_a") + $(host_cpu "$host_b"))); q1=$(($(queued "$a") + $(queued "$b")))
            per_worker[${m}_$tag]=$(python3 -c "print(f'{($q1-$q0)/max(1e-9,($c1-$c0)/$(getconf CLK_TCK)):.0f}')")
        fi
    done
}

# Module hosts in both namespaces, each loaded with the pair by the stand-in.
start_module() {
    local alg=$1 keylen=$2 udp=${3:-} side ns addr peer dev queue spi_out spi_in key_out key_in dir plugin_dir plugin
    local key_ab key_ba
    key_ab=$(python3 -c "import os; print(os.urandom($keylen).hex())")
    key_ba=$(python3 -c "import os; print(os.urandom($keylen).hex())")
    for side in a b; do
        dir=$root/$alg${udp:+-udp}-$side
        mkdir -p "$dir"
        if [ "$alg" = gost ]; then
            plugin_dir=$dir/plugins
            mkdir -p "$plugin_dir"
            ln -sf "$build/lib/gostplug.so" "$plugin_dir/gostplug-40.so"
            plugin=$build/lib/gostplug_user.so
        else
            plugin_dir=$build/lib
            plugin=$dir/stdplug.plg
            printf '[plg]\nName=stdplug\nCompanyName=Kormine\nVersion=1.0\nDate=01.06.2024\nAlgs=0\nActiveAlgs=0\nFlags=kernel,enable\nService=stdplug\nPath=\n' >"$plugin"
        fi
        if [ $side = a ]; then
            ns=$a addr=$addr_a peer=$addr_b dev=ea queue=$((3000 + id % 2000 * 16))
            spi_out=0xE5A00001 spi_in=0xE5B00002 key_out=$key_ab key_in=$key_ba
        else
            ns=$b addr=$addr_b peer=$addr_a dev=eb queue=$((3008 + id % 2000 * 16))
            spi_out=0xE5B00002 spi_in=0xE5A00001 key_out=$key_ba key_in=$key_ab
        fi
        TOLVANE_ROOT=$dir ip netns exec "$ns" "$build/bin/pktcore" --nfqueue="$queue" pcap_defcfg=2 \
            --plugin-dir="$plugin_dir" "${params[@]}" 2>"$dir/host.log" &
        local host=$!
        pids+=("$host")
        wait_line "$dir/host.log" "capturing through NFQUEUE" || { cat "$dir/host.log" >&2; exit 1; }
        mkfifo "$dir/in"
        TOLVANE_ROOT=$dir "$build/bin/pktcore_esp_peer" --iface $dev --local $addr --peer $peer --alg "$alg" \
            --spi-out $spi_out --spi-in $spi_in --key-out "$key_out" --key-in "$key_in" --plugin "$plugin" \
            ${udp:+--udp "$udp"} <"$dir/in" >"$dir/peer.log" 2>&1 &
        pids+=($!)
        # Held open until the setup ends: the stand-in keeps its SAs while its input lasts.
        exec {hold}>"$dir/in"
        holds+=("$hold")
        wait_line "$dir/peer.log" "READY" || { cat "$dir/peer.log" "$dir/host.log" >&2; exit 1; }
        [ $side = a ] && host_a=$host || host_b=$host
    done
    ip netns exec "$b" ping -c 3 -i 0.05 -W 2 -w 20 $addr_a >/dev/null || { echo "$0: no traffic under $alg" >&2; exit 1; }
}
stop_module() {
    for fd in "${holds[@]}"; do exec {fd}>&-; done
    holds=()
    kill "$host_a" "$host_b" 2>/dev/null || true
    wait "$host_a" "$host_b" 2>/dev/null || true
    host_a="" host_b=""
}

# strongSwan with its user-space ESP (kernel-libipsec: a TUN device and
# routes into it) in the same namespaces, AES-128-GCM both ways. Its routes
# into the TUN device may not cover its own IKE traffic, so the protected
# traffic runs between inner addresses (10.88.0.1 and .2, on lo) through
# the same veth.
inner_a=10.88.0.1
inner_b=10.88.0.2
start_libipsec() {
    ip -n "$a" addr add $inner_a/32 dev lo
    ip -n "$b" addr add $inner_b/32 dev lo
    python3 - "$root/charon" "$a" "$b" $addr_a $addr_b $inner_a $inner_b "$top/tests/integration/ike" \
        2>"$root/libipsec.log" <<'EOF' || { grep -v "failed to load" "$root/libipsec.log" >&2; return 1; }
import os, sys
d, na, nb, aa, ab, ia, ib, lib = sys.argv[1:]
sys.path.insert(0, lib)
import charonlib as cl
peers = []
for side, ns, l, r, li, ri, lid, rid in (("res", nb, ab, aa, ib, ia, "responder@kormine.test", "initiator@kormine.test"),
                                         ("ini", na, aa, ab, ia, ib, "initiator@kormine.test", "responder@kormine.test")):
    c = cl.Charon(os.path.join(d, side), ns, l, r, local_id=lid, remote_id=rid, proposals="aes128gcm16-prfsha256-modp2048",
                  esp="aes128gcm16")
    text = open(c.conf).read().replace("install_routes = no", "install_routes = yes").replace(
        "kernel-netlink", "kernel-libipsec kernel-netlink")
    open(c.conf, "w").write(text)
    swanctl = os.path.join(c.dir, "swanctl.conf")
    text = open(swanctl).read().replace(f"local_ts = {l}/32", f"local_ts = {li}/32").replace(
        f"remote_ts = {r}/32", f"remote_ts = {ri}/32")
    open(swanctl, "w").write(text)
    c.start()
    peers.append(c)
out = peers[1].initiate(wait=True)
if "completed successfully" not in out and "established successfully" not in out:
    print("libipsec: the child SA did not come up: " + out, file=sys.stderr)
    for c in peers:
        print("".join(l for l in open(c.log, errors="replace").readlines()[-15:]), file=sys.stderr)
    sys.exit(1)
EOF
}
stop_libipsec() {
    for side in ini res; do
        [ -f "$root/charon/$side/pid" ] && kill -- -"$(cat "$root/charon/$side/pid")" 2>/dev/null || true
    done
}

holds=()
host_a="" host_b=""
setups=()
if wanted plain; then topology plain; measure_all plain; setups+=(plain); fi
if wanted aes-gcm; then topology aes-gcm; start_module aes-gcm 20; measure_all aes-gcm; stop_module; setups+=(aes-gcm); fi
if wanted aes-gcm-udp; then
    topology aes-gcm-udp; start_module aes-gcm 20 4500; measure_all aes-gcm-udp; stop_module; setups+=(aes-gcm-udp)
fi
if wanted gost; then topology gost; start_module gost 64; measure_all gost; stop_module; setups+=(gost); fi
if wanted libipsec; then
    if command -v swanctl >/dev/null && [ -x /usr/lib/ipsec/charon ] && topology libipsec && start_libipsec; then
        ip -n "$b" route get $inner_a | grep -q "dev ipsec0" ||
            { echo "$0: the inner traffic does not go through charon's TUN device" >&2; exit 1; }
        ip netns exec "$a" iperf3 -s -D -p 5201 -B $inner_a --pidfile "$root/iperf3-inner.pid" >/dev/null
        target=$inner_a
        measure_all libipsec
        target=$addr_a
        setups+=(libipsec)
    else
        echo "libipsec: skipped (charon could not be set up)" >&2
    fi
    stop_libipsec
fi

printf '%-12s %12s %12s %14s %10s   %s\n' setup "tcp1 Gb/s" "tcp4 Gb/s" "udp64 pkt/s" "rtt us" "pkt/s per worker (tcp1 tcp4 udp64)"
for s in "${setups[@]}"; do
    printf '%-12s %12.2f %12.2f %14.0f %10.1f   %s\n' "$s" "${result[tcp1_$s]}" "${result[tcp4_$s]}" "${result[udp64_$s]}" \
        "${result[rtt_$s]}" "${per_worker[tcp1_$s]:-} ${per_worker[tcp4_$s]:-} ${per_worker[udp64_$s]:-}"
done
echo "(pkt/s per worker: the packets both module hosts' queues took over both hosts' CPU time, user + system)"
echo "build: $build ${params[*]:-}"
