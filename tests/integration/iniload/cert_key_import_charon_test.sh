#!/usr/bin/env bash
# A gateway's own key and certificate brought onto its SoftHSM2 token from a
# PKCS#12 file by the console tools, then proving the gateway to charon:
# gwA of the gateway topology (tools_gateway.sh) with the policy of
# examples/ikev2-certificates, charon with that example's swanctl.conf as
# site B (its certificate and the CA's from the test's PKI), the tools under
# gwA's namespace and product root. openssl made the file; pkcs11-tool,
# charon and openssl are the oracles.
#   - gwA's key and certificate, which the topology wrote onto the token, are
#     removed ("policyctl -remove cert"): the token holds no private key;
#   - "policyctl -add cert gwA.p12 password pw": the certificate and its key
#     on the token under one id (pkcs11-tool), the daemon's event log says
#     the token's private-key transport; hostA's ping brings the IKEv2 tunnel
#     up, charon having verified gwA's signature made with that key; "-export
#     cert ... key password pw2" writes a PKCS#12 file that openssl reads
#     (its MAC checked) as the same certificate and key;
#   - the key removed again and charon's IKE SA ended, iniload's
#     CERTIFICATES_IMPORT_PKCS section puts the same file onto the token
#     (password and import dialogue typed through tmux): a new IKE SA comes
#     up with it, and its export reads back the same.
#   cert_key_import_charon_test.sh BIN INILOAD POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
iniload=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
policyctl=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
topo_id=ckc$$
for program in "$iniload" "$policyctl"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done
example=$top/examples/ikev2-certificates
charon_py=$top/tests/integration/examples/example_charon.py
# shellcheck source=../policyctl/tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
topo_require swanctl tmux ping
charons=()
finish() {
    local status=$? dir
    for dir in "${charons[@]}"; do
        if [ $status -ne 0 ] && [ $status -ne 77 ]; then
            grep -E "\[(IKE|CFG)\]" "$dir/charon.log" 2>/dev/null | grep -v "=>" | tail -n 20 || true
        fi
        /usr/bin/python3 "$charon_py" stop "$dir" 2>/dev/null || true
    done
    (exit $status)
    tools_finish_
}
trap finish EXIT

