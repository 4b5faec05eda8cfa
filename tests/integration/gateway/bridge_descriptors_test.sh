#!/usr/bin/env bash
# gwA's command bridge against its descriptor limit, while the two gateways
# of the topology protect the traffic between the host networks (IKEv2,
# preshared key). gwA's limit is lowered to what it holds and 200 more; a
# root client (bridge_clients.py) then holds every receive session the
# bridge gives: the bridge stops short of the limit, and with the IKE SAs
# cleared (from gwB) the next ping negotiates a new IKE SA and bundle on gwA.
# Then the limit is lowered to gwA's lowest free descriptor: a new bridge client's accept
# fails, which gwA logs once and does not spin on (its CPU time over three
# seconds); with the holder gone and the limit back gwA's descriptors come
# back, tunnelq answers, and a new bundle is negotiated again.
#   bridge_descriptors_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool ping prlimit

work=$(mktemp -d /tmp/gateway-bridge-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
holder=
finish() {
    local status=$?
    echo "== [${SECONDS}s] stop"
    [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 40
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
ping_passes() {
    for _ in $(seq 20); do
        ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 && return 0
    done
    return 1
}
descriptors() { find "/proc/$tunneld/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# The lowest descriptor number gwA's daemon does not use: as its limit, no new one fits.
lowest_free() { find "/proc/$tunneld/fd" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n | awk '$1 == n {n++} END {print n + 0}'; }
# utime + stime in clock ticks (fields 14 and 15 after the command name).
cpu_ticks() { sed 's/.*) //' "/proc/$tunneld/stat" | awk '{print $12 + $13}'; }
log_count() { grep -cF -- "$1" "$work/gwA/var/tolvane/log/bin_log.txt" || true; }
# gwB clears its IKE SAs (module 2 command 8), telling gwA: the next ping
# makes gwA negotiate a new IKE SA (its preshared key read from its token)
# and a bundle under it.
renegotiates() {
    local auths bundles deleted
    auths=$(log_count "Exchange completed (Initiator, IKE SA Auth)")
    bundles=$(log_count "IPsec SA bundle created (#")
    deleted=$(log_count "IKEv2 SA deleted")
    topo_tunnelq gwB call 2 8 00 >/dev/null || fail "gwB did not clear its IKE SAs"
    for _ in $(seq 300); do [ "$(log_count "IKEv2 SA deleted")" -gt "$deleted" ] && break; sleep 0.1; done
    [ "$(log_count "IKEv2 SA deleted")" -gt "$deleted" ] || fail "gwA did not hear of the cleared IKE SA"
    ping_passes || return 1
    # The event log is written a moment after the events.
    for _ in $(seq 300); do
        [ "$(log_count "Exchange completed (Initiator, IKE SA Auth)")" -gt "$auths" ] &&
            [ "$(log_count "IPsec SA bundle created (#")" -gt "$bundles" ] && break
        sleep 0.1
    done
    [ "$(log_count "Exchange completed (Initiator, IKE SA Auth)")" -gt "$auths" ] &&
        [ "$(log_count "IPsec SA bundle created (#")" -gt "$bundles" ] &&
        [ "$(log_count "IPsec SA bundle create failed")" -eq 0 ]
}

topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_policy gwB a_psk AES-GCM-K128-H128 NONE >"$work/gwB.lsp"
topo_ike_settings 2 IPSEC_DELAYED_DELETE_IN_SA=1 >"$work/ike.settings"

step "topology and gateways"
topo_up
topo_pki
topo_start_pair "$work/ike.settings" || fail "the gateways did not start"
tunneld=$(awk '$1 == "tunneld" {print $2}' "$work/gwA/var/run/scripts-run.pids")
ping_passes || fail "no ping passed between the host networks"

step "gwA's limit: what it holds and 200 more; a root client holds all the bridge gives"
held=$(descriptors)
prlimit --pid "$tunneld" --nofile=$((held + 200)):
mkfifo "$work/hold.in"
ip netns exec "$ns_gwA" /usr/bin/python3 "$here/bridge_clients.py" hold "$work/gwA" <"$work/hold.in" >"$work/hold.out" &
holder=$!
exec 3>"$work/hold.in"
for _ in $(seq 600); do grep -q "^HELD" "$work/hold.out" && break; sleep 0.1; done
grep -q "^HELD" "$work/hold.out" || fail "the holder did not finish: $(cat "$work/hold.out")"
echo "$(cat "$work/hold.out") receive sessions; gwA holds $(descriptors) descriptors of $((held + 200))"
text="Command bridge: a connection of user id 0 refused, the daemon's last descriptors are kept"
topo_wait_log gwA "$text" 30 || fail "the refusal for the descriptor reserve is not logged"
[ "$(log_count "$text")" -eq 1 ] || fail "the refusal for the descriptor reserve is logged more than once"

step "the bridge full: the IKE SA cleared, the next ping negotiates on gwA"
renegotiates || fail "no new IKE SA and bundle while the bridge held what it may"

step "gwA's limit: its lowest free descriptor; a new client's accept fails"
prlimit --pid "$tunneld" --nofile="$(lowest_free)":
# (without the holder's fifo: the holder goes when its last writer closes it)
ip netns exec "$ns_gwA" /usr/bin/python3 "$here/bridge_clients.py" hello "$work/gwA" >"$work/hello.out" 3>&- &
waiting=$!
text="Command bridge: accepting a connection failed: Too many open files; retrying every 200 ms (1 failures since"
topo_wait_log gwA "$text" 30 || fail "the failing accept is not logged"
before=$(cpu_ticks)
sleep 3  # an observation window of the failing server's life, not a wait for an event
spent=$(($(cpu_ticks) - before))
echo "gwA used $spent clock ticks of CPU in three seconds of failing accepts"
[ "$spent" -lt "$(($(getconf CLK_TCK) * 3 / 4))" ] || fail "gwA spins on the failing accept ($spent ticks)"
[ "$(log_count "Command bridge: accepting a connection failed")" -eq 1 ] || fail "the failing accept is logged more than once"

step "the holder gone, the limit back: descriptors, tunnelq, a new bundle"
exec 3>&-
wait "$holder" || true
holder=
# (the pool's watch for hang-ups keeps a pipe of its own since the first receive session)
for _ in $(seq 300); do [ "$(descriptors)" -le $((held + 5)) ] && break; sleep 0.1; done
[ "$(descriptors)" -le $((held + 5)) ] || fail "gwA holds $(descriptors) descriptors, $held before the holder"
# The waiting client is taken once a descriptor is free, or refused if the
# first one freed lies in the reserve (a tool would then try again).
wait "$waiting" || true
grep -qx "ANSWERED\|REFUSED" "$work/hello.out" || fail "the waiting client: $(cat "$work/hello.out")"
echo "the waiting client: $(cat "$work/hello.out")"
prlimit --pid "$tunneld" --nofile=$((held + 200)):
topo_tunnelq gwA info >/dev/null || fail "tunnelq got no answer from gwA"
renegotiates || fail "no new IKE SA and bundle after the bridge's failing accept"

topo_down
found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
    "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
# shellcheck disable=SC2086 # file names
[ -z "$found" ] || fail "reports in $(echo "$found" | tr '\n' ' ')"
echo passed
