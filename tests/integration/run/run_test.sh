#!/usr/bin/env bash
# scripts/run as a user runs it, with the programs of the build BIN belongs
# to (--no-build, nothing is built here).
#   run_test.sh BIN        the start's refusals and failures, the keys, the settings,
#                          a stop of a directory without a tree refused, and no
#                          PIN in any command line of a start
#   run_test.sh BIN DOC    the shell blocks of DOC (docs/gateway.md, examples/README.md,
#                          or README.md's Run section) run as written, in namespaces
#                          of this run,
#                          and the pings of its ping commands cross the wan as ESP;
#                          the trial directory is its owner's alone
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
build=$(dirname "$bin")
doc=${2:-}

# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
# shellcheck source=../../../scripts/product_tree.sh
. "$top/scripts/product_tree.sh"
require_peer_tests softhsm2-util tshark swanctl unshare

work=$(mktemp -d /tmp/run-test-XXXXXX)
chmod 0755 "$work"
ns=krun$$
trees=()
finish() {
    local status=$? tree
    for tree in "${trees[@]}"; do
        ip netns exec "$ns" "$top/scripts/run" stop --root "$tree" >/dev/null 2>&1 || true
    done
    [ ! -f "$work/cleanup.sh" ] || bash "$work/cleanup.sh" >/dev/null 2>&1 || true
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
    exit $status
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }

# ---- the shell blocks of a document, run as written
if [ -n "$doc" ]; then
    trial=$work/trial
    prefix=kt$$-
    # The peer's namespace and the two ends of the wan in the document.
    case "$doc" in
        examples/README.md) peer_ns=${prefix}gwb gw_wan=10.81.0.1 peer_wan=10.81.0.2 ;;
        *) peer_ns=${prefix}peer gw_wan=192.0.2.1 peer_wan=192.0.2.2 ;;
    esac
    # The blocks (```sh), README.md's from its Run section only; this run's
    # directory and namespace names, the programs of this build, no package
    # installation. Before the command that pings, a capture on the peer's
    # end of the wan starts; after it, the wan must have carried the pings
    # as ESP only.
    section=()
    [ "$doc" != README.md ] || section=(--section "Run it")
    /usr/bin/python3 "$top/tests/integration/doc_blocks.py" "$top/$doc" "$build" "$prefix" "${section[@]}" \
        --set trial="$trial" >"$work/doc.sh"
    # What the test removes if a block fails: the document's namespaces and tree.
    cat >"$work/cleanup.sh" <<EOF
scripts/run stop --root "$trial/gw"
[ ! -f "$trial/peer/run/charon.pid" ] || kill "\$(cat "$trial/peer/run/charon.pid")"
for n in \$(ip netns list | awk '{print \$1}' | grep "^$prefix"); do ip netns del "\$n"; done
EOF
    cat >"$work/hooks.sh" <<EOF
. "$top/tests/integration/doc_capture.sh"
capture_start() { doc_capture_start $peer_ns wan "$work/wan.pcap"; }
capture_check() {
    doc_capture_stop
    local out back clear
    # The first echo request may go before the tunnel stands (and is then lost).
    out=\$(tshark -r "$work/wan.pcap" -Y "esp && ip.src == $gw_wan" 2>/dev/null | wc -l)
    back=\$(tshark -r "$work/wan.pcap" -Y "esp && ip.src == $peer_wan" 2>/dev/null | wc -l)
    clear=\$(tshark -r "$work/wan.pcap" -Y "icmp && !esp" 2>/dev/null | wc -l)
    echo "the wan carried ESP: \$out packets from the gateway, \$back from charon; \$clear ICMP packets in the clear"
    [ "\$out" -ge 2 ] && [ "\$back" -ge 2 ] && [ "\$clear" -eq 0 ] || { tshark -r "$work/wan.pcap" 2>&1 | tail -n 20; return 1; }
}
EOF
    cd "$top"
    (cat "$work/hooks.sh" "$work/doc.sh") >"$work/run-doc.sh"
    bash "$work/run-doc.sh" || {
        tail -n 40 "$trial/gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
        tail -n 20 "$trial/peer/charon.log" 2>/dev/null || true
        fail "the blocks of $doc did not run as written"
    }
    # The trial's files (the preshared key among them) are its owner's alone.
    mode=$(stat -c %a "$trial")
    [ "$mode" = 700 ] || fail "$doc leaves the trial directory at mode $mode: other users may read its files"
    rm -f "$work/cleanup.sh"
    echo passed
    exit 0
fi

# ---- one namespace with two devices; each case a tree of its own
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add lan type veth peer name wan
ip -n "$ns" addr add 10.9.1.1/24 dev lan
ip -n "$ns" addr add 10.9.0.1/24 dev wan
ip -n "$ns" link set lan up
ip -n "$ns" link set wan up

