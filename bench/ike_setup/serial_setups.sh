# Sourced with two gateways of the gateway topology up (tests/integration/
# gateway/topology.sh: $work, $bin, the namespaces and addresses) whose
# tunnel carried a ping, by gost_setup_bench.sh directly and through
# gost_test.sh --then. $SERIAL_SETUPS times (50 by default): gwA's IKE SAs
# cleared (bridge module 2 command 8), and once neither gateway lists a
# bundle, hostA pings every 5 ms until a reply shows that gwA set up a new
# IKE SA with its child (IKE_SA_INIT and IKE_AUTH) and both installed it.
# Prints one line, "setups LABEL: ...": the setups per second one after
# another (from the pings' start to the first reply), and the CPU both
# tunnelds spent per setup (the clears and their deletes included).
serial_label=${serial_label:-ours}
serial_count=${SERIAL_SETUPS:-50}

# CPU ticks of both gateways' tunnelds.
serial_tunneld_cpu() {
    local ns pid
    for ns in "$ns_gwA" "$ns_gwB"; do
        for pid in $(ip netns pids "$ns"); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tunneld ] && awk '{print $14 + $15}' "/proc/$pid/stat"
        done
    done | awk '{s += $1} END {print s + 0}'
}

# Waits (up to 10 s) until neither gateway lists a bundle.
serial_no_bundles() {
    for _ in $(seq 100); do
        [ -z "$(topo_bundles gwA)$(topo_bundles gwB)" ] && return 0
        sleep 0.1
    done
    return 1
}

# hostA's pings every 5 ms until the first reply (at most 10 s); grep
# leaves at it, and ping ends at its next write (its status is not ours).
serial_reply() {
    ip netns exec "$ns_hostA" ping -n -i 0.005 -w 10 "$addr_hostB" 2>/dev/null | grep -q -m1 "bytes from"
    [ "${PIPESTATUS[1]}" -eq 0 ]
}

serial_wall_ns=0
serial_cpu_ticks=0
for _ in $(seq "$serial_count"); do
    topo_tunnelq gwA call 2 8 00 >/dev/null || { echo "setups $serial_label: gwA refused the clear"; return 1; }
    serial_no_bundles || { echo "setups $serial_label: the bundles stayed after the clear"; return 1; }
    serial_cpu_before=$(serial_tunneld_cpu)
    serial_start=$(date +%s%N)
    serial_reply || { echo "setups $serial_label: no reply within 10 s of the clear"; return 1; }
    serial_end=$(date +%s%N)
    serial_wall_ns=$((serial_wall_ns + serial_end - serial_start))
    serial_cpu_ticks=$((serial_cpu_ticks + $(serial_tunneld_cpu) - serial_cpu_before))
done
awk -v n="$serial_count" -v w="$serial_wall_ns" -v t="$serial_cpu_ticks" -v hz="$(getconf CLK_TCK)" -v l="$serial_label" \
    'BEGIN {printf "setups %s: %d one after another, %.1f per second (%.1f ms each), tunnelds CPU %.1f ms per setup (both)\n",
                   l, n, n / (w / 1e9), w / 1e6 / n, t / hz * 1000 / n}'
