#!/usr/bin/env bash
# cryptoadm against a running tunneld: gwA of the gateway topology (a
# product tree with its module host and daemon in its namespace, as
# scripts/run starts it, with the standard plug-ins installed), the tool
# under `ip netns exec` with gwA's product root, since the bridge's abstract
# socket belongs to the namespace:
#   - "-l" lists the plug-ins of the tree's cpm.cfg;
#   - "-e stdplug" enables stdplug alone, not stdplug_user too (event 209);
#     "-e nosuchplugin" is refused with a message and changes nothing;
#   - the GOST user plug-in, which the tree does not install and the policy
#     does not use, is installed from its library ("[ok]", event 211),
#     disabled (cpm.cfg says "user,disable", event 210), enabled again, and
#     removed with a backup (gone from "-l" and cpm.cfg);
#   - with tunneld stopped the same steps in direct access leave the same
#     cpm.cfg after each step.
#   cryptoadm_tunneld_test.sh BIN
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
lib=$(cd "$bin/../lib" && pwd)
# Namespaces of our own, beside other runs of the gateway tests.
topo_id=cra$$
work=$(mktemp -d /tmp/cryptoadm-tunneld-XXXXXX)
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require
for program in "$bin/cryptoadm" "$bin/gateway_token_trust" "$bin/gateway_install_plugins" "$bin/tunnelq" "$bin/sumlist" \
    "$lib/gostplug_user.so" "$lib/gostplug.so" "$lib/libcapi10.so"; do
    [ -e "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
done
# The GOST user plug-in loads the CSP's library by name, which a sanitizer
# build's load does not look for in the plug-in's own library path.
export LD_LIBRARY_PATH=$lib

root=$work/gwA
cfg=$root/etc/tolvane/cpm.cfg
log=$root/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: event log (tail), tunneld's output, cpm.cfg"
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$root/var/tolvane/log/tunneld.out" 2>/dev/null || true
        cat "$cfg" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

# cryptoadm in gwA's namespace and tree; its standard error in $work/err.
adm() { TOLVANE_ROOT=$root ip netns exec "$ns_gwA" "$bin/cryptoadm" "$@" 2>"$work/err"; }
# The plug-in names of cpm.cfg, in file order.
cfg_names() { awk '/^\[plg[0-9]+\]$/ {p = 1; next} /^\[/ {p = 0} p && sub(/^Name=/, "")' "$cfg"; }
# The Flags line of the plug-in's own section.
cfg_flags() {
    awk -v name="$1" '/^\[plg[0-9]+\]$/ {p = 1; n = 0; next} /^\[/ {p = 0} p && $0 == "Name=" name {n = 1}
                      p && n && sub(/^Flags=/, "")' "$cfg"
}
# The names cryptoadm -l prints.
listed() { adm -l | sed 's/ *|.*//'; }
expect_ok() {
    echo "$2: $1"
    [[ $1 == *" - [ok]"* ]] || fail "$2: $1 $(cat "$work/err")"
}

step "gwA of the gateway topology"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_gateway gwA "$work/gwA.lsp" || fail "gwA did not start"

step "-l lists the tree's plug-ins"
adm -l
[ "$(listed)" = "$(cfg_names)" ] || fail "-l: $(adm -l) for $(cfg_names)"
[ -n "$(cfg_names)" ] || fail "the tree has no plug-ins"
! grep -q "Using direct access" "$work/err" || fail "direct access beside a running tunneld"

step "an exact name acts on that plug-in alone; a name that selects nothing is refused"
# The tree's standard plug-ins are stdplug and stdplug_user: enabling
# stdplug (enabled already) asks the daemon for it alone.
cfg_names | grep -qx stdplug && cfg_names | grep -qx stdplug_user || fail "the tree lacks stdplug or stdplug_user"
cp "$cfg" "$work/before-names.cfg"
out=$(adm -e stdplug) || fail "-e stdplug: $out"
expect_ok "$out" "-e stdplug"
[ "$(echo "$out" | grep -c "^Enable plugin")" = 1 ] || fail "-e stdplug acted on more than stdplug: $out"
topo_wait_log gwA "Request to enable CP plugin: stdplug. STATUS: " 30 || fail "no event 209 for stdplug"
! grep -F "Request to enable CP plugin: stdplug_user" "$log" || fail "-e stdplug enabled stdplug_user too"
status=0
out=$(adm -e nosuchplugin) || status=$?
[ "$status" -ne 0 ] || fail "-e nosuchplugin: status 0 ($out)"
grep -qx "Error: no plug-in name contains 'nosuchplugin'" "$work/err" || fail "-e nosuchplugin: $(cat "$work/err")"
[ -z "$out" ] || fail "-e nosuchplugin printed: $out"
diff "$work/before-names.cfg" "$cfg" || fail "the refused name changed cpm.cfg"
echo "-e stdplug: $out; -e nosuchplugin: status $status, $(cat "$work/err")"

step "the GOST user plug-in through tunneld"
before=$(cfg_names)
out=$(adm -i "$lib/gostplug_user.so") || fail "-i: $out"
expect_ok "$out" "-i"
topo_wait_log gwA "Request to install CP plugin: $lib/gostplug_user.so" 30 || fail "no event 211"
name=$(comm -13 <(echo "$before" | sort) <(cfg_names | sort))
[ -n "$name" ] && [ "$(echo "$name" | wc -l)" = 1 ] || fail "installed: '$name'"
listed | grep -qx "$name" || fail "-l does not list $name"
cp "$cfg" "$work/installed.cfg"

out=$(adm -d "$name") || fail "-d: $out"
expect_ok "$out" "-d"
[ "$(cfg_flags "$name")" = "user,disable" ] || fail "cpm.cfg after -d: $(cfg_flags "$name")"
topo_wait_log gwA "Request to disable CP plugin: $name. STATUS: " 30 || fail "no event 210"
cp "$cfg" "$work/disabled.cfg"

out=$(adm -e "$name") || fail "-e: $out"
expect_ok "$out" "-e"
[ "$(cfg_flags "$name")" = "user,enable" ] || fail "cpm.cfg after -e: $(cfg_flags "$name")"
cp "$cfg" "$work/enabled.cfg"

mkdir -p "$work/backup"
out=$(adm -r "$name" -x "$work/backup/") || fail "-r: $out"
expect_ok "$out" "-r"
cat "$work/backup/plgcfg_$name.bak"
head -n 1 "$work/backup/plgcfg_$name.bak" | grep -qE "^$name [0-9]+$" || fail "backup: $(cat "$work/backup/plgcfg_$name.bak")"
! listed | grep -qx "$name" || fail "-l still lists $name"
! cfg_names | grep -qx "$name" || fail "cpm.cfg still holds $name"
cp "$cfg" "$work/removed.cfg"

step "tunneld stopped: the same steps in direct access"
pid=$(awk '$1 == "tunneld" {print $2}' "$root/var/run/scripts-run.pids" | tail -n 1)
[ -n "$pid" ] || fail "no tunneld pid"
kill -INT "$pid"
# Its end, awaited with a deadline.
timeout 30 tail --pid="$pid" -f /dev/null || true
! kill -0 "$pid" 2>/dev/null || fail "tunneld did not end on SIGINT"
grep -v "^tunneld " "$root/var/run/scripts-run.pids" >"$work/pids" || true
cp "$work/pids" "$root/var/run/scripts-run.pids"
for action in "installed -i $lib/gostplug_user.so" "disabled -d $name" "enabled -e $name" \
    "removed -r $name -x $work/backup/direct_$name.bak"; do
    read -r state args <<<"$action"
    # shellcheck disable=SC2086 # the action's words
    out=$(adm $args) || fail "direct $args: $out $(cat "$work/err")"
    expect_ok "$out" "direct $args"
    grep -q "^Using direct access$" "$work/err" || fail "direct $args: no direct access: $(cat "$work/err")"
    diff "$work/$state.cfg" "$cfg" || fail "direct $args left another cpm.cfg"
done
[ -s "$work/backup/direct_$name.bak" ] || fail "no backup in direct access"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$root/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