# A policy: its filters on the interfaces IFACES (two words), its ESP cipher
# CIPHER, and a last line LAST.
policy() {
    local lan=$1 wan=$2 cipher=$3 last=${4:-}
    cat <<EOF
header h ( title = "run test" )
filter f_lan ( peer = netobj ( ip = 10.9.1.0/24 ) interfaces = $lan rules = (PASS) )
filter f_tunnel ( local = netobj ( ip = 10.9.1.0/24 ) peer = netobj ( ip = 10.9.2.0/24 ) interfaces = $wan rules = (r_tunnel) )
rule_ipsec r_tunnel (
    keyman = k_peer
    tunnel = tunnel ( remote = netip ( ip = 10.9.0.2 ) local = netip ( ip = 10.9.0.1 ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = $cipher integrity = NONE ) ))
)
rule_isakmp k_peer (
    remote = netpeer ( ip = 10.9.0.2 )
    local = netpeer ( ip = 10.9.0.1 )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = $psk_name )
$last
EOF
}
psk_name=gw-psk
policy lan wan AES-GCM-K128-H128 >"$work/good.lsp"
# A section left open on line 17: the parser finds its end missing at line 18, column 1.
policy lan wan AES-GCM-K128-H128 "filter f_open ( interfaces = lan" >"$work/parse.lsp"
policy lan wan AES-GCM-128 >"$work/alg.lsp"
policy lan dmz AES-GCM-K128-H128 >"$work/iface.lsp"
secret_file="file secret $$ $RANDOM"
secret_arg="argument secret $$ $RANDOM"
printf '%s\n' "$secret_file" >"$work/open.key"
chmod 0644 "$work/open.key"
(umask 077; printf '%s\n' "$secret_file" >"$work/gw.key")

# run CASE EXPECTED_STATUS PATTERN ARGUMENT...: scripts/run in the
# namespace with a tree of its own; its status and a line of its output
# matching the extended regular expression PATTERN.
run() {
    local name=$1 want=$2 pattern=$3 status=0
    shift 3
    local tree=$work/$name
    trees+=("$tree")
    ip netns exec "$ns" "$top/scripts/run" --no-build --build-dir "$build" --root "$tree" "$@" \
        >"$work/$name.out" 2>&1 || status=$?
    [ "$status" -eq "$want" ] || { cat "$work/$name.out"; fail "$name: status $status, not $want"; }
    grep -qE -- "$pattern" "$work/$name.out" || { cat "$work/$name.out"; fail "$name: no line matching $pattern"; }
    echo "$name: status $status, $(grep -m 1 -E -- "$pattern" "$work/$name.out")"
}
running() { [ -n "$(ip netns pids "$ns" | xargs -r ps -o comm= -p | grep -x -E 'tunneld|pktcore')" ]; }

# settings-interfaces: the user's INTERFACES (wan alone) replaces the
# devices found, so the policy's lan names no captured interface.
echo "== failures: each exits non-zero with the daemon's diagnostic, or is refused before anything starts"
while IFS='|' read -r name want pattern args; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086 # the arguments are words
    run "$name" "$want" "$pattern" $args
    ! running || fail "$name: left tunneld or the module host running"
    [ "$want" -ne 2 ] || [ ! -e "$work/$name/opt" ] || fail "$name: refused, but the tree was prepared"
done <<EOF
parse-error|1|parse error at line: 18:1 .*|--policy $work/parse.lsp --psk $psk_name=@$work/gw.key
undefined-algorithm|1|Undefined alg names are used in security policy: AES-GCM-128|--policy $work/alg.lsp --psk $psk_name=@$work/gw.key
undefined-interface|1|Undefined logical interface names are used in security policy: .*dmz|--policy $work/iface.lsp --psk $psk_name=@$work/gw.key
key-file-others-read|2|mode is 0644, others may read it|--policy $work/good.lsp --psk $psk_name=@$work/open.key
missing-device|2|no device eth7 in this network namespace|--policy $work/good.lsp --interfaces lan=lan,wan=eth7
settings-interfaces|1|Undefined logical interface names are used in security policy: lan$|--policy $work/good.lsp --psk $psk_name=@$work/gw.key --settings $top/tests/integration/run/interfaces.ini
both-interfaces|2|name them once|--policy $work/good.lsp --interfaces lan=lan --settings $top/tests/integration/run/interfaces.ini
EOF
grep -q "fell back\|Default driver policy activated successfully" "$work/parse-error.out" ||
    fail "parse-error: what the daemon activated instead is not shown"

echo "== stop refuses a directory that holds no tree, and makes none"
mkdir "$work/empty"
for name in none empty; do
    status=0
    ip netns exec "$ns" "$top/scripts/run" stop --root "$work/$name" >"$work/stop-$name.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || { cat "$work/stop-$name.out"; fail "stop of $name: status $status, not 2"; }
    grep -q "holds no product tree" "$work/stop-$name.out" || { cat "$work/stop-$name.out"; fail "stop of $name: no reason"; }
    ! grep -q "^stopped" "$work/stop-$name.out" || fail "stop of $name says it stopped"
    echo "stop of $name: status $status, $(cat "$work/stop-$name.out")"
done
[ ! -e "$work/none" ] || fail "stop made the directory it was given"
[ -z "$(ls -A "$work/empty")" ] || fail "stop wrote into a directory without a tree: $(ls -A "$work/empty")"

