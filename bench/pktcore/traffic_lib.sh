# Sourced by the data-path benchmarks: the checks before a run and the
# measurements from namespace $b towards $target ($seconds per iperf3 run,
# $rtt_count pings); "wanted NAME" says whether $only lists NAME.
require_root_and_tools() {
    [ "$(id -u)" -eq 0 ] || { echo "$0: needs root (namespaces, NFQUEUE)" >&2; exit 2; }
    for prog in ip iperf3 ping python3; do
        command -v "$prog" >/dev/null || { echo "$0: needs $prog" >&2; exit 2; }
    done
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# Gb/s received over $1 parallel TCP streams.
tcp() { ip netns exec "$b" iperf3 -c "$target" -t "$seconds" -P "$1" -J | json "d['end']['sum_received']['bits_per_second']/1e9"; }
# UDP datagrams of $1 bytes received per second.
udp() {
    ip netns exec "$b" iperf3 -c "$target" -u -b 0 -l "$1" -t "$seconds" -J |
        json "d['end']['sum']['packets']*(100-d['end']['sum']['lost_percent'])/100/d['end']['sum']['seconds']"
}
# The average ping RTT in microseconds.
rtt() { ip netns exec "$b" ping -q -c "$rtt_count" -i 0.001 "$target" | awk -F/ '/^rtt/ {print $5 * 1000}'; }
# The same pings' mean and median in microseconds ("mean M, median D"): the
# mean follows other tenants' millisecond stalls on a shared machine, the
# median the path itself.
rtt_mean_median() {
    ip netns exec "$b" ping -c "$rtt_count" -i 0.001 "$target" | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g |
        awk '{t[NR] = $1; s += $1} END {if (NR) printf "mean %d, median %d\n", s / NR * 1000, (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) * 1000}'
}
wanted() { [[ " $only " == *" $1 "* ]]; }
