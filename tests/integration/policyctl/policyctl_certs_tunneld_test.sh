#!/usr/bin/env bash
# policyctl's certificate import, export and requests against a running
# tunneld (gwA of the gateway topology, its SoftHSM2 token "gwA" logged in
# with its saved PIN; tools_gateway.sh), openssl and pkcs11-tool as oracles:
#   - "-add cert" with a wrong password is refused; a certificate file goes
#     onto the token (pkcs11-tool lists it), the CA's one "already exists";
#   - "-add cert gw.p12 password pw" with its private key (pkcs11-tool
#     lists both);
#   - a PKCS #7 file of one certificate and one CRL: "cert 1" imports the
#     CRL alone (pkcs11-tool lists it), "not crl" the certificate alone;
#   - "-export cert <id>" as DER, Base-64 (also to /dev/stdout) and PKCS #7
#     with the path, each read back by openssl with the original fingerprint;
#     with "key password pw2" a file of mode 0600 holding the container's
#     key, also over a world-readable one;
#   - "-add request gwA RSA 2048 SHA256 CN=gw1 eku=ipsec" prints a request
#     that openssl verifies, with its subject and id-kp-ipsecIKE;
#   - carol (outside ADMIN_GROUP) imports only with alice's "-login admin",
#     and then the daemon's PIN request reaches her prompt in tmux;
#   - the PIN not saved (tunneld restarted without it): a container's
#     import (certificate and key) has the daemon's PIN
#     request answered in tmux (the PIN never on the screen, N to the save
#     question), then after a logout the PIN given as "pin".
#   policyctl_certs_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=pc5c$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

p11() { tools_hsm pkcs11-tool --module $tools_softhsm --token-label gwA "$@"; }
fingerprint() { openssl x509 -noout -fingerprint -sha256 "$@" | sed 's/^.*=//'; }
# A key pair and a certificate of the test CA for CN=NAME: NAME.p12 (password
# pw) and the certificate alone in NAME.der.
make_p12() {
    local name=$1 pki=$work/pki
    openssl req -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" \
        -subj "/O=Kormine test/CN=$name" 2>/dev/null
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -out "$pki/$name.pem" -days 2 2>/dev/null
    openssl pkcs12 -export -in "$pki/$name.pem" -inkey "$pki/$name.key" -passout pass:pw -out "$work/$name.p12"
    openssl x509 -in "$pki/$name.pem" -outform DER -out "$work/$name.der"
}
# The id "A/B" of the certificate whose subject ends in CN=NAME.
cert_id() {
    in_gw "$policyctl" -list cert |
        awk -v want="  Subject: O=Kormine test,CN=$1" '/^  Id: / {id = $2} $0 == want {print id; exit}'
}
# Types TEXT into the pane once the prompt PROMPT shows and the tool waits for it.
answer_prompt() {
    tools_tmux_wait "$1" || tools_fail "no prompt '$1': $(tools_tmux_screen_)"
    tools_reads_stdin "$(cat "$work/pane.pid")" || tools_fail "the tool does not read at '$1'"
    tmux -L "$tools_server" send-keys -t kt -l "$2"
}
# The daemon's PIN request at the pane's prompt: the PIN typed, N to saving
# it, until the command ends.
type_pin_not_saved() {
    answer_prompt "Enter user password:" "$topo_pin"
    tmux -L "$tools_server" send-keys -t kt Enter
    answer_prompt "Save password for future requests? (Y/N) [Y]:" n
    tools_tmux_end
}

tools_step "test users, gwA"
tools_test_users
tools_gateway_up
make_p12 import1
make_p12 import2
make_p12 import3
make_p12 import4
make_p12 import5
make_p12 import6
make_p12 import7

