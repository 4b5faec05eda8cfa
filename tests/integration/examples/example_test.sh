#!/usr/bin/env bash
# One example of examples/ brought up as written: the test network built by
# the commands of examples/README.md (the gateway tests' topology, the
# addresses and interface names the examples use), its gateway.lsp on our
# gateway gwA (site A; with the example's settings file, when it has one),
# strongSwan's charon with its swanctl.conf and strongswan.conf as site B in
# gwB's place, the preshared key of swanctl.conf on gwA's token under the
# name the policy gives it, the certificates made by openssl. hostA's ping to hostB
# must bring the tunnel up and pass, and the wan must carry it as ESP only
# (tshark). An example with address translation (basic_napt) must show the
# outside only the gateway's address and keep the outside's pings from the
# inside host; one with a firewall (generic_tcp) must let the inside host's
# connection to port 80 pass and drop its telnet. With IKEv2, charon then
# ends the tunnel and starts it again itself: gwA answers, and the pings
# pass once more.
#   example_test.sh EXAMPLE BIN      EXAMPLE: a directory name under examples/
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/examples
example=$top/examples/$1
bin=$(cd "$2" && pwd)
[ -f "$example/gateway.lsp" ] && [ -f "$example/swanctl.conf" ] && [ -f "$example/strongswan.conf" ] ||
    { echo "FAILED: no example $1 (gateway.lsp, swanctl.conf and strongswan.conf)"; exit 1; }

# The secret and key name the example gives.
topo_psk=$(sed -n 's/^ *secret = "\(.*\)"$/\1/p' "$example/swanctl.conf")
topo_psk_name=$(sed -n 's/.*auth_ike_key [a-z_]* ( secret = \([^ )]*\).*/\1/p' "$example/gateway.lsp")
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require tshark ping swanctl unshare ss
work=$(mktemp -d /tmp/example-test-XXXXXX)
# The namespaces of examples/README.md under names of this run.
prefix=kex$$-
ns_hostA=${prefix}ha ns_gwA=${prefix}gwa ns_gwB=${prefix}gwb ns_hostB=${prefix}hb