private_keys() { tools_objects | grep -c "^Private Key Object" || true; }
# The id "A/B" of the certificate whose subject ends in CN=NAME.
cert_id() {
    in_gw "$policyctl" -list cert |
        awk -v want="  Subject: O=Kormine test,CN=$1" '/^  Id: / {id = $2} $0 == want {print id; exit}'
}
# Removes gwA's certificate and key through the daemon; none is left on the token.
remove_gwA() {
    local id
    id=$(cert_id gwA)
    [ -n "$id" ] || tools_fail "gwA's certificate is not listed: $(in_gw "$policyctl" -list cert)"
    tools_run -remove cert "$id"
    grep -qxF "Certificate was deleted." <<<"$out" || tools_fail "gwA's certificate was not deleted"
    [ "$(private_keys)" = 0 ] || tools_fail "a private key is left on the token: $(tools_objects)"
}
# The key on the token is the file's, under the id of gwA's certificate.
check_on_token() {
    local objects cert_ck_id
    objects=$(tools_objects)
    [ "$(grep -c "^Private Key Object" <<<"$objects")" = 1 ] || tools_fail "not one private key: $objects"
    cert_ck_id=$(awk '/^Certificate Object/ {c = 1} c && /subject:/ && /CN ?= ?gwA/ {s = 1}
        c && s && /ID:/ {print $2; exit}' <<<"$objects")
    [ -n "$cert_ck_id" ] || tools_fail "gwA's certificate has no id on the token: $objects"
    grep -A8 "^Private Key Object" <<<"$objects" | grep -qE "ID: +$cert_ck_id\$" ||
        tools_fail "the private key is not under the certificate's id $cert_ck_id: $objects"
}
# charon as site B in DIR; hostA's ping brings the tunnel up and charon
# reports the IKE SA, which it authenticated by gwA's certificate.
tunnel_up() {
    local dir=$1 passed=0
    charons+=("$dir")
    /usr/bin/python3 "$charon_py" start "$dir" "$ns_gwB" "$example/swanctl.conf" "$work/pki" ||
        tools_fail "charon did not start"
    for _ in $(seq 30); do
        if ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1; then passed=1; break; fi
    done
    [ $passed -eq 1 ] || tools_fail "no ping passed between the sites"
    grep -qE "IKE_SA site-a\[[0-9]+\] established" "$dir/charon.log" || tools_fail "charon established no IKE SA"
    grep -qE "authentication of '10.81.0.1' with .* successful" "$dir/charon.log" ||
        tools_fail "charon did not authenticate gwA by its signature"
}
# "-export cert" of gwA's certificate with its key: openssl reads the file
# (checking its MAC) as gwA's certificate and the key of the original file.
check_export() {
    local id file=$work/export-$1.p12 key
    id=$(cert_id gwA)
    [ -n "$id" ] || tools_fail "gwA's certificate is not listed"
    tools_run -export cert "$id" "$file" key password pw2
    [ $status = 0 ] || tools_fail "-export cert: status $status"
    grep -qxF "Certificate was successfully exported with key." <<<"$out" || tools_fail "no export verdict"
    # openssl fails on a MAC that does not verify.
    openssl pkcs12 -in "$file" -passin pass:pw2 -noout || tools_fail "openssl refuses the export (its MAC)"
    ! openssl pkcs12 -in "$file" -passin pass:other -noout 2>/dev/null || tools_fail "the export opens without pw2"
    [ "$(openssl pkcs12 -in "$file" -passin pass:pw2 -nokeys | openssl x509 -noout -fingerprint -sha256)" = \
        "$(openssl x509 -in "$work/pki/gwA.pem" -noout -fingerprint -sha256)" ] || tools_fail "not gwA's certificate"
    key=$(openssl pkcs12 -in "$file" -passin pass:pw2 -nocerts -nodes) || tools_fail "openssl reads no key"
    [ "$(openssl pkey -pubout <<<"$key")" = "$(openssl pkey -pubout -in "$work/pki/gwA.key")" ] ||
        tools_fail "not gwA's key in the export"
    openssl pkey -check -noout <<<"$key" >/dev/null 2>&1 || tools_fail "openssl finds the exported key inconsistent"
}

tools_step "gwA; its own key and certificate off the token"
tools_gateway_up
remove_gwA
openssl pkcs12 -export -in "$work/pki/gwA.pem" -inkey "$work/pki/gwA.key" -name gwA -passout pass:pw \
    -out "$work/gwA.p12"

tools_step "policyctl -add cert gwA.p12: the key onto the token"
tools_run -add cert "$work/gwA.p12" password pw
[ $status = 0 ] || tools_fail "-add cert: status $status"
grep -qxF "Certificate is imported." <<<"$out" || tools_fail "the container was not imported"
check_on_token
grep -qF "Private key transport: import under" "$tools_log" || tools_fail "the token's key transport is not logged"

tools_step "the certificate policy; the tunnel to charon with the imported key"
cp "$example/gateway.lsp" "$work/gwA/etc/tolvane/policy.lsp"
export TREE_NETNS=$ns_gwA
tree_activate_policy "$work/gwA" "$bin" "imported key" || tools_fail "the policy was not activated"
tree_await_policy "$work/gwA" "$bin" "imported key" || tools_fail "the example's policy is not active"
tunnel_up "$work/charon1"
check_export policyctl

tools_step "the key removed, charon's IKE SA ended; iniload imports the file again"
/usr/bin/python3 "$charon_py" stop "$work/charon1"
remove_gwA
mkdir -p "$work/console"
cp "$work/gwA.p12" "$work/console/gwA.p12"
# The section's first item selects the file's certificate 0 (group 1).
printf '[CERTIFICATES_IMPORT_PKCS]\nCertificates_Quantity=1\nCertificate_1_Certificate_Number=0\nCert_File_Path=gwA.p12\n' \
    >"$work/console/import.ini"
tools_tmux "cd $work/console && TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA $iniload adminpw import.ini"
tools_tmux_wait "Enter a password" || tools_fail "no password prompt: $(tools_tmux_screen_)"
tools_tmux_type pw
tools_tmux_wait "import with key(2)[2]>" || tools_fail "no import dialogue: $(tools_tmux_screen_)"
tmux -L "$tools_server" send-keys -t kt 2
# Where the daemon offers more than one token for the key: gwA by its
# number among the tokens the key may go to, as "-list cert file" shows them.
number=$(in_gw "$policyctl" -list cert file "$work/gwA.p12" pw |
    awk -v want="'gwA'" '/Token [0-9]+: / {label = $NF; getline; if ($0 ~ /personal yes/) {if (label == want) {print n + 0; exit}; n++}}')
[ -n "$number" ] || tools_fail "gwA is not a possible token of the file: $(in_gw "$policyctl" -list cert file "$work/gwA.p12" pw)"
for _ in $(seq 100); do
    if tools_tmux_screen_ | grep -qF "Enter token number (-1 for cancel):"; then
        tools_tmux_type "$number"
        break
    fi
    tools_tmux_screen_ | grep -qF "Processing done..." && break
    sleep 0.1
done
tools_tmux_end
echo "$tmux_screen"
[ "$tmux_status" = 0 ] || tools_fail "iniload: status $tmux_status"
grep -qF "File $work/console/gwA.p12: Import OK." <<<"$tmux_screen" || tools_fail "iniload did not import the file"
check_on_token
tunnel_up "$work/charon2"
check_export iniload

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
tools_step "passed"