tools_step "-add cert: a wrong password, then a certificate file"
tools_run -add cert "$work/import1.p12" password wrong
[ $status = 254 ] || tools_fail "a wrong password: status $status"
grep -qxF "Wrong password for file." <<<"$out" || tools_fail "no wrong-password text"
# Without its key it goes as a plain certificate (as personal it would need the SO PIN).
tools_run -add cert "$work/import1.der" not personal
[ $status = 0 ] || tools_fail "-add cert: status $status"
grep -qxF "Import certificate 'O=Kormine test,CN=import1'" <<<"$out" || tools_fail "no import line"
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "not imported"
objects=$(p11 -O --login --pin "$topo_pin" 2>/dev/null)
echo "$objects"
grep -qE "subject: +DN: O ?= ?Kormine test, CN ?= ?import1" <<<"$objects" || tools_fail "no certificate on the token"
tools_run -add cert "$work/pki/ca.pem"
grep -qxF "Certificate already exists." <<<"$out" || tools_fail "the CA's certificate imported twice"
tools_step "-add cert of a PKCS#12 container"
keys_before=$(p11 -O --login --pin "$topo_pin" 2>/dev/null | grep -c "^Private Key Object" || true)
tools_run -add cert "$work/import2.p12" password pw
[ $status = 0 ] || tools_fail "-add cert: status $status"
grep -qxF "Import certificate 'O=Kormine test,CN=import2'" <<<"$out" || tools_fail "no import line"
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "the container was not imported: $out"
objects=$(p11 -O --login --pin "$topo_pin" 2>/dev/null)
grep -qE "subject: +DN: O ?= ?Kormine test, CN ?= ?import2" <<<"$objects" || tools_fail "no certificate on the token"
[ "$(grep -c "^Private Key Object" <<<"$objects")" -gt "$keys_before" ] || tools_fail "no new private key"

tools_step "a file of one certificate and one CRL: cert 1 takes the CRL alone, not crl the certificate"
mkdir -p "$work/ca"
: >"$work/ca/index.txt"
echo 01 >"$work/ca/crlnumber"
printf '[ca]\ndefault_ca=test\n[test]\ndatabase=%s\ncrlnumber=%s\ndefault_md=sha256\ndefault_crl_days=2\n' \
    "$work/ca/index.txt" "$work/ca/crlnumber" >"$work/ca/ca.cnf"
openssl ca -config "$work/ca/ca.cnf" -gencrl -keyfile "$work/pki/ca.key" -cert "$work/pki/ca.pem" \
    -out "$work/ca.crl" 2>/dev/null
openssl crl2pkcs7 -in "$work/ca.crl" -certfile "$work/pki/import6.pem" -outform DER -out "$work/bundle.p7b"
crls() { in_gw "$policyctl" -list cert crl | grep -cxF "  Issuer: O=Kormine test,CN=Gateway test CA" || true; }
[ "$(crls)" = 0 ] || tools_fail "a CRL before the import"
tools_run -add cert "$work/bundle.p7b" cert 1
[ $status = 0 ] || tools_fail "cert 1: status $status"
[ "$out" = $'Import CRL \'O=Kormine test,CN=Gateway test CA\'\n  to token \'gwA\'...\nCRL is imported.' ] ||
    tools_fail "cert 1 imported more than the CRL"
[ "$(crls)" = 1 ] || tools_fail "the CRL is not listed"
p11 -O --login --pin "$topo_pin" 2>/dev/null | grep -qF "label:          'CRL object:" || tools_fail "no CRL on the token"
[ -z "$(cert_id import6)" ] || tools_fail "cert 1 imported the certificate"
tools_run -add cert "$work/bundle.p7b" not crl not personal
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "not crl: the certificate is not imported"
! grep -qF "Import CRL" <<<"$out" || tools_fail "not crl imported the CRL"
[ -n "$(cert_id import6)" ] || tools_fail "the certificate is not listed"

