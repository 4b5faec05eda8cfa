#!/usr/bin/env bash
# examples/gost-gateway-to-gateway/README.md run as written: its shell
# blocks in order, in one shell, with this run's directory and namespace
# names and the programs of the build BIN belongs to (nothing is built or
# installed here). Each ping of the page runs under a capture of the wan on
# gateway B's end, which must then hold ESP both ways, no ICMP in the clear,
# nothing but IKE and ESP, and IKE_SA_INIT offers of GOST transforms alone;
# the first ping's ESP must be on the SPIs of the bundles that sawatch then
# lists on each side, crosswise. Every certificate import of the page must
# have been made.
#   gost_example_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
build=$(dirname "$bin")
lib=$build/lib
doc=$top/examples/gost-gateway-to-gateway/README.md
engine=/usr/lib/x86_64-linux-gnu/engines-3/gost.so

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark ping basenc
[ -f "$engine" ] || require_skip_ "the GOST engine for OpenSSL ($engine)"
for file in "$lib/gostplug.so" "$lib/gostplug_user.so" "$lib/keyslot.so" "$lib/libcapi10.so" "$lib/stdplug.so" \
    "$bin/policyctl" "$bin/sawatch"; do
    [ -e "$file" ] || require_skip_ "$file"
done

work=$(mktemp -d /tmp/gost-example-XXXXXX)
chmod 0755 "$work"
trial=$work/trial
prefix=kg$$-
finish() {
    local status=$? gw
    [ ! -f "$work/cleanup.sh" ] || bash "$work/cleanup.sh" >/dev/null 2>&1 || true
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for gw in gwa gwb; do
            echo "---- $gw: event log (tail), module host (tail)"
            tail -n 40 "$trial/$gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
            tail -n 10 "$trial/$gw/var/tolvane/log/pktcore.log" 2>/dev/null || true
            tail -n 10 "$trial/$gw/var/tolvane/log/tunneld.out" 2>/dev/null || true
        done
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
    exit $status
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The blocks (```sh) with this run's names: the trial directory, the
# namespaces' prefix, the build's directories. Each command that pings runs
# under a capture of the wan, checked below.
/usr/bin/python3 "$top/tests/integration/doc_blocks.py" "$doc" "$build" "$prefix" --set trial="$trial" \
    --set lib="$build/lib" --set bin="$build/bin" >"$work/doc.sh"
grep -q "capture_check" "$work/doc.sh" || fail "the page pings nowhere"

# What the test removes if a block fails: the page's trees and namespaces.
cat >"$work/cleanup.sh" <<EOF
for gw in gwa gwb; do "$top/scripts/run" stop --root "$trial/\$gw"; done
for n in \$(ip netns list | awk '{print \$1}' | grep "^$prefix"); do
    ip netns pids "\$n" | xargs -r kill
    ip netns del "\$n"
done
EOF

# A sanitizer build's libraries: the CSP stand-in found through the
# loader's path (an instrumented library's own path is not searched), and
# for pkcs11-tool, which is not instrumented, the sanitizer's runtime first.
runtime=
if nm -D "$lib/keyslot.so" 2>/dev/null | grep -c " U __asan_init" >/dev/null; then
    runtime=$(gcc -print-file-name=libasan.so)
fi
cat >"$work/hooks.sh" <<EOF
if [ -n "$runtime" ]; then
    export LD_LIBRARY_PATH=$lib
    pkcs11-tool() { LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0 command pkcs11-tool "\$@"; }
fi
. "$top/tests/integration/doc_capture.sh"
captures=0
capture_start() {
    captures=\$((captures + 1))
    doc_capture_start ${prefix}gwb wan "$work/wan-\$captures.pcap"
}
capture_check() { doc_capture_stop; }
EOF

cd "$top"
cat "$work/hooks.sh" "$work/doc.sh" >"$work/run-doc.sh"
bash "$work/run-doc.sh" >"$work/doc.out" 2>&1 || {
    tail -n 60 "$work/doc.out"
    fail "the blocks of the page did not run as written"
}
rm -f "$work/cleanup.sh"
echo "the page ran as written: $(grep -c . "$work/doc.sh") lines"

# ---- the imports: both gateways' own certificates, the authority twice
# and site A's renewed certificate
imported=$(grep -c -x "Certificate is imported." "$work/doc.out" || true)
[ "$imported" = 5 ] || fail "$imported certificate imports made, not 5: $(grep -B2 -A2 "^Import" "$work/doc.out")"

# ---- what crossed the wan while the page pinged
# The wan in FILE: the pings as ESP from both gateways only (the last
# reply may come after the capture stopped), nothing but
# IKE and ESP, the GOST transforms alone offered (cipher 65535, PRF,
# integrity and group 65342).
check_wan() {
    local pcap=$1 out back clear others transforms
    count() { tshark -r "$pcap" -Y "$1" 2>/dev/null | wc -l; }
    out=$(count "esp && ip.src == 10.81.0.1") back=$(count "esp && ip.src == 10.81.0.2")
    clear=$(count "icmp && !esp")
    echo "$(basename "$pcap"): ESP, $out packets from gateway A, $back from gateway B; $clear ICMP packets in the clear"
    [ "$out" -ge 2 ] && [ "$back" -ge 2 ] && [ "$clear" -eq 0 ] || fail "not the pings as ESP only"
    others=$(tshark -r "$pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
        grep -v -E ':(isakmp|esp)(:|$)|ethertype:arp$' || true)
    [ -z "$others" ] || fail "other packets on the wan: $others"
    transforms=$(tshark -r "$pcap" -Y "isakmp.exchangetype == 34" -T fields -e isakmp.tf.id.encr -e isakmp.tf.id.prf \
        -e isakmp.tf.id.integ -e isakmp.tf.id.dh 2>/dev/null | tr ',\t' '\n\n' | grep . | sort -u | tr '\n' ' ')
    [ "$transforms" = "65342 65535 " ] || fail "the IKE_SA_INIT exchanges offered the transforms $transforms"
}
[ -f "$work/wan-1.pcap" ] && [ -f "$work/wan-2.pcap" ] || fail "not two captures: $(ls "$work")"
check_wan "$work/wan-1.pcap"
check_wan "$work/wan-2.pcap"
# The first ping's SPIs: gateway A lists them as in/out, gateway B as out/in.
listed=$(sed -n 's/^SPI in\/out *|\([0-9A-F]*\) \/ \([0-9A-F]*\) *$/\1 \2/p' "$work/doc.out")
[ "$(echo "$listed" | grep -c .)" = 2 ] || fail "sawatch did not list one bundle on each side: $listed"
read -r a_in a_out <<<"$(echo "$listed" | sed -n 1p)"
read -r b_in b_out <<<"$(echo "$listed" | sed -n 2p)"
[ "$a_in" = "$b_out" ] && [ "$a_out" = "$b_in" ] || fail "the SPIs are not crosswise: A $a_in/$a_out, B $b_in/$b_out"
spis=$(tshark -r "$work/wan-1.pcap" -Y esp -T fields -e esp.spi 2>/dev/null | sort -u | sed 's/^0x//' | tr 'a-f' 'A-F' |
    tr '\n' ' ')
[ "$spis" = "$(printf '%s\n' "$a_in" "$a_out" | sort | tr '\n' ' ')" ] ||
    fail "ESP on the SPIs $spis, not the bundle's $a_in/$a_out"
echo "ESP SPIs on the wan: $spis, those sawatch lists (A in/out $a_in/$a_out, B $b_in/$b_out)"

# ---- no sanitizer report or crash
found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
    "$trial"/gw*/var/tolvane/log/tunneld.out "$trial"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
[ -z "$found" ] || fail "reports in $(echo "$found" | tr '\n' ' ')"
echo passed
