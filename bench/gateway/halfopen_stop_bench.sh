#!/usr/bin/env bash
# How long tunneld takes to stop (SIGINT to exit) when it holds many
# half-open IKE SAs, against an idle one: gwA of the gateway topology
# (tests/integration/gateway/topology.sh) with its IKEv2 policy, and from
# gwB's wan address (no gateway runs there) COUNT first messages, each with
# an initiator SPI of its own (bench/gateway/halfopen_flood.py):
#   idle     none
#   refused  exchange type 255: each makes an SA that refuses it
#   init     well-formed IKE_SA_INIT requests, answered and held half-open
#   flooding as refused, and an unpaced flood of them goes on through the stop
# A fresh gwA per case. Prints per case the answers received and the
# milliseconds from SIGINT to tunneld's exit.
#   bench/gateway/halfopen_stop_bench.sh [--build DIR] [--count N] [--cases "idle refused init flooding"]
# Needs root, python3, openssl, SoftHSM2 (the topology's tokens).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/integration/gateway
build=$top/build/sanitize
count=2048
cases="idle refused init flooding"
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --count) count=$2; shift ;;
        --cases) cases=$2; shift ;;
        *) echo "usage: $0 [--build DIR] [--count N] [--cases LIST]" >&2; exit 2 ;;
    esac
    shift
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/halfopen-bench-XXXXXX)
# shellcheck source=../../tests/integration/gateway/topology.sh
. "$here/topology.sh"
topo_require
finish() {
    topo_down
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

topo_up
topo_pki
topo_policy gwA a_psk AES-CBC-K128 SHA2_256-HMAC-H128 >"$work/gwA.lsp"
topo_ike_settings 2 >"$work/ike.settings"

tunneld_pid() { awk '$1 == "tunneld" {print $2}' "$work/gwA/var/run/scripts-run.pids"; }

for what in $cases; do
    topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" >/dev/null
    topo_wait_log gwA "Security policy activated successfully" 30 || { echo "gwA did not activate its policy" >&2; exit 1; }
    answers=0 flood=
    mode=$what
    [ "$what" != flooding ] || mode=refused
    if [ "$what" != idle ]; then
        answers=$(ip netns exec "$ns_gwB" /usr/bin/python3 "$top/bench/gateway/halfopen_flood.py" \
            "$mode" "$count" "$addr_gwA_wan")
        # Whatever the flood left in the socket queues is taken first.
        sleep 1
    fi
    if [ "$what" = flooding ]; then
        ip netns exec "$ns_gwB" /usr/bin/python3 "$top/bench/gateway/halfopen_flood.py" refused 1000000 \
            "$addr_gwA_wan" 0 0 >/dev/null &
        flood=$!
        sleep 1
    fi
    pid=$(tunneld_pid)
    start=$(date +%s%N)
    kill -INT "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    stopped=$((($(date +%s%N) - start) / 1000000))
    [ -z "$flood" ] || { kill "$flood" 2>/dev/null || true; wait "$flood" 2>/dev/null || true; }
    echo "$what: count $([ "$what" = idle ] && echo 0 || echo "$count"), answered $answers, stop ${stopped} ms"
    tree_stop "$work/gwA"
    [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ] || rm -rf "${work:?}/gwA"
done