tools_step "-export cert: DER, Base-64, PKCS #7 with the path, standard output"
id=$(cert_id import1)
[ -n "$id" ] || tools_fail "-list cert does not show the imported certificate"
want=$(fingerprint -in "$work/pki/import1.pem")
tools_run -export cert "$id" "$work/out.der"
[ $status = 0 ] || tools_fail "-export cert: status $status"
grep -qxF "Certificate was successfully exported." <<<"$out" || tools_fail "no export verdict"
[ "$(fingerprint -inform DER -in "$work/out.der")" = "$want" ] || tools_fail "the DER export differs"
# The Base-64 form, with or without PEM armour, as DER.
pem_der() {
    if grep -q "BEGIN CERTIFICATE" "$1"; then
        openssl x509 -in "$1" -outform DER
    else
        base64 -d "$1"
    fi
}
tools_run -export cert "$id" "$work/out.b64" base64
[ $status = 0 ] || tools_fail "base64 export: status $status"
grep -v -- "-----" "$work/out.b64" | base64 -d >/dev/null || tools_fail "not Base-64: $(head -c 200 "$work/out.b64")"
[ "$(pem_der "$work/out.b64" | fingerprint -inform DER)" = "$want" ] || tools_fail "the Base-64 export differs"
tools_run -export cert "$id" /dev/stdout base64
[ $status = 0 ] || tools_fail "export to /dev/stdout: status $status"
grep -v "^Certificate was successfully exported.$" <<<"$out" >"$work/stdout.b64"
[ "$(pem_der "$work/stdout.b64" | fingerprint -inform DER)" = "$want" ] ||
    tools_fail "the export to standard output differs"
tools_run -export cert "$id" "$work/out.p7" pkcs7 path
[ $status = 0 ] || tools_fail "pkcs7 export: status $status"
p7=$(openssl pkcs7 -inform DER -in "$work/out.p7" -print_certs 2>/dev/null ||
    openssl pkcs7 -in "$work/out.p7" -print_certs)
grep -qE "subject=O ?= ?Kormine test, CN ?= ?import1" <<<"$p7" || tools_fail "no certificate in the PKCS #7 export"
grep -qE "subject=O ?= ?Kormine test, CN ?= ?Gateway test CA" <<<"$p7" || tools_fail "no path in the PKCS #7 export"

tools_step "-export cert with the key: mode 0600, also over a world-readable file"
read_p12() {
    openssl pkcs12 -in "$1" -nokeys -passin pass:pw2 2>/dev/null ||
        openssl pkcs12 -legacy -in "$1" -nokeys -passin pass:pw2
}
key_id=$(cert_id import2)
printf 'an older file\n' >"$work/old.p12"
chmod 0644 "$work/old.p12"
tools_run -export cert "$key_id" "$work/out.p12" key password pw2
[ $status = 0 ] || tools_fail "export with the key: status $status: $out"
grep -qxF "Certificate was successfully exported with key." <<<"$out" || tools_fail "no export verdict"
[ "$(stat -c %a "$work/out.p12")" = 600 ] || tools_fail "mode $(stat -c %a "$work/out.p12") of the exported key"
[ "$(read_p12 "$work/out.p12" | fingerprint)" = "$(fingerprint -in "$work/pki/import2.pem")" ] ||
    tools_fail "not the certificate in the export"
# The key that went onto the token from the container comes back the same.
exported_key=$(openssl pkcs12 -in "$work/out.p12" -nocerts -nodes -passin pass:pw2 2>/dev/null ||
    openssl pkcs12 -legacy -in "$work/out.p12" -nocerts -nodes -passin pass:pw2)
[ "$(openssl pkey -pubout <<<"$exported_key")" = "$(openssl pkey -pubout -in "$work/pki/import2.key")" ] ||
    tools_fail "not the container's key in the export"
tools_run -export cert "$key_id" "$work/old.p12" key password pw2
[ $status = 0 ] || tools_fail "export over an existing file: status $status"
[ "$(stat -c %a "$work/old.p12")" = 600 ] || tools_fail "mode $(stat -c %a "$work/old.p12") after the export"

tools_step "-add request: a request openssl verifies, CN=gw1 and id-kp-ipsecIKE"
tools_run -add request gwA RSA 2048 SHA256 CN=gw1 eku=ipsec
[ $status = 0 ] || tools_fail "-add request: status $status"
printf '%s\n' "$out" >"$work/gw1.csr"
text=$(openssl req -in "$work/gw1.csr" -verify -noout -text 2>&1) || tools_fail "openssl refuses the request: $text"
echo "$text"
grep -qiE "verify OK" <<<"$text" || tools_fail "the request's signature is not verified"
grep -qE "Subject: CN ?= ?gw1$" <<<"$text" || tools_fail "subject not CN=gw1"
grep -A1 "X509v3 Extended Key Usage" <<<"$text" | grep -qE "1\.3\.6\.1\.5\.5\.7\.3\.17|ipsec Internet Key Exchange" ||
    tools_fail "no id-kp-ipsecIKE in the request"

