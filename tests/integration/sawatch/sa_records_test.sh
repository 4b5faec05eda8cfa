#!/usr/bin/env bash
# The monitor's SA records against tunneld's own listeners (2/11 and 3/14):
# gwA of the gateway topology from a product tree, and either charon in
# gwB's place (IKEv2, ESP AES-GCM-128; the preshared key or RSA-2048
# certificates) or gwB of our own over IKEv1. The probe decodes every record
# to its last byte; then
#   with charon: the SPI pair, peer address and port, remote identity, the
#     ESP SPIs (crosswise) and the mode agree with swanctl --list-sas, the
#     peer is "strongSwan", the methods "PSK / PSK" or "RSA-Sig / RSA-Sig",
#     and the byte counters grow after a ping;
#   between our gateways: both show one and the same cookie pair.
#   sa_records_test.sh --psk|--rsa|--ikev1 BIN PROBE
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
mode=$1
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$2" && pwd)
probe=$3
topo_id=sarec$$
work=$(mktemp -d /tmp/sawatch-sarecords-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"
topo_require swanctl
for program in "$probe" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

finish() {
    local status=$?
    [ -z "${charon_up:-}" ] || topo_charon stop || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for gw in gwA gwB; do
            [ -f "$work/$gw/var/tolvane/log/bin_log.txt" ] || continue
            echo "---- $gw: event log (tail)"
            tail -n 30 "$work/$gw/var/tolvane/log/bin_log.txt" || true
        done
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CHD)\]" "$work/charon/charon.log" | tail -n 30 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# Up to 20 s for a condition, checked every 0.1 s.
eventually() {
    for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
    return 1
}

# GW's records as the probe decodes them, into $work/GW.records.
records() {
    TOLVANE_ROOT=$work/$1 ip netns exec "$(topo_ns_ "$1")" "$probe" >"$work/$1.records" 2>"$work/$1.probe.err" ||
        fail "$1's records: $(cat "$work/$1.probe.err")"
    grep -qx END "$work/$1.records" || fail "$1's probe ended early"
}
# Field NAME of the one line of KIND in FILE.
field() { awk -F'\t' -v kind="$2" -v name="$3" '$1 == kind { for (i = 2; i <= NF; i++) if (index($i, name "=") == 1) print substr($i, length(name) + 2) }' "$1"; }
count_of() { grep -c "^$2	" "$1" || true; }

step "topology and certificates"
topo_up
topo_pki

if [ "$mode" = --ikev1 ]; then
    step "gwA and gwB over IKEv1"
    for gw in gwA gwB; do topo_policy $gw a_psk AES-GCM-K128-H128 NONE >"$work/$gw.lsp"; done
    topo_ike_settings 1 >"$work/ike.settings"
    topo_start_pair "$work/ike.settings" || fail "the gateways did not start"
    ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 || true
    one_bundle_each() { [ "$(topo_bundle_spis gwA | grep -c .)" -eq 1 ] && [ "$(topo_bundle_spis gwB | grep -c .)" -eq 1 ]; }
    eventually one_bundle_each || fail "no bundle on both gateways: gwA $(topo_bundles gwA) gwB $(topo_bundles gwB)"
    records gwA
    records gwB
    for gw in gwA gwB; do
        [ "$(count_of "$work/$gw.records" IKE)" -ge 1 ] || fail "$gw lists no IKE SA"
        [ "$(field "$work/$gw.records" IKE version | sort -u)" = 1 ] || fail "$gw: not IKEv1: $(cat "$work/$gw.records")"
    done
    cookies_a=$(field "$work/gwA.records" IKE cookie | sort -u)
    cookies_b=$(field "$work/gwB.records" IKE cookie | sort -u)
    echo "gwA: $cookies_a; gwB: $cookies_b"
    [ "$(echo "$cookies_a" | grep -c .)" -eq 1 ] && [ "$cookies_a" = "$cookies_b" ] ||
        fail "the gateways show different cookie pairs: gwA $cookies_a, gwB $cookies_b"
    [ "$(field "$work/gwA.records" IKE vendor)" = Kormine ] || fail "gwA's peer: $(field "$work/gwA.records" IKE vendor)"
    echo "PASSED"
    exit 0
fi

auth=a_psk
[ "$mode" = --rsa ] && auth=a_rsa
step "gwA with $auth, charon in gwB's place"
topo_policy gwA $auth AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_ike_settings 2 >"$work/ike.settings"
topo_gateway gwA "$work/gwA.lsp" "$work/ike.settings" || fail "gwA did not start"
topo_wait_log gwA "Security policy activated successfully" 30 || fail "gwA did not activate its policy"
charon() { topo_charon "$@"; }
if [ $auth = a_psk ]; then
    charon start-psk "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "$topo_psk" aes128gcm16 ||
        fail "charon did not start"
