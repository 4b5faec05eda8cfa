#!/usr/bin/env bash
# The console's clients of the daemon's services against a running tunneld:
# gwA of the gateway topology with its SoftHSM2 token "gwA" (its PIN saved by
# the daemon) and a second token "ckc" made before the daemon starts (no
# saved PIN). The test program runs one operation per call under gwA's
# namespace and product root; independent programs are the oracles:
#   - providers and tokens as pkcs11-tool -I and -L list them;
#   - TokenInitialize relabels "ckc" (pkcs11-tool -L), TokenChangePassword
#     gives it a PIN that logs in;
#   - an openssl pkcs12 -export file parses with status 0 and one option;
#     imported onto "ckc" without a PIN, the daemon asks the program for it
#     (notification 1, answered on standard input), the import gives 0, the
#     certificate is on the token, notifications 2 (accepted) and 9 arrive;
#   - in a tmux pane the prompt shows the typed PIN as asterisks only, and
#     Ctrl-C there ends the program with 130, the terminal as it was and
#     nothing imported (when tmux is installed);
#   - a PEM export has the original's fingerprint, an RSA request passes
#     openssl req -verify, a preshared key is made, listed and deleted;
#   - the interface table matches ip -4 -o addr, an alias set comes back;
#   - cleaning the event log brings notification 8.
#   clients_tunneld_test.sh BIN PROBE PIN_CHECK
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
probe=$2
pin_check=$3
topo_id=ckc$$
work=$(mktemp -d /tmp/consolekit-clients-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require
for program in "$probe" "$pin_check" "$bin/gateway_token_trust" "$bin/tunnelq" "$bin/sumlist"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done

log=$work/gwA/var/tolvane/log/bin_log.txt
module=/usr/lib/softhsm/libsofthsm2.so
hsm_conf=$work/gwA/softhsm/softhsm2.conf
finish() {
    local status=$?
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: event log (tail), tunneld's output"
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# The test program in gwA; its output in $out.
run() {
    out=$(TOLVANE_ROOT=$work/gwA SOFTHSM2_CONF=$hsm_conf ip netns exec "$ns_gwA" "$probe" "$@" 2>&1 </dev/null) ||
        fail "probe $*: $out"
    printf '%s\n' "$out" | sed 's/^/    /'
}
p11() { SOFTHSM2_CONF=$hsm_conf pkcs11-tool --module $module "$@" 2>/dev/null; }
serial_of() { p11 -L | awk -v label="$1" '/token label/ {l=$0; sub(/.*: /, "", l)} /serial num/ && l == label {print $NF; exit}'; }

step "gwA with a second token \"ckc\" that has no saved PIN"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
mkdir -p -m 0700 "$work/gwA/softhsm/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/gwA/softhsm/tokens" >"$hsm_conf"
SOFTHSM2_CONF=$hsm_conf softhsm2-util --init-token --free --label ckc --so-pin $topo_so_pin --pin $topo_pin >/dev/null
topo_gateway gwA "$work/gwA.lsp" || fail "gwA did not start"
ckc=$(serial_of ckc)
gwa=$(serial_of gwA)
[ -n "$ckc" ] && [ -n "$gwa" ] || fail "no serials: ckc '$ckc' gwA '$gwa'"

step "providers and tokens as pkcs11-tool lists them"
run providers
info=$(p11 -I)
cryptoki=$(awk '/Cryptoki version/ {print $3}' <<<"$info")
library=$(sed -n 's/.*(ver \([0-9.]*\)).*/\1/p' <<<"$info" | head -n 1)
grep -qF "provider SoftHSM|$module|$cryptoki|$library|" <<<"$out" || fail "provider: want $cryptoki, $library"
run tokens
for label in gwA ckc; do
    serial=$(serial_of $label)
    grep -q "^token $label|SoftHSM v2|SoftHSM project|$serial|[0-9]*\.[0-9]*|[0-9]*\.[0-9]*|" <<<"$out" ||
        fail "token $label ($serial) missing"
done
grep -q "^token gwA|.*saved=1" <<<"$out" || fail "gwA's PIN is not shown saved"
grep -q "^token ckc|.*login=1 wp=0 saved=0" <<<"$out" || fail "ckc's flags"

step "TokenInitialize relabels ckc, TokenChangePassword gives it a new PIN"
run init-token "$ckc" ckc-new $topo_so_pin $topo_pin
grep -qx "init 1" <<<"$out" || fail "init"
p11 -L | grep -q "token label *: ckc-new" || fail "pkcs11-tool -L shows no ckc-new"
run change-pin "$ckc" $topo_pin 4321
grep -qx "change 1" <<<"$out" || fail "change"
p11 --token-label ckc-new --login --pin 4321 --list-objects >/dev/null || fail "the new PIN does not log in"
! p11 --token-label ckc-new --login --pin $topo_pin --list-objects >/dev/null || fail "the old PIN still logs in"

step "a PKCS#12 file parsed; a certificate imported onto ckc with the PIN asked for"
openssl pkcs12 -export -in "$work/pki/gwB.pem" -inkey "$work/pki/gwB.key" -out "$work/gwB.p12" -passout pass:pw
run parse "$work/gwB.p12" pw
grep -q "^parse 0 options=1 " <<<"$out" || fail "parse"
# gwB's key pair goes onto ckc directly, its certificate through the daemon,
# which has to log in to ckc again: the daemon's session was logged out.
SOFTHSM2_CONF=$hsm_conf softhsm2-util --import "$work/pki/gwB.p8" --token ckc-new --label gwB --id 02 --pin 4321 \
    >/dev/null || fail "gwB's key onto ckc"
openssl pkcs12 -export -nokeys -in "$work/pki/gwB.pem" -out "$work/gwB-cert.p12" -passout pass:pw
run logout "$ckc"
grep -qx "logout 1" <<<"$out" || fail "logout"
out=$(printf '4321\n' | TOLVANE_ROOT=$work/gwA SOFTHSM2_CONF=$hsm_conf ip netns exec "$ns_gwA" "$probe" \
    --wait 2,9 import "$work/gwB-cert.p12" pw "$ckc" 2>&1) || fail "import: $out"
printf '%s\n' "$out" | sed 's/^/    /'
grep -q "^notified 1 ckc\(-new\)\? user" <<<"$out" || fail "no PIN request"
grep -q "PIN: " <<<"$out" || fail "no prompt"
grep -qx "import 0" <<<"$out" || fail "import"
grep -qE "^notified 2 ckc(-new)? ok=1$" <<<"$out" || fail "no accepted login"
grep -qx "notified 9" <<<"$out" || fail "no certificate list change"
p11 --token-label ckc-new --login --pin 4321 --list-objects --type cert | grep -q "gwB" ||
    fail "the certificate is not on ckc"

step "the PIN typed in a terminal, and Ctrl-C there"
if command -v tmux >/dev/null; then
    SOFTHSM2_CONF=$hsm_conf softhsm2-util --import "$work/pki/gwA.p8" --token ckc-new --label gwA --id 03 \
        --pin 4321 >/dev/null || fail "gwA's key onto ckc"
    openssl pkcs12 -export -nokeys -in "$work/pki/gwA.pem" -out "$work/gwA-cert.p12" -passout pass:pw
    pin_command="TOLVANE_ROOT=$work/gwA SOFTHSM2_CONF=$hsm_conf ip netns exec $ns_gwA $probe --wait 2,9 import"
    pin_command+=" $work/gwA-cert.p12 pw $ckc"
    for case in CtrlC Typed; do
        run logout "$ckc"
        KT_PIN_COMMAND=$pin_command KT_PIN=4321 "$pin_check" --gtest_filter="PinPrompt.$case*" >"$work/pin.out" 2>&1 ||
            { cat "$work/pin.out"; fail "the PIN prompt in tmux ($case)"; }
        grep -q "^\[  PASSED  \] 1 test" "$work/pin.out" || { cat "$work/pin.out"; fail "$case did not run"; }
        count=$(p11 --token-label ckc-new --login --pin 4321 --list-objects --type cert | grep -c "gwA" || true)
        if [ $case = CtrlC ]; then
            [ "$count" -eq 0 ] || fail "imported after Ctrl-C"
        else
            [ "$count" -ge 1 ] || fail "not imported after the typed PIN"
        fi
    done
else
    echo "    (tmux is not installed: the terminal cases are left out)"
fi

step "PEM export, certificate request, preshared keys"
run certs
run export-pem gwA "$work/gwA.export.pem"
[ "$(openssl x509 -in "$work/gwA.export.pem" -noout -fingerprint -sha256)" = \
    "$(openssl x509 -in "$work/pki/gwA.pem" -noout -fingerprint -sha256)" ] || fail "the export's fingerprint"
run request "$gwa" "CN=ckc request,O=Kormine test" "$work/request.pem"
openssl req -in "$work/request.pem" -noout -verify 2>&1 | grep -q "verify OK\|Certificate request self-signature verify OK" ||
    fail "the request does not verify"
run psk-create "$gwa" ckc-psk "not so secret"
grep -qx "psk-create 1" <<<"$out" || fail "psk-create"
run psk-list
grep -qx "psk ckc-psk|$gwa" <<<"$out" || fail "ckc-psk not listed"
run psk-delete ckc-psk
grep -qx "psk-delete 1" <<<"$out" || fail "psk-delete"
run psk-list
! grep -q "^psk ckc-psk|" <<<"$out" || fail "ckc-psk still listed"

step "the interface table, an alias"
run interfaces
while read -r _ name _ address _; do
    [ "$name" = lo ] && continue
    grep -q "^iface $name|[^|]*|.*${address%/*}" <<<"$out" || fail "$name ${address%/*} missing"
done < <(ip netns exec "$ns_gwA" ip -4 -o addr)
run set-alias wan uplink
grep -qx "set-alias 1" <<<"$out" || fail "set-alias"
run interfaces
grep -q "^iface wan|uplink|" <<<"$out" || fail "the alias did not come back"

step "cleaning the event log brings notification 8"
run --wait 8 clean-log
grep -qx "clean-log 1" <<<"$out" || fail "clean-log"
grep -qx "notified 8" <<<"$out" || fail "no notification 8"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