capture_pid=
finish() {
    local status=$?
    [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null || true
    /usr/bin/python3 "$here/example_charon.py" stop "$work/charon" 2>/dev/null || true
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        grep -E "\[(IKE|ENC|CHD|CFG)\]" "$work/charon/charon.log" 2>/dev/null | grep -v "=>" | tail -n 30 || true
    fi
    topo_down
    rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# tshark capturing gwB's end of the wan into FILE, once it says it captures.
capture() {
    ip netns exec "$ns_gwB" tshark -i wan -w "$1" >"$1.out" 2>&1 &
    capture_pid=$!
    for _ in $(seq 300); do grep -q "Capture started" "$1.out" && return 0; sleep 0.1; done
    fail "tshark did not start: $(cat "$1.out")"
}
stop_capture() {
    kill -INT "$capture_pid"
    wait "$capture_pid" 2>/dev/null || true
    capture_pid=
}

step "the test network of examples/README.md, certificates, site A with $1/gateway.lsp"
# Its first block of commands, as written but for the namespaces' names.
/usr/bin/python3 - "$top/examples/README.md" "$prefix" >"$work/network.sh" <<'PY'
import re, sys
text = open(sys.argv[1]).read().split("\n## The test network\n", 1)[1]
block = re.search(r"^```sh\n(.*?)^```\n", text, re.S | re.M).group(1)
print("set -euo pipefail\n" + re.sub(r"\bkm-", sys.argv[2], block))
PY
bash "$work/network.sh" || fail "the test network of examples/README.md was not built"
topo_pki
settings=
[ ! -f "$example/settings" ] || settings=$example/settings
topo_gateway gwA "$example/gateway.lsp" $settings || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate the example's policy"
! grep -F "Undefined alg names" "$work/gwA/var/tolvane/log/bin_log.txt" || fail "the example names algorithms no plug-in provides"

step "site B: charon with $1/swanctl.conf"
pki=
grep -q "auth = pubkey" "$example/swanctl.conf" && pki=$work/pki
/usr/bin/python3 "$here/example_charon.py" start "$work/charon" "$ns_gwB" "$example/swanctl.conf" $pki ||
    fail "charon did not start"

step "hostA's ping brings the tunnel up"
capture "$work/wan.pcap"
passed=0
for _ in $(seq 30); do
    if ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1; then passed=1; break; fi
done
[ $passed -eq 1 ] || fail "no ping passed between the sites"
# -w: each ping waits for its replies.
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in the tunnel"
stop_capture
version=2
grep -q "version = 1" "$example/swanctl.conf" && version=1
if [ $version -eq 2 ]; then
    topo_wait_log gwA "Exchange completed (Initiator, IKE SA Auth)" 10 || fail "gwA did not complete IKE_AUTH"
fi
grep -qE "IKE_SA site-a\[[0-9]+\] established" "$work/charon/charon.log" || fail "charon established no IKE SA"

step "the wan carries the pings as ESP"
plain=$(tshark -r "$work/wan.pcap" -Y "icmp && !esp && ip.addr == $addr_hostB" 2>/dev/null | wc -l)
[ "$plain" -eq 0 ] || fail "$plain pings in the clear on the wan"
# Both ways (the capture may miss packets at its edges).
for src in $addr_gwA_wan $addr_gwB_wan; do
    esp=$(tshark -r "$work/wan.pcap" -Y "esp && ip.src == $src" 2>/dev/null | wc -l)
    [ "$esp" -ge 1 ] || fail "no ESP from $src on the wan"
done
echo "IKEv$version tunnel up, pings passed as ESP both ways on the wan, none in the clear"

if [ $version -eq 2 ]; then
    step "site B starts the tunnel again: gwA answers"
    swanctl_b() { swanctl "$@" --uri "unix://$work/charon/charon.vici"; }
    child=$(awk '/children \{/ {getline; print $1; exit}' "$example/swanctl.conf")
    swanctl_b --terminate --ike site-a --timeout 20 >"$work/terminate.out" ||
        fail "charon's terminate was not answered: $(cat "$work/terminate.out")"
    gone=0
    for _ in $(seq 300); do
        if [ -z "$(topo_bundles gwA)" ]; then gone=1; break; fi
        sleep 0.1
    done
    [ $gone -eq 1 ] || fail "gwA kept the bundle charon terminated: $(topo_bundles gwA)"
    swanctl_b --initiate --child "$child" --timeout 30 >"$work/initiate.out" ||
        fail "charon's initiation failed: $(cat "$work/initiate.out")"
    topo_wait_log gwA "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH as responder did not complete"
    ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in the tunnel site B started"
    [ "$(grep -cE "IKE_SA site-a\[[0-9]+\] established" "$work/charon/charon.log")" -ge 2 ] ||
        fail "charon did not establish its own IKE SA"
    echo "site B's IKE SA and tunnel up, pings passed"
fi

if grep -q "basic_napt" "$example/gateway.lsp"; then
    step "the inside network's other traffic leaves translated"
    # Site B's gateway address stands for the outside world: without the
    # translation its answer would go back into charon's tunnel.
    capture "$work/outside.pcap"
    ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_gwB_wan >/dev/null || fail "no ping passed to the outside"
    stop_capture
    translated=$(tshark -r "$work/outside.pcap" -Y "icmp.type == 8 && ip.src == $addr_gwA_wan && ip.dst == $addr_gwB_wan" 2>/dev/null | wc -l)
    inside=$(tshark -r "$work/outside.pcap" -Y "ip.addr == $addr_hostA" 2>/dev/null | wc -l)
    [ "$translated" -ge 1 ] || fail "no echo request from $addr_gwA_wan on the wan"
    [ "$inside" -eq 0 ] || fail "$inside packets with the inside address $addr_hostA on the wan"
    echo "the outside sees the inside host's pings from $addr_gwA_wan only"
    step "the translation lets in only the replies"
    # Out of the wan device (past charon's routes into its tunnel), to the
    # inside host: no connection of the inside network's, so no answer.
    ! ip netns exec "$ns_gwB" ping -I wan -c 2 -i 0.2 -W 1 $addr_hostA >/dev/null 2>&1 ||
        fail "the outside reached the inside host"
    echo "the outside's pings to the inside host were dropped"
fi
if grep -q "generic_tcp" "$example/gateway.lsp"; then
    step "the firewall: the inside network's telnet is dropped, its other connections pass"
    ip netns exec "$ns_gwB" /usr/bin/python3 -c 'import socket, sys, threading
def serve(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], port)); s.listen(8)
    while True:
        s.accept()[0].close()
for port in (23, 80): threading.Thread(target=serve, args=(port,), daemon=True).start()
threading.Event().wait()' $addr_gwB_wan &
    server_pid=$!
    listening() { [ "$(ip netns exec "$ns_gwB" ss -ltn | grep -cE ":(23|80) ")" -eq 2 ]; }
    for _ in $(seq 100); do listening && break; sleep 0.1; done
    listening || fail "the outside's listeners did not start"
    connects() {
        ip netns exec "$ns_hostA" /usr/bin/python3 -c 'import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()' $addr_gwB_wan "$1" 2>/dev/null
    }
    connects 80 || fail "the inside host's connection to port 80 did not pass"
    ! connects 23 || fail "the inside host's telnet passed the firewall"
    kill "$server_pid" 2>/dev/null || true
    echo "port 80 connects, telnet does not"
fi
echo passed
