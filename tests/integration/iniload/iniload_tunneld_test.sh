#!/usr/bin/env bash
# iniload against a running tunneld: gwA of the gateway topology and its
# SoftHSM2 token, the tool under gwA's namespace and product root
# (tools_gateway.sh), typed through tmux.
#   - one file with NET_INTERFACES_SETTINGS, KEYS_IMPORT_BIN (the token by
#     the model pkcs11-tool -L shows), CERTIFICATES_IMPORT_PKCS12 (an
#     openssl-made .p12, its certificate and key imported onto the token),
#     CONFIG_PROCESSING (a policy path relative to the file) and
#     LSP_PATH_SETTINGS: exit 0; "policyctl -list interface" shows the
#     identifier, "-list cert" the key and the certificate, "pkcs11-tool -O"
#     the certificate under its key's id, "-list lsp" the policy active from
#     its absolute path;
#   - the same with absolute paths read through -stdin (typed, ended with
#     Ctrl-D), a second key and certificate: the same checks;
#   - a wrong PKCS12_Password: "Bad password", the certificate not
#     imported, exit 0;
#   - CONFIG_PROCESSING with a policy file that does not exist: the file and
#     the reason named, exit 255, the daemon's policy settings unchanged and
#     nothing activated.
#   iniload_tunneld_test.sh BIN INILOAD POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
iniload=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
policyctl=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
topo_id=ini$$
for program in "$iniload" "$policyctl"; do
    [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done
# shellcheck source=../policyctl/tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

tools_step "gwA"
tools_gateway_up

model=$(tools_hsm pkcs11-tool --module $tools_softhsm -L 2>/dev/null | awk -F' *: ' '$1 ~ /^ *token model$/ {print $2; exit}' |
    sed 's/ *$//')
[ -n "$model" ] || tools_fail "pkcs11-tool -L shows no token model"
echo "token model: '$model'"

# A certificate of the test CA with its key in a password-protected PKCS#12.
make_p12() {
    local name=$1 pki=$work/pki
    openssl req -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" \
        -subj "/O=Kormine test/CN=$name" 2>/dev/null
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -out "$pki/$name.pem" -days 2 2>/dev/null
    openssl pkcs12 -export -in "$pki/$name.pem" -inkey "$pki/$name.key" -passout pass:p12-secret -name "$name" \
        -out "$2" 2>/dev/null || tools_fail "openssl pkcs12 -export"
}

mkdir -p "$work/console"
cp "$work/gwA.lsp" "$work/console/policy.txt"
printf '# activated by iniload\n' >>"$work/console/policy.txt"
make_p12 ini-first "$work/console/first.p12"
make_p12 ini-second "$work/console/second.p12"
make_p12 ini-third "$work/console/third.p12"
printf 'first key from a file' >"$work/console/first.key"
printf 'second key from a file' >"$work/console/second.key"

settings() {  # identifier key-name key-file p12 policy
    printf '; iniload gateway test\n[NET_INTERFACES_SETTINGS]\nNetInterfaces_Quantity=1\n'
    printf 'NetInterface_0_Name=wan\nNetInterface_0_Identifier=%s\n' "$1"
    printf '[KEYS_IMPORT_BIN]\nKeys_Quantity=1\nKey_0_File=%s\nKey_0_Name=%s\nKey_0_Token_Model=%s\n' "$3" "$2" "$model"
    printf '[CERTIFICATES_IMPORT_PKCS12]\nCert_File_Path=%s\nPKCS12_Password=%s\n' "$4" "${p12_password:-p12-secret}"
    printf '[CONFIG_PROCESSING]\nConfig_Activate_File=%s\n' "$5"
    printf '[LSP_PATH_SETTINGS]\nLSPs_Quantity=1\nLSP_0_Path=%s\n' "$5"
}

# gwA's number among the tokens the file's certificate may go to (as
# "policyctl -list cert file" shows them), which the dialogue numbers.
token_number() {
    in_gw "$policyctl" -list cert file "$1" p12-secret |
        awk -v want="'gwA'" '/Token [0-9]+: / {label = $NF; getline; if ($0 ~ /personal yes/) {if (label == want) {print n + 0; exit}; n++}}'
}

# Answers the import dialogue: import with the key; gwA by its number when asked.
answer_dialogue() {
    local number
    number=$(token_number "$1")
    [ -n "$number" ] || tools_fail "gwA is not a possible token of $1: $(in_gw "$policyctl" -list cert file "$1" p12-secret)"
    tools_tmux_wait "import with key(2)[2]>" || tools_fail "no import dialogue: $(tools_tmux_screen_)"
    tmux -L "$tools_server" send-keys -t kt 2
    for _ in $(seq 100); do
        if tools_tmux_screen_ | grep -qF "Enter token number (-1 for cancel):"; then
            tools_tmux_type "$number"
            break
        fi
        tools_tmux_screen_ | grep -qF "Processing done..." && break
        sleep 0.1
    done
}

check_applied() {  # identifier key-name certificate
    local list
    list=$(in_gw "$policyctl" -list interface) || tools_fail "-list interface: $list"
    grep -qxF "  Alias: $1" <<<"$list" || tools_fail "the identifier $1 is not set: $list"
    list=$(in_gw "$policyctl" -list cert) || tools_fail "-list cert: $list"
    grep -qF "$2" <<<"$list" || tools_fail "the key $2 is not listed: $list"
    grep -qF "CN=$3" <<<"$list" || tools_fail "the certificate $3 is not listed: $list"
    list=$(tools_objects)
    grep -qE "subject: +DN: .*CN=$3\$" <<<"$list" || tools_fail "pkcs11-tool shows no $3: $list"
    # The certificate and the container's key under one id.
    local id
    id=$(awk -v cn="CN=$3" '/^Certificate Object/ {c = 1} c && /subject:/ && index($0, cn) {s = 1}
        c && s && /ID:/ {print $2; exit}' <<<"$list")
    [ -n "$id" ] || tools_fail "the certificate $3 has no id: $list"
    grep -A8 "^Private Key Object" <<<"$list" | grep -qE "ID: +$id\$" || tools_fail "no private key under $id: $list"
    list=$(in_gw "$policyctl" -list lsp) || tools_fail "-list lsp: $list"
    grep -qxF "  Source: File" <<<"$list" || tools_fail "the policy is not from a file: $list"
    grep -qxF "  Path: '$work/console/policy.txt'" <<<"$list" || tools_fail "not the absolute path: $list"
}

tools_step "the file with relative paths, typed through tmux"
settings ini-outside ini-first-key first.key first.p12 policy.txt >"$work/console/settings.ini"
tools_tmux "cd $work/console && TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA $iniload adminpw settings.ini"
answer_dialogue "$work/console/first.p12"
tools_tmux_end
echo "$tmux_screen"
[ "$tmux_status" = 0 ] || tools_fail "status $tmux_status"
grep -qF "NET INTERFACES: Updated interface wan" <<<"$tmux_screen" || tools_fail "the interface was not updated"
grep -qF "KEYS IMPORT BIN:: File $work/console/first.key: Import OK." <<<"$tmux_screen" || tools_fail "no key"
grep -qF "File $work/console/first.p12: Import OK." <<<"$tmux_screen" || tools_fail "no certificate"
grep -qF "CONFIG PROCESSING: Configuration has been successfully loaded" <<<"$tmux_screen" ||
    tools_fail "the policy was not loaded"
grep -qF "LSP SETTINGS: 1 LSPs registered." <<<"$tmux_screen" || tools_fail "no LSP count"
grep -qF "reload the LSP." <<<"$tmux_screen" || tools_fail "no reload reminder"
check_applied ini-outside ini-first-key ini-first

tools_step "absolute paths through -stdin"
settings ini-outer ini-second-key "$work/console/second.key" "$work/console/second.p12" \
    "$work/console/policy.txt" >"$work/stdin.ini"
tools_tmux "cd / && TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA $iniload adminpw -stdin"
while IFS= read -r line; do tools_tmux_type "$line"; done <"$work/stdin.ini"
tmux -L "$tools_server" send-keys -t kt C-d
answer_dialogue "$work/console/second.p12"
tools_tmux_end
echo "$tmux_screen"
[ "$tmux_status" = 0 ] || tools_fail "status $tmux_status through -stdin"
check_applied ini-outer ini-second-key ini-second

tools_step "a wrong PKCS12_Password"
p12_password=wrong settings ini-outer ini-third-key first.key third.p12 policy.txt >"$work/console/wrong.ini"
out=$(cd "$work/console" && in_gw "$iniload" adminpw wrong.ini </dev/null) || tools_fail "status $? with a wrong password"
echo "$out"
grep -qxF "Bad password" <<<"$out" || tools_fail "no 'Bad password'"
! tools_objects | grep -qF "CN=ini-third" || tools_fail "the certificate was imported with a wrong password"
! in_gw "$policyctl" -list cert | grep -qF "CN=ini-third" || tools_fail "-list cert shows the third certificate"
tools_step "a policy file that does not exist is refused and changes nothing"
before=$(in_gw "$policyctl" -list lsp) || tools_fail "-list lsp: $before"
activations=$(grep -c "Security policy activated" "$tools_log" || true)
printf '[CONFIG_PROCESSING]\nConfig_Activate_File=absent.lsp\n' >"$work/console/absent.ini"
status=0
out=$(cd "$work/console" && in_gw "$iniload" adminpw absent.ini </dev/null) || status=$?
echo "$out"
[ "$status" = 255 ] || tools_fail "status $status for a missing policy file"
grep -qxF "CONFIG PROCESSING: Failed to load the configuration. Description: $work/console/absent.lsp: No such file or directory" \
    <<<"$out" || tools_fail "the missing file and the reason are not named"
after=$(in_gw "$policyctl" -list lsp) || tools_fail "-list lsp: $after"
[ "$before" = "$after" ] || tools_fail "the policy settings changed: $after"
[ "$(grep -c "Security policy activated" "$tools_log" || true)" = "$activations" ] ||
    tools_fail "a policy was activated"
tools_step "passed"
