#!/usr/bin/env bash
# policyctl's token and provider commands against a running tunneld and its
# SoftHSM2 token: gwA of the gateway topology (tools_gateway.sh), pkcs11-tool
# on the same token store as the oracle.
#   - "-list provider" shows SoftHSM2 with the Cryptoki version and
#     manufacturer pkcs11-tool -I gives, and the tokens pkcs11-tool -L lists;
#   - "-list token" shows each such token with its serial number and model;
#   - "-password token gwA OLD NEW save": "PIN changed.", status 0; then
#     pkcs11-tool logs in with the new PIN and not with the old one;
#   - a wrong old PIN: "PIN change failed.", the execution error (254), and
#     the token's PIN unchanged.
#   policyctl_tokens_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=ptok$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

tools_step "gwA"
tools_gateway_up
module=$tools_softhsm
# Whether pkcs11-tool logs in to gwA's token with the PIN.
logs_in() { tools_hsm pkcs11-tool --module $module --token-label gwA --login --pin "$1" -O >/dev/null 2>&1; }
# A field of pkcs11-tool -I or -L ("Manufacturer", "token label", ...): every value, one a line.
field() { awk -F' *: *' -v want="$1" '{ key = $1; sub(/^ */, "", key) } key == want { sub(/ *$/, "", $2); print $2 }'; }
info=$(tools_hsm pkcs11-tool --module $module -I)
slots=$(tools_hsm pkcs11-tool --module $module -L)
echo "$info"
echo "$slots"
cryptoki=$(awk '$1 == "Cryptoki" && $2 == "version" {print $3}' <<<"$info")
manufacturer=$(awk '$1 == "Manufacturer" {$1 = ""; sub(/^ */, ""); print}' <<<"$info")
[ -n "$cryptoki" ] && [ -n "$manufacturer" ] || tools_fail "pkcs11-tool -I gives no version or manufacturer"

tools_step "-list provider: SoftHSM2 with what pkcs11-tool sees"
out=$(in_gw "$policyctl" -list provider) || tools_fail "-list provider: $out"
echo "$out"
grep -qxF "  Path: $module" <<<"$out" || tools_fail "no provider at $module"
grep -qE "^  Cryptoki Version: $cryptoki\$" <<<"$out" || tools_fail "not Cryptoki $cryptoki"
grep -qxF "  Manufacturer: $manufacturer" <<<"$out" || tools_fail "not made by $manufacturer"
# The token of every slot pkcs11-tool lists, an uninitialised one by its empty label.
listed=$(sed -n 's/^    Token: *//p' <<<"$out" | sed 's/ *$//' | sort)
seen=$({ field "token label" <<<"$slots"; grep -E "^ *token state: +uninitialized" <<<"$slots" | sed 's/.*//'; } | sort)
grep -qx gwA <<<"$seen" && [ "$listed" = "$seen" ] ||
    tools_fail "the provider's tokens '$listed' are not pkcs11-tool's '$seen'"

tools_step "-list token: each token with its serial number and model"
out=$(in_gw "$policyctl" -list token) || tools_fail "-list token: $out"
echo "$out"
mapfile -t labels < <(field "token label" <<<"$slots")
mapfile -t serials < <(field "serial num" <<<"$slots")
mapfile -t models < <(field "token model" <<<"$slots")
for i in "${!labels[@]}"; do
    block=$(awk -v label="  Label: ${labels[$i]}" '$0 == "Token" {b = ""} {b = b $0 "\n"} /^  Label: / {sub(/ *$/, ""); if ($0 == label) hit = 1}
        hit && /^  RNG: / {printf "%s", b; exit}' <<<"$out")
    [ -n "$block" ] || tools_fail "-list token does not show ${labels[$i]}"
    grep -qE "^  Serial Number: ${serials[$i]} *\$" <<<"$block" || tools_fail "${labels[$i]}: not serial ${serials[$i]}: $block"
    grep -qE "^  Model: ${models[$i]} *\$" <<<"$block" || tools_fail "${labels[$i]}: not model ${models[$i]}: $block"
done

tools_step "-password token: the new PIN is the token's"
new_pin=4321
out=$(in_gw "$policyctl" -password token gwA "$topo_pin" "$new_pin" save) || tools_fail "status $? of the change: $out"
grep -qxF "PIN changed." <<<"$out" || tools_fail "no 'PIN changed.': $out"
logs_in "$new_pin" || tools_fail "pkcs11-tool does not log in with the new PIN"
! logs_in "$topo_pin" || tools_fail "pkcs11-tool still logs in with the old PIN"

tools_step "a wrong old PIN is refused and changes nothing"
status=0
out=$(in_gw "$policyctl" -password token gwA 9999 1111) || status=$?
echo "$out"
[ "$status" = 254 ] || tools_fail "status $status for a wrong old PIN"
grep -qxF "PIN change failed." <<<"$out" || tools_fail "no 'PIN change failed.': $out"
logs_in "$new_pin" || tools_fail "the PIN changed on a wrong old PIN"
! logs_in 1111 || tools_fail "the refused new PIN was set"
tools_step "passed"