else
    charon start "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "$work/pki/gwB.pem" \
        "$work/pki/gwB.key" "$work/pki/ca.pem" aes128gcm16 || fail "charon did not start"
fi
charon_up=1
charon swanctl --initiate --child c >"$work/initiate.out" 2>&1 || fail "charon's initiate failed: $(tail -n 5 "$work/initiate.out")"
installed() { charon state | grep -q "^CHILD .* INSTALLED " && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 1 ]; }
eventually installed || fail "no child SA on both sides: $(charon sas)"

step "the records against swanctl"
records gwA
cat "$work/gwA.records"
[ "$(count_of "$work/gwA.records" IKE)" -eq 1 ] && [ "$(count_of "$work/gwA.records" BUNDLE)" -eq 1 ] ||
    fail "not one IKE SA and one bundle"
charon sas >"$work/sas.txt"
/usr/bin/python3 - "$work/gwA.records" "$work/sas.txt" "$addr_gwB_wan" "$mode" <<'PY' || fail "the records disagree with swanctl"
import re, sys
records, sas, peer, mode = sys.argv[1:5]
rec = {}
for line in open(records):
    parts = line.rstrip("\n").split("\t")
    if parts[0] in ("IKE", "BUNDLE"):
        rec[parts[0]] = dict(p.split("=", 1) for p in parts[1:])
text = open(sas).read()
ike = re.search(r"^\S+: #\d+, ESTABLISHED, IKEv2, ([0-9a-f]{16})_i\*? ([0-9a-f]{16})_r", text, re.M)
local = re.search(r"^\s+local\s+'([^']*)' @ ([0-9.]+)\[(\d+)\]", text, re.M)
child = re.search(r"^\s+\S+: #\d+, reqid \d+, INSTALLED, (\S+),", text, re.M)
spi_in = re.search(r"^\s+in\s+([0-9a-f]{8})", text, re.M)
spi_out = re.search(r"^\s+out\s+([0-9a-f]{8})", text, re.M)
problems = []
def check(what, ours, theirs):
    print("%-12s ours %-36s swanctl %s" % (what, ours, theirs))
    if ours != theirs:
        problems.append(what)
# The monitor prints an SPI's bytes in memory order, and the engine keeps
# them as they came on the wire: the same digits as swanctl's.
def wire(memory):
    return memory.lower()
spi_i, spi_r = rec["IKE"]["spi"].split(".")
check("SPI i", wire(spi_i), ike.group(1))
check("SPI r", wire(spi_r), ike.group(2))
check("peer", rec["IKE"]["peer"], local.group(2))
check("peer port", rec["IKE"]["peer_port"], local.group(3))
check("remote id", local.group(1) in rec["IKE"]["remote_id"], True)
check("vendor", rec["IKE"]["vendor"], "strongSwan")
check("auth", rec["IKE"]["auth"], "PSK / PSK" if mode == "--psk" else "RSA-Sig / RSA-Sig")
# The ESP SPIs are kept in wire order: ours in is charon's out.
check("ESP in", rec["BUNDLE"]["esp_in"].lower(), spi_out.group(1))
check("ESP out", rec["BUNDLE"]["esp_out"].lower(), spi_in.group(1))
check("mode", rec["BUNDLE"]["mode"].upper(), child.group(1).split("-")[0])
check("bundle peer", rec["BUNDLE"]["peer"], peer)
check("IKE SA ref", rec["BUNDLE"]["saref"] != "", True)
sys.exit(1 if problems else 0)
PY

step "the byte counters grow after a ping"
before_in=$(field "$work/gwA.records" BUNDLE bytes_in)
before_out=$(field "$work/gwA.records" BUNDLE bytes_out)
before_ike=$(field "$work/gwA.records" IKE bytes_in)
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "no ping through the tunnel"
records gwA
after_in=$(field "$work/gwA.records" BUNDLE bytes_in)
after_out=$(field "$work/gwA.records" BUNDLE bytes_out)
echo "ESP bytes in $before_in -> $after_in, out $before_out -> $after_out"
[ "$after_in" -gt "$before_in" ] && [ "$after_out" -gt "$before_out" ] || fail "the ESP byte counters did not grow"
[ "$(field "$work/gwA.records" IKE bytes_in)" -ge "$before_ike" ] || fail "the IKE SA's bytes went back"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
