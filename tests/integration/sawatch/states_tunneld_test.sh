#!/usr/bin/env bash
# sawatch -i against tunneld's own listeners: gwA of the gateway topology
# from a product tree, charon in gwB's place (IKEv2, preshared key, ESP
# AES-GCM-128), sawatch under `ip netns exec` in gwA as root:
#   "-i" shows the IKE SA with its bundle and counts of 1, the ESP SPIs
#     agree with swanctl's (crosswise);
#   "-ike-id" with the bundle's IKE SA reference shows the IKE SA's details;
#   "-ike-sa log_level == VERBOSE" selects the SA, whose rule names no level
#     of its own (the system level, verbose here), "!= VERBOSE" selects none;
#   "-ipsec-sa esp_spi_in iequal SPI -cmd rekey" makes charon list new SPIs;
#   "-cmd delete" on the bundle removes the child on both sides;
#   "-ike-sa peer_ip == CHARON -cmd delete" and, after a new initiate,
#   "-clearikesa" leave swanctl without IKE SA.
#   states_tunneld_test.sh BIN SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
sawatch=$2
topo_id=sawike$$
work=$(mktemp -d /tmp/sawatch-states-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"
topo_require swanctl
for program in "$sawatch" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

finish() {
    local status=$?
    [ -z "${charon_up:-}" ] || topo_charon stop || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        [ -f "$work/gwA/var/tolvane/log/bin_log.txt" ] && { echo "---- gwA: event log (tail)"; tail -n 30 "$work/gwA/var/tolvane/log/bin_log.txt" || true; }
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CHD)\]" "$work/charon/charon.log" | tail -n 30 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# Up to 30 s for a condition, checked every 0.1 s.
eventually() {
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    return 1
}
# sawatch -i WORDS in gwA's namespace with gwA's product root; output in $work/out.
states() {
    TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$sawatch" -i "$@" >"$work/out" 2>&1 ||
        fail "sawatch -i $* ended with $?: $(cat "$work/out")"
}
charon() { topo_charon "$@"; }
# charon's one installed child: "IN OUT" SPIs (upper case).
child_spis() { charon state | awk '$1 == "CHILD" && $3 == "INSTALLED" { print $4, $5 }'; }
installed() { [ -n "$(child_spis)" ] && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 1 ]; }
no_child() { [ -z "$(child_spis)" ] && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 0 ]; }
no_ike() { ! charon state | grep -q "^IKE "; }
initiate() {
    charon swanctl --initiate --child c >"$work/initiate.out" 2>&1 || fail "charon's initiate failed: $(tail -n 5 "$work/initiate.out")"
    eventually installed || fail "no child SA on both sides: $(charon sas)"
}

step "topology, gwA with the preshared key, charon in gwB's place"
topo_up
topo_pki
topo_gwA_charon_psk || fail "the start failed"
initiate

step "sawatch -i: the IKE SA, its bundle and the counts"
states
cat "$work/out"
grep -qx "IKE states count 1" "$work/out" || fail "no IKE count of 1"
grep -qx "IPsec states count 1" "$work/out" || fail "no IPsec count of 1"
[ "$(grep -c "^	" "$work/out")" -eq 1 ] || fail "not one bundle line under its IKE SA"
grep -q "	$addr_gwB_wan	" "$work/out" || fail "the IKE SA's line does not name charon's address"
read -r charon_in charon_out <<<"$(child_spis)"
states -show ipsec -view details
grep -qiF "$charon_out / $charon_in" "$work/out" || fail "the SPIs are not charon's $charon_out / $charon_in crosswise: $(cat "$work/out")"

step "sawatch -i -ike-id with the bundle's IKE SA reference"
states -show ipsec -view list
ike_id=$(awk -F'\t' '/IKE SA reference:/ { print $2; exit }' "$work/out")
[ -n "$ike_id" ] || fail "no IKE SA reference: $(cat "$work/out")"
states -ike-id "$ike_id" -view list
grep -qx "IKE SA id: $ike_id" "$work/out" || fail "no id line: $(cat "$work/out")"
grep -q "$addr_gwB_wan" "$work/out" || fail "the details do not name charon: $(cat "$work/out")"

step "sawatch -i filters the IKE SA by its log level"
# The rule names no level: the SA logs at the system level, which the
# topology's verbose mode makes the highest (shown "Debug", VERBOSE in rules).
states -show ike -view list
grep -qE "Log level:[[:space:]]+Debug\$" "$work/out" ||
    fail "the IKE SA's log level is not Debug: $(grep -i "log level" "$work/out")"
states -view count -show ike -ike-sa log_level == VERBOSE
grep -qx "IKE states count 1" "$work/out" || fail "log_level == VERBOSE does not select the SA: $(cat "$work/out")"
states -view count -show ike -ike-sa log_level != VERBOSE
grep -qx "IKE states count 1 / filtered count 0" "$work/out" ||
    fail "log_level != VERBOSE selects the SA: $(cat "$work/out")"

step "rekey of the bundle by its SPI"
states -view count -ipsec-sa esp_spi_in iequal "$charon_out" -cmd rekey
grep -qx "Rekeying IPsec states..." "$work/out" || fail "no rekey line: $(cat "$work/out")"
rekeyed() { local s; s=$(child_spis); [ -n "$s" ] && [ "$s" != "$charon_in $charon_out" ]; }
eventually rekeyed || fail "charon lists the old SPIs: $(charon sas)"

step "delete of the bundle"
states -view count -show ipsec -cmd delete
eventually no_child || fail "the child is still there: $(charon sas); gwA: $(topo_bundle_spis gwA)"

step "delete of the IKE SA by its peer address"
states -view count -show ike -ike-sa peer_ip == $addr_gwB_wan -cmd delete
eventually no_ike || fail "charon keeps the IKE SA: $(charon sas)"

step "-clearikesa after a new initiate"
initiate
states -clearikesa
eventually no_ike || fail "charon keeps the IKE SA after -clearikesa: $(charon sas)"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