tools_step "carol imports with alice's login"
out=$(as_carol "$policyctl" -add cert "$work/import3.der" not personal 2>&1) || true
echo "$out"
grep -qF "This command requires admin password." <<<"$out" || tools_fail "carol imports without a login"
[ -z "$(cert_id import3)" ] || tools_fail "carol's certificate is there without a login"
out=$(as_carol "$policyctl" -login admin alice pw-alice -add cert "$work/import3.der" not personal 2>&1) ||
    tools_fail "carol's import: $out"
echo "$out"
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "carol's import did not succeed"
[ -n "$(cert_id import3)" ] || tools_fail "carol's certificate is not listed"

tools_step "the PIN not saved: the daemon's PIN request answered in tmux"
sed -i '/^PIN=/d' "$work/gwA/etc/tolvane/tokens.cfg"
tools_restart_tunneld
topo_wait_log gwA "Security policy activated from config DB" 60 || tools_fail "no activation after the restart"
tools_run -list token
[ "$(grep -m1 "^  Logged In: " <<<"$out")" = "  Logged In: No" ] || tools_fail "gwA is logged in without its PIN"
keys_before=$(p11 -O --login --pin "$topo_pin" 2>/dev/null | grep -c "^Private Key Object" || true)
tools_tmux "TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA \
    sh -c 'echo \$\$ >$work/pane.pid; exec $policyctl -add cert $work/import4.p12 password pw'"
type_pin_not_saved
echo "$tmux_screen" | grep -v '^$' || true
[ "$tmux_status" = 0 ] || tools_fail "status $tmux_status after the typed PIN"
grep -qF "Token login: [gwA " <<<"$tmux_screen" || tools_fail "no token header"
! grep -qF "$topo_pin" <<<"$tmux_screen" || tools_fail "the PIN shows on the screen"
grep -qxF "Certificate is imported." <<<"$tmux_screen" || tools_fail "not imported with the typed PIN"
[ -n "$(cert_id import4)" ] || tools_fail "the certificate is not listed"
[ "$(p11 -O --login --pin "$topo_pin" 2>/dev/null | grep -c "^Private Key Object")" -gt "$keys_before" ] ||
    tools_fail "the container's private key is not on the token"
tools_run -list token
grep -m1 "^  Logged In: " <<<"$out" | grep -qxF "  Logged In: Yes" || tools_fail "not logged in, or the PIN saved after N"

tools_step "the PIN given as pin"
tools_run -logout token gwA
grep -qxF "Logout OK." <<<"$out" || tools_fail "no logout"
tools_run -add cert "$work/import5.der" not personal pin "$topo_pin"
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "not imported with the pin word"
[ -n "$(cert_id import5)" ] || tools_fail "the certificate is not listed"

tools_step "carol with alice's login: the daemon's PIN request reaches carol's prompt"
tools_run -logout token gwA
grep -qxF "Logout OK." <<<"$out" || tools_fail "no logout"
chmod 0644 "$work/import7.p12"  # openssl writes it for its owner alone
tools_stage "$policyctl"
tools_tmux "TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA sh -c 'echo \$\$ >$work/pane.pid; \
    exec $(as_carol_words) \
    $staged -login admin alice pw-alice -add cert $work/import7.p12 password pw'"
type_pin_not_saved
echo "$tmux_screen" | grep -v '^$' || true
[ "$tmux_status" = 0 ] || tools_fail "status $tmux_status of carol's import"
! grep -qF "$topo_pin" <<<"$tmux_screen" || tools_fail "the PIN shows on carol's screen"
grep -qxF "Certificate is imported." <<<"$tmux_screen" || tools_fail "carol's import with the typed PIN"
[ -n "$(cert_id import7)" ] || tools_fail "carol's certificate is not listed"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
echo "PASSED"
