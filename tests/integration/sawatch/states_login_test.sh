#!/usr/bin/env bash
# sawatch -i's deletes as a user outside the administrators' group, typed
# through tmux: gwA of the gateway topology with charon in gwB's place, test
# user databases in a private mount namespace (alice in "admin", carol not).
# carol runs "-i -show ipsec -cmd delete":
#   - a wrong password: "Admin login failed", and charon keeps its child;
#   - C-c at "password: ": status 130, the terminal's echo back on;
#   - alice's password: the child goes on both sides; no password on screen.
#   states_login_test.sh BIN SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
here=$top/tests/integration/gateway
bin=$(cd "$1" && pwd)
sawatch=$2
topo_id=sawikl$$
# shellcheck source=../gateway/topology.sh
. "$here/topology.sh"

if [ -z "${SAWATCH_STATES_SANDBOX:-}" ]; then
    topo_require tmux unshare setpriv swanctl
    for program in "$sawatch" "$bin/gateway_token_trust" "$bin/gateway_install_plugins" "$bin/tunnelq" "$bin/sumlist"; do
        [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
    done
    exec unshare --mount --propagation private env SAWATCH_STATES_SANDBOX=1 bash "$0" "$@"
fi

work=$(mktemp -d /tmp/sawatch-states-login-XXXXXX)
chmod 755 "$work"  # carol's monitor reads the product root
server=sawike-login-$$
finish() {
    local status=$?
    tmux -L "$server" kill-server 2>/dev/null || true
    [ -z "${charon_up:-}" ] || topo_charon stop || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        tail -n 30 "$work/gwA/var/tolvane/log/bin_log.txt" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# carol runs a copy of the monitor: the tree may be in a directory she cannot enter.
"$top/tests/support/stage_programs.sh" "$work/staged" "$sawatch"
eventually() {
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    return 1
}

step "test users: alice in \"admin\", carol outside it"
users=$work/users
mkdir -p "$users"
hash() { openssl passwd -6 -salt "$1salt" "$2"; }
printf 'root:x:0:0::/root:/bin/sh\nalice:x:4201:4201::/nonexistent:/bin/sh\ncarol:x:4203:4203::/nonexistent:/bin/sh\n' \
    >"$users/passwd"
{
    echo "root:$(hash root pw-root):19000:0:99999:7:::"
    echo "alice:$(hash alice pw-alice):19000:0:99999:7:::"
    echo "carol:$(hash carol pw-carol):19000:0:99999:7:::"
} >"$users/shadow"
printf 'root:x:0:\nadmin:x:4300:alice\nalice:x:4201:\ncarol:x:4203:\n' >"$users/group"
for db in passwd shadow group; do mount --bind "$users/$db" "/etc/$db"; done
[ "$(id -u carol)" = 4203 ] || fail "the test's user databases are not in place"

step "gwA (administrators: \"admin\"), charon in gwB's place"
topo_up
topo_pki
{
    topo_ike_settings 2
    printf '    /ADMIN=\n        ADMIN_GROUP=admin\n        SESSION_EXPTIME=600\n    end=\n'
} >"$work/states.settings"
topo_gwA_charon_psk "$work/states.settings" || fail "the start failed"
charon() { topo_charon "$@"; }
child_up() { charon state | grep -q "^CHILD .* INSTALLED " && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 1 ]; }
no_child() { ! charon state | grep -q "^CHILD .* INSTALLED " && [ "$(topo_bundle_spis gwA | grep -c .)" -eq 0 ]; }
charon swanctl --initiate --child c >"$work/initiate.out" 2>&1 || fail "charon's initiate failed"
eventually child_up || fail "no child SA on both sides: $(charon sas)"

printf 'set-option -g remain-on-exit on\nset-option -g default-shell /bin/sh\nset-option -g status off\n' \
    >"$work/tmux.conf"
wait_screen() {
    for _ in $(seq 300); do
        tmux -L "$server" capture-pane -p -S - -t kt | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
# "-i -show ipsec -cmd delete" as carol up to the password prompt, login NAME
# typed; the run's status goes to $work/status.TAG, the terminal's settings
# after it to $work/stty.TAG. The pane's shell has a handler for SIGINT (reset
# for sawatch at exec), so it outlives a C-c and writes the status.
delete_as_carol() {
    local name=$1 tag=$2
    tmux -L "$server" kill-server 2>/dev/null || true
    # A new server for each pane: the old one may still be going away, and a
    # client that reaches it then fails with "server exited unexpectedly".
    panes=$((${panes:-0} + 1))
    server=sawike-login-$$-$panes
    tmux -L "$server" -f "$work/tmux.conf" new-session -d -s kt -x 120 -y 40 \
        "trap true INT; TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA env LD_LIBRARY_PATH=$work/staged/lib \
         setpriv --reuid=4203 --regid=4203 --clear-groups $work/staged/bin/sawatch -i -show ipsec -view count -cmd delete; echo \$? >$work/status.tmp; stty -a >$work/stty.$tag; \
         mv $work/status.tmp $work/status.$tag"
    wait_screen "login:" || fail "no login prompt: $(tmux -L "$server" capture-pane -p -t kt)"
    tmux -L "$server" send-keys -t kt -l "$name"
    tmux -L "$server" send-keys -t kt Enter
    wait_screen "password:" || fail "no password prompt: $(tmux -L "$server" capture-pane -p -t kt)"
}
finished() {
    tree_wait_for_ "$work/status.$1" -s || fail "sawatch did not end: $(tmux -L "$server" capture-pane -p -t kt)"
    status=$(cat "$work/status.$1")
    screen=$(tmux -L "$server" capture-pane -p -S - -t kt)
}

step "a wrong password: \"Admin login failed\", charon keeps the child"
delete_as_carol alice wrong
tmux -L "$server" send-keys -t kt -l "not-her-password"
tmux -L "$server" send-keys -t kt Enter
finished wrong
echo "$screen" | grep -v '^$' || true
[ "$status" = 0 ] || fail "status $status after the failed login"
grep -qF "Admin login failed" <<<"$screen" || fail "no \"Admin login failed\""
! grep -qF "not-her-password" <<<"$screen" || fail "the password shows on the screen"
child_up || fail "the child went without a login: $(charon sas)"

step "C-c at \"password: \": status 130, the terminal restored"
delete_as_carol alice interrupt
tmux -L "$server" send-keys -t kt C-c
finished interrupt
[ "$status" = 130 ] || fail "status $status after C-c"
grep -qE "(^| )echo( |$)" "$work/stty.interrupt" || fail "the terminal's echo is off after C-c: $(cat "$work/stty.interrupt")"
child_up || fail "the child went after C-c: $(charon sas)"

step "alice's password: the child goes on both sides"
delete_as_carol alice ok
tmux -L "$server" send-keys -t kt -l "pw-alice"
tmux -L "$server" send-keys -t kt Enter
finished ok
echo "$screen" | grep -v '^$' || true
[ "$status" = 0 ] || fail "status $status after the login"
! grep -qF "pw-alice" <<<"$screen" || fail "the password shows on the screen"
grep -qF "Deleting IPsec states..." <<<"$screen" || fail "no delete line"
eventually no_child || fail "the child is still there: $(charon sas)"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