echo "== a user who is no administrator holds the bridge's name first: the start fails and names the user"
squat_tree=$work/squatted
# The abstract name has no file: any user of the namespace may bind it
# (from /, and isolated: nothing of this tree need be readable to that user).
(cd / && exec ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -I -c '
import signal, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + sys.argv[1])
s.listen(4)
print("bound", flush=True)
signal.pause()' "$squat_tree/var/run/tolvane/tunneld_sessions_socket") >"$work/squatter.out" 2>&1 &
squatter=$!
for _ in $(seq 300); do grep -q bound "$work/squatter.out" && break; sleep 0.1; done
grep -q bound "$work/squatter.out" || fail "the squatter did not bind: $(cat "$work/squatter.out")"
run squatted 1 "the socket name .*tunneld_sessions_socket is taken by another process \(uid 65534\)"
kill "$squatter"
! running || fail "squatted: left tunneld or the module host running"

echo "== a start: the policy active, every device captured under its own name, the keys stored"
cp "$top/tests/integration/run/ike2.ini" "$work/ike2.ini"
settings_sum=$(sha256sum <"$work/ike2.ini")
# Meanwhile every command line of the namespace is read as any user may read
# it: the first start initialises the token with both PINs.
# (What it saw holds the --psk NAME=SECRET of the start: its file is private.)
(umask 077; exec /usr/bin/python3 "$top/tests/integration/run/cmdline_watch.py" "$ns" "$work/cmdlines" "$work/cmdlines.stop") &
watch=$!
tree_wait_for_ "$work/cmdlines.ready" -e || fail "the command line watch did not start"
run started 0 "active policy: run test" --policy "$work/good.lsp" --psk "$psk_name=@$work/gw.key" \
    --psk "other=$secret_arg" --settings "$work/ike2.ini"
touch "$work/cmdlines.stop"
wait "$watch" || fail "the command line watch failed"
echo "the start ran $(wc -l <"$work/cmdlines") distinct command lines"
# The watch saw the start's own helpers, so it looked while they ran.
grep -q "product_tree.py" "$work/cmdlines" || fail "the watch saw none of the start's programs: $(cat "$work/cmdlines")"
pin=$(<"$work/started/softhsm/pin")
[ -n "$pin" ] || fail "no user PIN in the tree"
! grep -F -e "$pin" -e "$(printf '%s\n' "$pin" | /usr/bin/python3 "$top/scripts/product_tree.py" masked-pin)" \
    "$work/cmdlines" || fail "the token's user PIN stood in a command line"
! grep -E -e "--(so-)?pin\b" -e "masked-pin ." "$work/cmdlines" || fail "a PIN was given as an argument"
for dev in lan wan; do grep -qE "^  $dev \[$dev\]: " "$work/started.out" || fail "$dev is not listed as captured"; done
tree=$work/started
# What a first start has nothing of (no management server, no stored policy,
# SoftHSM2's empty slot) is no failure in its event log.
for text in "Unable to read URI map" "JK initialization failed" "Fail to load security policy from config DB" \
    "CKR_TOKEN_NOT_RECOGNIZED" "Vpn agent GUI not running"; do
    ! grep -F "$text" "$tree/var/tolvane/log/bin_log.txt" || fail "the start logged: $text"
done
keys=$(TOLVANE_ROOT=$tree ip netns exec "$ns" "$bin/tunnelq" call 8 8 | sed -n 2p)
for name in "$psk_name" other; do
    /usr/bin/python3 "$top/scripts/product_tree.py" psk-lookup "$keys" kormine "$name" ||
        fail "the certificate manager does not list the key $name"
done
grep -q "IKE1_STATUS=IKE_STATUS_DISABLED" "$tree/var/tolvane/localsettings.ini" || fail "the user's settings are not in the tree's"

echo "== the start again without --settings: the user's settings kept, the key replaced"
run again 0 "preshared key $psk_name stored" --policy "$work/good.lsp" --psk "$psk_name=@$work/gw.key" --root "$tree"
grep -q "IKE1_STATUS=IKE_STATUS_DISABLED" "$tree/var/tolvane/localsettings.ini" || fail "the user's settings were not kept"
[ "$(sha256sum <"$work/ike2.ini")" = "$settings_sum" ] || fail "the user's settings file was written"

echo "== neither secret is in a file others may read, in a log, or in the output"
ip netns exec "$ns" "$top/scripts/run" stop --root "$tree" >/dev/null
printf '%s\n' "$secret_file" "$secret_arg" >"$work/secrets"
found=$( (find "$work" -path "$work/secrets" -prune -o -path "$work/gw.key" -prune -o -path "$work/open.key" -prune \
    -o -type f -perm /o=r -print; find "$work"/*/var/tolvane/log -type f 2>/dev/null) | sort -u |
    xargs -r grep -lF -f "$work/secrets" || true)
[ -z "$found" ] || fail "a secret is in $found"
# The search finds them where they are meant to be.
grep -qF -f "$work/secrets" "$work/gw.key" || fail "the search does not find the secret in its own file"
echo "searched $(find "$work" -type f | wc -l) files"
echo passed
