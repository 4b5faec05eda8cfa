#!/usr/bin/env bash
# Two of our gateways with the GOST plug-ins negotiate GOST suites and
# protect the traffic between the host networks with GOST ESP.
#   gost_test.sh [--2001] [--ikev1] [--rekey] [--charon-in] [--charon-out]
#                [--refused-initiator | --refused-responder] [--example] [--then FILE] BIN
# Each gateway is a product tree (scripts/run's preparation) whose packet
# module host carries the standard and the GOST kernel plug-ins and whose
# token is a key container of the CSP stand-in, shown by keyslot. As a user
# would: the key pair is made on the key-generation token (pkcs11-tool), the
# certificates by the GOST engine for OpenSSL (a CA and one per gateway for
# the token's public key), the gateway's imported as personal through the
# certificate manager's bridge commands (module 8: the file parsed, then
# imported, on one session); the CA's
# certificate, trusted, on a SoftHSM2 token beside. IKEv2 with the
# private extension: VKO GOST R 34.10-2012 256, GOST28147.89-CBC with
# GOST3411.2012.256-HMAC, GOST R 34.10-2012 256-bit signatures (--2001: VKO
# 34.10-2001 and GOST R 34.10-2001 keys and signatures; --ikev1: Main Mode
# with those suites and Quick Mode instead, the 2001 signatures there with
# GOST R 34.11-94 as the IKE SA's hash); ESP
# GOST28147.89-CTR with GOST3411.12.256-HMAC128. A ping from hostA must pass,
# the wan carry only IKE and ESP, and the ESP only the SPIs of the bundle
# that module 3 lists on each side, crosswise. Rows after that ping, each
# behind its option: --rekey (IKEv2), a CREATE_CHILD_SA rekey under a ping
# stream with no ping lost, the stream on the old SPIs and then the new;
# --charon-in and --charon-out (IKEv2), charon (no vendor ID of ours) in
# gwB's place initiating to gwA's GOST-only policy, and gwA initiating to
# charon with it: each refusal answered and logged, nothing installed.
# --refused-initiator and --refused-responder (IKEv2), in place of the rows:
# gwA's certificate (initiator), or gwB's (responder), names another address
# than the gateway's, and the peer refuses it; at the default log level (no
# verbose mode, the policy's IKE log level unset) the refusing gateway names
# the certificate it got and the identity it wanted, and the refused one the
# peer's AUTHENTICATION_FAILED, both as errors.
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
# The key and group generation: 2012 (GOST R 34.10-2012 256, its VKO) or
# --2001 (GOST R 34.10-2001, VKO 34.10-2001).
keys=2012 version=2 example=0 then_file=""
# The rows after the first ping, each behind its option.
rekey='' charon_in='' charon_out='' refused=''
while [ $# -gt 1 ]; do
    case "$1" in
        --2001) keys=2001 ;;
        --ikev1) version=1 ;;
        --rekey) rekey=1 ;;
        --charon-in) charon_in=1 ;;
        --charon-out) charon_out=1 ;;
        --refused-initiator) refused=gwA ;;
        --refused-responder) refused=gwB ;;
        --example) example=1 ;;
        --then) then_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        *) break ;;
    esac
    shift
done
if [ $keys = 2012 ]; then
    key_type=GOSTR3410-2012-256:A auth=auth_ike_sign_gost2012_256 group=GOST3410.2012.256VKO
    auth_name="GOST3410.2012 (256)" spki_alg=06082a85030701010101 spki_digest=06082a85030701010202
else
    key_type=GOSTR3410:A auth=auth_ike_sign_gost2001 group=GOST3410.2001VKO
    auth_name="GOST3410.2001" spki_alg=06062a8503020213
    spki_digest=06072a850302021e01
fi
# The IKE SA's hash. IKEv1 binds a signature's hash to its key: GOST R
# 34.10-2001 keys sign with GOST R 34.11-94 only, so a Main Mode set with
# another hash serves no 2001 credential.
ike_hash=GOST3411.2012.256
[ $keys = 2012 ] || [ $version = 2 ] || ike_hash=GOST3411.94
[ -z "$rekey" ] || [ $version = 2 ] || { echo "--rekey is a CREATE_CHILD_SA rekey: IKEv2 only" >&2; exit 2; }
[ -z "$charon_in$charon_out" ] || [ $version = 2 ] || { echo "charon's connection here is IKEv2 only" >&2; exit 2; }
[ -z "$refused" ] || [ $version = 2 ] || { echo "the refusal rows are IKEv2" >&2; exit 2; }
bin=$(cd "$1" && pwd)
lib=$(cd "$bin/../lib" && pwd)
engine=/usr/lib/x86_64-linux-gnu/engines-3/gost.so

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
require_peer_tests openssl softhsm2-util pkcs11-tool tshark ping unshare
[ -z "$charon_in$charon_out" ] || require_peer_tests swanctl
[ -f "$engine" ] || require_skip_ "the GOST engine for OpenSSL ($engine)"
for file in "$lib/gostplug.so" "$lib/gostplug_user.so" "$lib/keyslot.so" "$lib/libcapi10.so" "$lib/stdplug.so"; do
    [ -f "$file" ] || require_skip_ "$file"
done

work=$(mktemp -d /tmp/gost-test-XXXXXX)
# shellcheck source=topology.sh
. "$here/topology.sh"
captures=()
finish() {
    local status=$? pid gw
    for pid in "${captures[@]}"; do kill "$pid" 2>/dev/null || true; done
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for gw in gwA gwB; do
            echo "---- $gw: start log, event log (tail), module host (tail)"
            cat "$work/$gw/var/tolvane/log/tunneld_init.log" 2>/dev/null | tail -n 20 || true
            tail -n 60 "$work/$gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
            tail -n 20 "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null || true
            tail -n 20 "$work/$gw/var/tolvane/log/tunneld.out" 2>/dev/null || true
        done
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

# The GOST engine for every openssl run of the test.
cat >"$work/openssl.cnf" <<CONF
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = $engine
default_algorithms = ALL
CONF
export OPENSSL_CONF=$work/openssl.cnf

# pkcs11-tool over GW's keyslot (its tree's CSP root). In a sanitizer build
# the tool, which is not instrumented, takes the sanitizer's runtime first.
runtime=
if nm -D "$lib/keyslot.so" 2>/dev/null | grep -c " U __asan_init" >/dev/null; then
    runtime=$(gcc -print-file-name=libasan.so)
fi
p11() {
    local gw=$1
    shift
    env TOLVANE_ROOT="$work/$gw" OPENSSL_CONF=/dev/null LD_LIBRARY_PATH="$lib" ASAN_OPTIONS=detect_leaks=0 \
        ${runtime:+LD_PRELOAD="$runtime"} pkcs11-tool --module "$lib/keyslot.so" "$@" 2> >(grep -v "^warning\|^$" >&2)
}

# GW's policy: its host network passes on the lan link, its traffic with the
# other host network goes through a GOST ESP tunnel to the other gateway.
# esp_params[GW]: more words for GW's ESP parameters (a row's lifetime).
declare -A esp_params=()
# --rekey: gwA's child SAs live 30 s, so gwA rekeys them 12 to 21 s after
# their negotiation; gwB keeps the default lifetime and starts no rekey.
[ -z "$rekey" ] || esp_params[gwA]="expiry_time = 30"
gost_policy() {
    topo_esp_params=${esp_params[$1]:-} topo_auths="$auth a_gost ( send_cert = ALWAYS )" \
        topo_ike_suite="cipher = GOST28147.89-CBC-K256 hash = $ike_hash group = $group" \
        topo_policy "$1" a_gost GOST28147.89-CTR-K256 GOST3411.2012.256-HMAC-H128
}

# --example: the policies are examples/gost-gateway-to-gateway's as
# written, gwA site A and gwB site B (this test network is the example's:
# its addresses and interface names); their suites are the first row's.
# (The GOST setup benchmark runs them so; gost_example_test.sh runs the
# example's page itself.)
example_dir=$top/examples/gost-gateway-to-gateway
if [ $example = 1 ] && { [ $keys != 2012 ] || [ $version != 2 ]; }; then
    echo "FAILED: --example is IKEv2 with GOST R 34.10-2012 keys"
    exit 1
fi
example_policy() {
    if [ "$1" = gwA ]; then cat "$example_dir/site-a.lsp"; else cat "$example_dir/site-b.lsp"; fi
}

# GW's tokens. keyslot's: a key pair made on the key-generation token,
# which becomes a container token of its own (a container holds its key's
# certificate alone). Beside it a SoftHSM2 token for the trusted CA. Both
# providers named for the daemon, and each token's label, manufacturer,
# model and serial in tokens.cfg with its PIN, so the daemon logs in
# without asking.
gost_token() {
    local gw=$1 root=$work/$1 pin=00000000 listing label model serial
    tree_token "$root" "$gw-trust" $topo_pin $topo_so_pin || fail "$gw: no SoftHSM2 token"
    # The trusted mark needs the token's SO, whom the daemon's import does
    # not log in: written as the gateway test writes it.
    SOFTHSM2_CONF=$root/softhsm/softhsm2.conf "$bin/gateway_token_trust" /usr/lib/softhsm/libsofthsm2.so "$gw-trust" \
        $topo_so_pin "$work/pki/ca.der" "GOST test CA" || fail "$gw: the CA is not on its trust token"
    printf '[CryptoPro]\ndelayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n' >"$root/etc/tolvane/pkcs11.cfg"
    printf '[PROVIDER]\nname=keyslot\npath=%s\n\n' "$lib/keyslot.so" >>"$root/etc/tolvane/pkcs11_providers.cfg"
    p11 $gw --token-label "HDIMAGE keygen" --keypairgen --key-type $key_type --id 01 >/dev/null ||
        fail "$gw: no key pair made on the key-generation token"
    listing=$(p11 $gw -L) || fail "$gw: pkcs11-tool lists no slots"
    label=$(echo "$listing" | awk -F': ' '/token label/ && $2 != "HDIMAGE keygen" {print $2; exit}')
    [ -n "$label" ] || fail "$gw: no container token: $listing"
    # (the label through the environment: awk -v would read its backslash as an escape)
    model=$(echo "$listing" | L=$label awk -F': ' '/token label/ {on = $2 == ENVIRON["L"]} on && /token model/ {print $2; exit}')
    serial=$(echo "$listing" | L=$label awk -F': ' '/token label/ {on = $2 == ENVIRON["L"]} on && /serial num/ {print $2; exit}')
    [ -n "$model" ] && [ -n "$serial" ] || fail "$gw: no model or serial for $label: $listing"
    eval "token_$gw=\$label"
    (
        umask 077
        printf '[TOKEN]\nname=%s\nmanufacturer=DUNRO-PLUS\nmodel=%s\nserial=%s\nPIN=%s\n\n' "$label" "$model" "$serial" \
            "$(printf '%s\n' "$pin" | /usr/bin/python3 "$top/scripts/product_tree.py" masked-pin)" >>"$root/etc/tolvane/tokens.cfg"
    )
    # The public key as the token shows it (x and y little-endian), as a
    # SubjectPublicKeyInfo with the key's parameter set.
    p11 $gw -O --token-label "$label" >"$work/pki/$gw.objects"
    awk '/VALUE:/ {v = $2; getline; print v $1; exit}' "$work/pki/$gw.objects" >"$work/pki/$gw.pub.hex"
    awk '/PARAMS OID:/ {print $3; exit}' "$work/pki/$gw.objects" >"$work/pki/$gw.params.hex"
    /usr/bin/python3 - "$work/pki/$gw.pub.hex" "$work/pki/$gw.params.hex" $spki_alg $spki_digest "$work/pki/$gw.pub.der" <<'PY'
import sys
point = bytes.fromhex(open(sys.argv[1]).read().strip())
assert len(point) == 64, "a 256-bit public key has 64 bytes, not %d" % len(point)
params = bytes.fromhex(open(sys.argv[2]).read().strip()) + bytes.fromhex(sys.argv[4])
params = b"\x30" + bytes([len(params)]) + params
alg = bytes.fromhex(sys.argv[3]) + params
alg = b"\x30" + bytes([len(alg)]) + alg
bits = b"\x03\x43\x00\x04\x40" + point
open(sys.argv[5], "wb").write(b"\x30" + bytes([len(alg) + len(bits)]) + alg + bits)
PY
    openssl pkey -pubin -inform DER -in "$work/pki/$gw.pub.der" -out "$work/pki/$gw.pub.pem" ||
        fail "$gw: the engine does not read the token's public key"
}

# The CA (GOST R 34.10-2012 256, made by the engine) and GW's certificate for
# its token's public key, named by its wan address too.
gost_ca() {
    local pki=$work/pki
    openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$pki/ca.key"
    openssl req -x509 -new -key "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj "/O=Kormine test/CN=GOST test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl x509 -in "$pki/ca.pem" -outform DER -out "$pki/ca.der"
}
gost_cert() {
    local gw=$1 pki=$work/pki addr
    addr=$(eval "echo \$addr_${gw}_wan")
    # The refused gateway's certificate names an address it does not have.
    [ "$gw" != "$refused" ] || addr=10.81.0.9
    # The request's own key only signs the request; the certificate takes
    # the token's public key.
    openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out "$pki/$gw.request.key"
    openssl req -new -key "$pki/$gw.request.key" -subj "/O=Kormine test/CN=$gw" -out "$pki/$gw.csr"
    printf 'subjectAltName=IP:%s\nkeyUsage=digitalSignature\n' "$addr" >"$pki/$gw.ext"
    openssl x509 -req -in "$pki/$gw.csr" -force_pubkey "$pki/$gw.pub.pem" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
        -CAcreateserial -days 2 -extfile "$pki/$gw.ext" -out "$pki/$gw.pem" 2>/dev/null
    openssl verify -CAfile "$pki/ca.pem" "$pki/$gw.pem" >/dev/null || fail "$gw's certificate does not verify"
}

# Bridge commands to GW's daemon on one session: "code N" and the reply's
# hex for each.
q() {
    local gw=$1
    shift
    TOLVANE_ROOT=$work/$gw ip netns exec "$(topo_ns_ "$gw")" "$bin/tunnelq" calls "$@"
}
# The record of GW's token LABEL as the daemon sends it (module 6 command
# 1), once it sees the token.
token_record() {
    local gw=$1 label=$2 answer record
    for _ in $(seq 300); do
        answer=$(q $gw 6:1) &&
            record=$(/usr/bin/python3 "$top/scripts/product_tree.py" token "$(echo "$answer" | sed -n 2p)" "$label") &&
            { echo "$record"; return 0; }
        sleep 0.1
    done
    return 1
}
# The file FILE parsed by the certificate manager (command 2) and its first
# certificate imported onto GW's token LABEL in MODE (1 trusted, 2
# personal; command 3) on the same session; the import's result must be 0.
import_cert() {
    local gw=$1 label=$2 file=$3 mode=$4 token parse import answer result
    token=$(token_record $gw "$label") || fail "$gw's daemon does not see its token $label"
    parse=$(/usr/bin/python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
print((struct.pack("<I", len(data)) + data + struct.pack("<I", 0)).hex())' "$file")
    import=$token$(/usr/bin/python3 -c 'import struct, sys; print(struct.pack("<IIB", 0, int(sys.argv[1]), 0).hex())' $mode)
    answer=$(q $gw "8:2:$parse" "8:3:$import") || fail "$gw: the import was refused: $answer"
    [ "$(echo "$answer" | sed -n 2p | cut -c1-8)" = 00000000 ] || fail "$gw: $file not read: $answer"
    result=$(echo "$answer" | sed -n 4p)
    [ "$result" = 00000000 ] || fail "$gw: the import of $file (mode $mode) answered $result"
}

# GW's tree: the GOST policy, its token and certificates, the module host
# with both kernel plug-ins, both user plug-ins installed, tunneld, the
# certificates imported, then the policy activated.
gost_gateway() {
    local gw=$1 root=$work/$1 ns
    ns=$(topo_ns_ "$gw")
    if [ $example = 1 ]; then example_policy $gw; else gost_policy $gw; fi >"$work/$gw.lsp"
    {
        printf '    /INTERFACES=\n'
        printf '        /INTERFACE=\n            REAL_NAME=lan\n            PSEUDO_NAME=lan\n        end=\n'
        printf '        /INTERFACE=\n            REAL_NAME=wan\n            PSEUDO_NAME=wan\n        end=\n'
        printf '    end=\n'
        topo_ike_settings $version
    } >"$work/$gw.settings"
    mkdir -p "$root"
    # The refusal rows read the log at its default level.
    local verbose=(--log VERBOSE_MODE_ON=1)
    [ -z "$refused" ] || verbose=()
    tree_prepare "$root" "$bin" --policy "$work/$gw.lsp" --settings "$work/$gw.settings" \
        --log WALL_ON=0 "${verbose[@]}"
    gost_token $gw
    gost_cert $gw
    # The module host loads its kernel plug-ins from the library directory,
    # where the GOST one also answers to the name the user plug-in asks for;
    # the GOST user plug-in comes from its installed description file. It
    # and keyslot load the CSP's library by name, which their own library
    # path finds in a plain build; a sanitizer build's load does not look
    # there, so the build's library directory goes on the loader's path.
    (
        export TREE_NETNS=$ns LD_LIBRARY_PATH=$lib SOFTHSM2_CONF=$root/softhsm/softhsm2.conf
        tree_start_module "$root" "$bin" "--plugin-dir=$lib" || exit 1
        tree_install_plugins "$root" "$bin" --gost || { tree_stop "$root"; exit 1; }
        tree_start_daemon "$root"
    ) || fail "$gw did not start"
    import_cert $gw "$(eval "echo \$token_$gw")" "$work/pki/$gw.pem" 2
    (TREE_NETNS=$ns tree_activate_policy "$root" "$bin" "gost test") || fail "$gw refused its policy"
}

step "topology, CA"
topo_up
mkdir -p "$work/pki"
gost_ca
step "gateways start"
gost_gateway gwA
gost_gateway gwB
for gw in gwA gwB; do
    topo_wait_log $gw "Security policy activated successfully" 30 || fail "$gw did not activate its policy"
    ! grep -F "Undefined alg names" "$work/$gw/var/tolvane/log/bin_log.txt" || fail "$gw lacks algorithms"
done
echo "both gateways run with their GOST policies"

# tshark capturing into FILE on NS's IFACE, once it says it captures.
capture() {
    ip netns exec "$2" tshark -i "$3" -w "$1" >"$1.out" 2>&1 &
    captures+=($!)
    for _ in $(seq 300); do grep -q "Capture started" "$1.out" && return 0; sleep 0.1; done
    fail "tshark did not start: $(cat "$1.out")"
}
stop_captures() {
    local pid
    for pid in "${captures[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    captures=()
}
# The SPIs of GW's one bundle into one_in and one_out (fails unless module
# 3 lists exactly one).

# --refused-initiator, --refused-responder: hostA's pings make gwA initiate;
# the refusing gateway's certificate check (119) lists what the peer sent,
# subject, alternative names and issuer, after the identity it wanted; the
# initiator's drop bundle (377) and, as responder, the deletion of the
# bundle it had made (379) name what ended the negotiation.
gost_refused() {
    local refuser other tab=$'\t'
    if [ "$refused" = gwA ]; then refuser=gwB other=gwA; else refuser=gwA other=gwB; fi
    local expected=$addr_gwB_wan
    [ "$refuser" = gwA ] || expected=$addr_gwA_wan
    step "$refused's certificate names 10.81.0.9: $refuser refuses it and both say why"
    ip netns exec "$ns_hostA" ping -c 2 -W 1 $addr_hostB >/dev/null 2>&1 && fail "a ping passed"
    # (the event log writes an attribute's line breaks and tabs as \\x0a and \x09)
    topo_wait_log $refuser "ERROR${tab}CM${tab}Peer certificate is not selected." 30 || fail "$refuser logged no refusal"
    topo_wait_log $refuser "id_remote:\x09 (IP4) $expected" 10 || fail "$refuser's refusal names no identity"
    topo_wait_log $refuser "received: \x09Not issued for id_remote, alternative names: IP=10.81.0.9 \\\\x0a\x09    [income] O=Kormine test,CN=$other / GOST R 34.10-2012 256\x09 (issuer: O=Kormine test,CN=GOST test CA)" 10 ||
        fail "$refuser does not say which certificate it got: $(grep -A3 'Peer certificate is not selected' "$work/$refuser/var/tolvane/log/bin_log.txt" | head -n 4)"
    local initiator_reason="Peer reported error: AUTHENTICATION_FAILED"
    [ "$refused" = gwA ] || initiator_reason="Authentication failed"
    topo_wait_log gwA "ERROR${tab}LPSADB${tab}IPsec SA bundle create failed. Selector: remote: $addr_hostB:icmp:8.0, local: $addr_hostA:icmp:8.0 Rule: f_tunnel \\\\x0a\x09Reason:\x09$initiator_reason, wide DROP-bundle will be loaded" 10 ||
        fail "gwA's failed creation does not say why: $(grep -F 'IPsec SA bundle create failed' "$work/gwA/var/tolvane/log/bin_log.txt" | head -n 2)"
    if [ "$refused" = gwB ]; then
        topo_wait_log gwB "Reason: ${tab}DeleteIkeSa (Peer reported fatal error: AUTHENTICATION_FAILED)" 10 ||
            fail "gwB's bundle deletion does not say why: $(grep -F -A3 'IPsec SA bundle deleted' "$work/gwB/var/tolvane/log/bin_log.txt" | head -n 4)"
    fi
    echo "$refuser named the certificate it refused, and the refused side the reason"
}
# The end of every run: both gateways stopped, their logs free of
# sanitizer reports and crashes.
gost_end() {
    local found
    step "the gateways stop; no sanitizer finding or crash on the way"
    topo_down
    found=$(grep -l -E "Sanitizer|runtime error|Segmentation|terminate called" \
        "$work"/gw*/var/tolvane/log/tunneld.out "$work"/gw*/var/tolvane/log/pktcore.log 2>/dev/null || true)
    [ -z "$found" ] || fail "reports in $(echo "$found" | tr '\n' ' ')"
    echo passed
}
if [ -n "$refused" ]; then
    gost_refused
    gost_end
    exit 0
fi

step "hostA's first ping: gwA negotiates with gwB"
capture "$work/wan.pcap" "$ns_gwB" wan
ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 || true
if [ $version -eq 2 ]; then
    topo_wait_log gwA "Exchange completed (Initiator, IKE SA Auth)" 30 || fail "gwA's IKE_AUTH did not complete"
    topo_wait_log gwB "Exchange completed (Responder, IKE SA Auth)" 30 || fail "gwB's IKE_AUTH did not complete"
fi
for gw in gwA gwB; do
    topo_wait_log $gw "Local certificate is selected: O=Kormine test,CN=$gw" 10 || fail "$gw selected no certificate of its own"
    # (the event log writes the record's tabs as \x09)
    topo_wait_log $gw "Peer Auth:\\x09Method=Signature, Algorithm=$auth_name," 10 ||
        fail "$gw's peer did not authenticate with a $auth_name signature"
    topo_wait_log $gw "Group=$group, Encryption=GOST28147.89-CBC" 10 ||
        fail "$gw's IKE SA is not $group with GOST28147.89-CBC"
    # IKEv2 names the child's cipher in the SA payload's text, IKEv1 in the
    # rating of the Quick Mode transform.
    esp_text="Encryption=GOST28147.89-CTR"
    [ $version -eq 2 ] || esp_text="cipher=GOST28147.89-CTR["
    topo_wait_log $gw "$esp_text" 10 || fail "$gw's child SA is not GOST28147.89-CTR"
done
passes=0
for _ in $(seq 20); do
    ip netns exec "$ns_hostA" ping -c 1 -W 1 $addr_hostB >/dev/null 2>&1 && { passes=1; break; }
done
[ $passes -eq 1 ] || fail "no ping passed between the host networks"
ip netns exec "$ns_hostA" ping -c 3 -i 0.2 -W 1 -w 20 $addr_hostB >/dev/null || fail "pings lost in the tunnel"
stop_captures
echo "ping passes through the GOST tunnel"

step "module 3 on each side lists the bundle, SPIs crosswise; the wan carries only IKE and those SPIs' ESP"
topo_crosswise
others=$(tshark -r "$work/wan.pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
    grep -v -E ':(isakmp|esp)(:|$)|ethertype:arp$' || true)
[ -z "$others" ] || fail "other packets on the wan: $others"
spis=$(tshark -r "$work/wan.pcap" -Y esp -T fields -e esp.spi 2>/dev/null | sort -u | tr '\n' ' ')
[ -n "$spis" ] || fail "no ESP on the wan"
for spi in $spis; do
    [ $((spi)) -eq $((16#${a_in#0x})) ] || [ $((spi)) -eq $((16#${a_out#0x})) ] ||
        fail "ESP with SPI $spi, not the bundle's $a_in/$a_out"
done
echo "gwA in/out $a_in/$a_out, gwB in/out $b_in/$b_out; ESP SPIs on the wan: $spis"

# ---- the GOST engine, the oracle of the signatures the gateways exchanged ----
# A KORMINE_KEYFILE build notes each IKE SA's keys in the log directory's
# ike_sa: gost_oracle.py opens the captured exchange with both gateways'
# notes and has the engine verify each signature once against its sender's
# certificate; with one byte of a signature flipped it must fail. Other
# builds hold no key file: said, and left to the gateways' own checks.
gost_signatures_verified() {
    local keys_a=$work/gwA/var/tolvane/log/ike_sa keys_b=$work/gwB/var/tolvane/log/ike_sa args verified
    # (grep -c reads nm's whole output: -q would end the pipe early)
    if [ "$(nm -C "$bin/tunneld" | grep -c "ike_keyfile::" || true)" -eq 0 ]; then
        echo "a build without KORMINE_KEYFILE notes no IKE SA keys: the signatures are not checked by the engine"
        return 0
    fi
    if [ ! -f "$keys_a" ] || [ ! -f "$keys_b" ]; then fail "a KORMINE_KEYFILE build noted no IKE SA keys"; fi
    args=("$work/wan.pcap" --keys "$keys_a" --keys "$keys_b" --cert "$addr_gwA_wan=$work/pki/gwA.pem"
        --cert "$addr_gwB_wan=$work/pki/gwB.pem")
    /usr/bin/python3 -B "$here/gost_oracle.py" "${args[@]}" >"$work/oracle.out" ||
        fail "the GOST engine did not verify every signature: $(cat "$work/oracle.out")"
    cat "$work/oracle.out"
    verified=$(grep -c "^verified: " "$work/oracle.out" || true)
    [ "$verified" -eq 2 ] || fail "$verified signatures verified, not one of each gateway"
    ! /usr/bin/python3 -B "$here/gost_oracle.py" --flip "${args[@]}" >"$work/oracle-flip.out" ||
        fail "the engine verified a signature with a flipped byte: $(cat "$work/oracle-flip.out")"
    grep -q "^NOT VERIFIED: " "$work/oracle-flip.out" ||
        fail "the flipped signature failed for another reason: $(cat "$work/oracle-flip.out")"
    echo "a flipped byte fails: $(sed -n 's/^NOT VERIFIED: \([^:]*\):.*/\1/p' "$work/oracle-flip.out")"
}
step "the GOST engine verifies each signature of the exchange once"
gost_signatures_verified

# SPI as tshark prints it ("0x" and 8 lower-case hex digits).
spi_text() { printf '0x%08x' $((16#${1#0x})); }
# The ESP SPIs on the wan from SRC in FILE, in order, each run of equal SPIs
# once: "SPI SPI ..." (the SA sequence that direction crossed on).
spi_runs() {
    tshark -r "$1" -Y "esp && ip.src == $2" -T fields -e esp.spi 2>/dev/null | uniq | tr '\n' ' ' | sed 's/ $//'
}
# A ping reply for each request of the stream in FILE (ping -O): the replies'
# sequence numbers run from 1 without a gap, to at least the last request
# but one (the one still open when the stream was stopped does not count).
no_ping_lost() {
    topo_ping_replies "$1"
    [ -n "$ping_last" ] && [ -n "$ping_sent" ] || fail "no ping passed: $(tail -n 3 "$1")"
    [ -z "$ping_lost" ] || fail "lost pings, by icmp_seq: $ping_lost(replies to $ping_last of $ping_sent)"
    echo "$ping_sent pings, none lost"
}

# --rekey: a steady ping stream (20 a second) from hostA while gwA rekeys the
# child SA with CREATE_CHILD_SA, until both sides list the new bundle alone
# (the replaced one left after IPSEC_DELAYED_DELETE_IN_SA). Every ping must
# be answered, and on the wan each direction must carry the stream as ESP
# on the old SA and then on the new one (behind the first bundle's, when
# that was being replaced as the stream began), nothing else but IKE.
gost_rekey() {
    local old_in='' old_out='' pinger rekeyed='' deadline listed_a listed_b n_in='' n_out='' others runs_out runs_in
    local rekeys_a rekeys_b want_out want_in
    child_rekeys() {
        /usr/bin/python3 "$here/rekeys.py" count "$work/$1/var/tolvane/log/bin_log.txt" "Rekey existing IPsec SA(s)" "$2"
    }
    # Whether each side lists one bundle alone, crosswise alike: gwA's SPIs
    # in n_in and n_out.
    one_bundle_alike() {
        listed_a=$(topo_bundles gwA | awk 'NF {print $4, $5}') || listed_a=
        listed_b=$(topo_bundles gwB | awk 'NF {print $4, $5}') || listed_b=
        [ "$(echo "$listed_a" | grep -c .)" = 1 ] || return 1
        read -r n_in n_out <<<"$listed_a"
        [ "$listed_b" = "$n_out $n_in" ]
    }
    step "a CREATE_CHILD_SA rekey by gwA under a ping stream"
    capture "$work/rekey.pcap" "$ns_gwB" wan
    ip netns exec "$ns_hostA" ping -D -O -i 0.05 -W 1 $addr_hostB >"$work/rekey.ping" 2>&1 &
    pinger=$!
    # The bundle both sides list alone now is the one replaced: on a slow
    # run the steps before may outlast the first bundle (it is due for a
    # rekey 12 to 21 s after the negotiation), and the stream then sees the
    # next rekey.
    deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        one_bundle_alike && { old_in=$n_in old_out=$n_out; break; }
        sleep 0.1
    done
    [ -n "$old_in" ] || fail "the gateways listed no one bundle alike in 30 s: gwA $listed_a; gwB $listed_b"
    rekeys_a=$(child_rekeys gwA Initiator) rekeys_b=$(child_rekeys gwB Responder)
    deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
        one_bundle_alike && [ "$n_in" != "$old_in" ] && [ "$n_out" != "$old_out" ] && { rekeyed=1; break; }
        sleep 0.1
    done
    # Five more pings: the stream runs a second on the new SAs alone.
    [ -z "$rekeyed" ] || ip netns exec "$ns_hostA" ping -c 5 -i 0.2 -W 1 $addr_hostB >/dev/null ||
        fail "no ping passed on the new SAs"
    kill -INT $pinger
    wait $pinger || true
    stop_captures
    [ -n "$rekeyed" ] || fail "no rekey replaced the bundle in 60 s: gwA $(topo_bundles gwA | tr '\n' ';') gwB $(topo_bundles gwB | tr '\n' ';')"
    no_ping_lost "$work/rekey.ping"
    [ "$(child_rekeys gwA Initiator)" = $((rekeys_a + 1)) ] && [ "$(child_rekeys gwB Responder)" = $((rekeys_b + 1)) ] ||
        fail "not one child SA rekey started by gwA and answered by gwB"
    others=$(tshark -r "$work/rekey.pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
        grep -v -E ':(isakmp|esp)(:|$)|ethertype:arp$' || true)
    [ -z "$others" ] || fail "other packets on the wan during the rekey: $others"
    # gwA sends on its outbound SA (gwB's inbound), gwB on gwA's inbound.
    runs_out=$(spi_runs "$work/rekey.pcap" $addr_gwA_wan) runs_in=$(spi_runs "$work/rekey.pcap" $addr_gwB_wan)
    want_out="$(spi_text $old_out) $(spi_text $n_out)" want_in="$(spi_text $old_in) $(spi_text $n_in)"
    [ "$runs_out" = "$want_out" ] || { [ "$old_out" != "$a_out" ] && [ "$runs_out" = "$(spi_text $a_out) $want_out" ]; } ||
        fail "gwA's ESP crossed on SPIs $runs_out, not $old_out and then $n_out"
    [ "$runs_in" = "$want_in" ] || { [ "$old_in" != "$a_in" ] && [ "$runs_in" = "$(spi_text $a_in) $want_in" ]; } ||
        fail "gwB's ESP crossed on SPIs $runs_in, not $old_in and then $n_in"
    echo "gwA in/out $old_in/$old_out, then $n_in/$n_out; the wan carried the stream on those SPIs in that order"
}
[ -z "$rekey" ] || gost_rekey

# charon in gwB's place, once: gwB stopped, what gwA still holds with it
# deleted, charon started with an IKEv2 connection of standard suites only
# (AES-CBC-128, HMAC-SHA2-256, MODP-2048) and a preshared key. It sends no
# vendor ID of ours.
charon_() { /usr/bin/python3 "$here/charon_gw.py" "$1" "$work/charon" "${@:2}"; }
charon_started=''
charon_replaces_gwB() {
    [ -z "$charon_started" ] || return 0
    tree_stop "$work/gwB"
    charon_ start-psk "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "gost test $$" ||
        fail "charon did not start"
    charon_started=1
    topo_delete_bundles gwA || fail "gwA kept its bundle with gwB: $(topo_bundles gwA)"
}
# gwA's records since line $1 of its event log.
log_since() { tail -n +"$(($1 + 1))" "$work/gwA/var/tolvane/log/bin_log.txt"; }
# Waits up to SECONDS for TEXT in gwA's log after line FROM.
wait_log_since() {
    local from=$1 text=$2 seconds=$3
    for _ in $(seq $((seconds * 10))); do
        log_since "$from" | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}
log_lines() { wc -l <"$work/gwA/var/tolvane/log/bin_log.txt"; }
# Nothing came up: gwA lists no bundle with an ESP SA, charon no IKE or child
# SA, and the wan in FILE carried no ESP.
nothing_installed() {
    local listed
    listed=$(topo_bundles gwA | awk 'NF && ($4 != "-" || $5 != "-")') || fail "gwA's module 3 did not answer"
    [ -z "$listed" ] || fail "gwA lists a bundle: $listed"
    [ -z "$(charon_ state)" ] || fail "charon lists SAs: $(charon_ sas)"
    [ -z "$(tshark -r "$1" -Y esp 2>/dev/null)" ] || fail "ESP on the wan"
}
# The IKE messages in FILE from SRC: "EXCHANGE NOTIFY-TYPES PAYLOAD-TYPES" a
# line (tshark's numbers, lists comma-separated).
ike_from() {
    tshark -r "$1" -Y "isakmp && ip.src == $2" -T fields -E separator=' ' -e isakmp.exchangetype \
        -e isakmp.notify.msgtype -e isakmp.typepayload 2>/dev/null
}

# --charon-in: charon initiates to gwA, whose policy has only GOST suites.
# gwA finds no proposal it takes, logs the refusal with charon's offer and
# answers NO_PROPOSAL_CHOSEN; charon gives up at that answer. Then the same
# request with GOST transforms in place of charon's, still without our
# vendor ID: the private transforms are not taken from such a peer either.
gost_charon_in() {
    local from out answers
    step "charon initiates to gwA with standard suites only; gwA refuses"
    charon_replaces_gwB
    from=$(log_lines)
    capture "$work/charon-in.pcap" "$ns_gwB" wan
    out=$(charon_ swanctl --initiate --child c --timeout 30 2>&1) && fail "charon's initiation succeeded: $out"
    grep -q "received NO_PROPOSAL_CHOSEN notify error" "$work/charon/charon.log" ||
        fail "charon was not answered NO_PROPOSAL_CHOSEN: $(grep -E '\[(IKE|ENC)\]' "$work/charon/charon.log" | grep -v '=>' | tail -n 8)"
    topo_wait_log gwA "While parsing SA Payload: Proposal 1 (IKE) rejected by Local Policy" 10 ||
        fail "gwA logged no refusal of charon's proposal"
    # The offer's rendering is the choice's last event, written after the refusal.
    wait_log_since "$from" "No Proposal chosen from the following:" 10 || fail "gwA did not log charon's refused offer"
    log_since "$from" | grep -A1 -F "No Proposal chosen from the following:" | grep -q -F "Encryption=AES-CBC {Key.Len=128}" ||
        fail "gwA did not log charon's refused offer: $(log_since "$from" | grep -F -A1 'No Proposal chosen' | head -n 4)"
    [ "$(log_since "$from" | grep -c -F "Exchange completed")" = 0 ] || fail "gwA completed an exchange with charon"
    stop_captures
    # Each answer of gwA: IKE_SA_INIT (34) with the one notify NO_PROPOSAL_CHOSEN (14).
    answers=$(ike_from "$work/charon-in.pcap" $addr_gwA_wan | sort -u)
    [ "$answers" = "34 14 41" ] || fail "gwA answered charon with (exchange, notify, payloads) $answers"
    nothing_installed "$work/charon-in.pcap"
    echo "gwA refused charon's offer, logged it and answered NO_PROPOSAL_CHOSEN; nothing installed"

    step "the same request with GOST transforms, without our vendor ID: refused as well"
    from=$(log_lines)
    out=$(ip netns exec "$ns_gwB" /usr/bin/python3 - "$top/tests/integration/ike" $addr_gwB_wan $addr_gwA_wan <<'PY'
import os, socket, sys
sys.path.insert(0, sys.argv[1])
from ike_datagrams import *
# GOST28147.89-CBC, GOST3411.2012.256-HMAC as PRF and integrity, the VKO
# 2012 256 group: the private ids of our offer, no vendor ID payload.
gost = [(ENCR, 65535, b""), (PRF, 65342, b""), (INTEG, 65342, b""), (DH, 65342, b"")]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 5500))
s.settimeout(10)
s.sendto(sa_init2(int.from_bytes(os.urandom(8), "big") & ~1, bytes(256), os.urandom(32), transforms=gost),
         (sys.argv[3], 500))
answer = answer2(s.recv(65535))
if answer is None:
    sys.exit("not an IKEv2 message")
print(answer[2], " ".join("%d:%s" % (t, notify_type(b) if t == N else "-") for t, b in answer[5]))
PY
) || fail "gwA did not answer the GOST offer: $out"
    [ "$out" = "34 41:14" ] || fail "gwA answered the GOST offer with (exchange, payloads) $out"
    topo_wait_log gwA "While parsing SA Payload: Proposal 1 (IKE): Invalid Transform ID (65535) for Transform Type <Encryption>. Transform ignored" 10 ||
        fail "gwA did not refuse the private transform: $(log_since "$from" | grep -F 'SA Payload' | head -n 4)"
    nothing_installed "$work/charon-in.pcap"
    echo "gwA refused the private transforms of a peer without our vendor ID and answered NO_PROPOSAL_CHOSEN"
}

# --charon-out: gwA, whose policy has only GOST suites, initiates to charon
# (hostA's ping). charon takes none of the private transforms and answers
# NO_PROPOSAL_CHOSEN; gwA takes an unprotected error answer for what may be
# a forgery and keeps resending its request until the exchange's deadline
# (EXCHANGE_TIMEOUT, 60 s: the peer has answered), then logs the failure
# with the notify it got. Nothing is installed on either side, and
# the wan carries nothing but IKE.
gost_charon_out() {
    local from others answers
    step "gwA initiates to charon with GOST suites only; charon refuses"
    charon_replaces_gwB
    from=$(log_lines)
    capture "$work/charon-out.pcap" "$ns_gwB" wan
    ip netns exec "$ns_hostA" ping -c 1 -W 2 $addr_hostB >/dev/null 2>&1 && fail "a ping passed to charon's host network"
    topo_wait_log gwA "Error notification(s) from peer:\\x09NO_PROPOSAL_CHOSEN" 90 ||
        fail "gwA logged no NO_PROPOSAL_CHOSEN from charon: $(log_since "$from" | grep -F 'IKE SA Init' | head -n 6)"
    # The creation's end is its own event, written after the exchange's.
    wait_log_since "$from" "Failed to create IKEv2 SA" 30 || fail "gwA did not end its IKE SA creation"
    stop_captures
    grep -q "received proposals: IKE:(65535)/(65342)/(65342)/(65342)" "$work/charon/charon.log" ||
        fail "charon did not get gwA's GOST proposal: $(grep 'received proposals' "$work/charon/charon.log")"
    grep -q -E "received proposals (in|un)acceptable|no acceptable proposal found" "$work/charon/charon.log" ||
        fail "charon did not refuse gwA's proposal"
    # charon's answers: IKE_SA_INIT with NO_PROPOSAL_CHOSEN alone.
    answers=$(ike_from "$work/charon-out.pcap" $addr_gwB_wan | sort -u)
    [ "$answers" = "34 14 41" ] || fail "charon answered gwA with (exchange, notify, payloads) $answers"
    others=$(tshark -r "$work/charon-out.pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
        grep -v -E ':isakmp(:|$)|ethertype:arp$' || true)
    [ -z "$others" ] || fail "other packets on the wan: $others"
    nothing_installed "$work/charon-out.pcap"
    echo "charon refused gwA's GOST offer with NO_PROPOSAL_CHOSEN, gwA logged it; nothing installed"
}
[ -z "$charon_in" ] || gost_charon_in
[ -z "$charon_out" ] || gost_charon_out

# --then FILE: FILE sourced with both gateways still up (the GOST IKE setup
# benchmark, bench/ike_setup/gost_setup_bench.sh).
if [ -n "$then_file" ]; then
    step "$then_file"
    # shellcheck source=/dev/null
    . "$then_file" || fail "$then_file failed"
fi

gost_end
