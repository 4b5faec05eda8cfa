#!/usr/bin/env bash
# sawatch's administrator login against a running tunneld: gwA of the
# gateway topology (a product tree with its module host and daemon in its
# namespace, as scripts/run starts it), typed through tmux. The system's user
# databases are test files in a private mount namespace that the daemon and
# the monitor share: alice is in the administrators' group "admin", carol is
# not. The monitor runs as carol, so "-single" (module 19 command 0) asks for
# a login:
#   - alice with her password gets through: nothing is printed, the password
#     never shows, status 0, and the daemon logs event 598;
#   - alice with a wrong password: "Admin login failed", status 0, event 610.
#   login_tunneld_test.sh BIN SAWATCH
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
sawatch=$2
# Namespaces of our own, beside other runs of the gateway tests.
topo_id=saw$$
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"

if [ -z "${SAWATCH_LOGIN_SANDBOX:-}" ]; then
    topo_require tmux unshare setpriv
    for program in "$sawatch" "$bin/gateway_token_trust" "$bin/gateway_install_plugins" "$bin/tunnelq" "$bin/sumlist"; do
        [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
    done
    # The rest runs in a mount namespace of its own, where the user databases
    # are the test's (the gateway's namespaces are made in it as well).
    exec unshare --mount --propagation private env SAWATCH_LOGIN_SANDBOX=1 bash "$0" "$@"
fi

work=$(mktemp -d /tmp/sawatch-login-XXXXXX)
chmod 755 "$work"  # carol's monitor reads the product root
server=sawatch-login-$$
log=$work/gwA/var/tolvane/log/bin_log.txt
finish() {
    local status=$?
    tmux -L "$server" kill-server 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: start log, event log (tail), tunneld's output"
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
        tail -n 40 "$log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
# carol runs a copy of the monitor: the tree may be in a directory she cannot enter.
"$top/tests/support/stage_programs.sh" "$work/staged" "$sawatch"

step "test users: alice in \"admin\", carol outside it"
users=$work/users
mkdir -p "$users"
hash() { openssl passwd -6 -salt "$1salt" "$2"; }
cat >"$users/passwd" <<EOF
root:x:0:0::/root:/bin/sh
alice:x:4201:4201::/nonexistent:/bin/sh
carol:x:4203:4203::/nonexistent:/bin/sh
EOF
{
    echo "root:$(hash root pw-root):19000:0:99999:7:::"
    echo "alice:$(hash alice pw-alice):19000:0:99999:7:::"
    echo "carol:$(hash carol pw-carol):19000:0:99999:7:::"
} >"$users/shadow"
printf 'root:x:0:\nadmin:x:4300:alice\nalice:x:4201:\ncarol:x:4203:\n' >"$users/group"
for db in passwd shadow group; do mount --bind "$users/$db" "/etc/$db"; done
[ "$(id -u carol)" = 4203 ] || fail "the test's user databases are not in place"

step "gwA of the gateway topology, administrators are the group \"admin\""
printf '    /ADMIN=\n        ADMIN_GROUP=admin\n        SESSION_EXPTIME=600\n    end=\n' >"$work/admin.settings"
topo_up
topo_pki
topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
topo_gateway gwA "$work/gwA.lsp" "$work/admin.settings" || fail "gwA did not start"

printf 'set-option -g remain-on-exit on\nset-option -g default-shell /bin/sh\nset-option -g status off\n' \
    >"$work/tmux.conf"
# Waits up to 30 s for a text on the pane's screen.
wait_screen() {
    for _ in $(seq 300); do
        tmux -L "$server" capture-pane -p -S - -t kt | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
# "-single" as carol in gwA's namespace, login NAME and PASSWORD typed;
# the screen in $screen, the exit status in $status.
single_as_carol() {
    local name=$1 password=$2 done=$work/status.$3
    tmux -L "$server" kill-server 2>/dev/null || true
    # A new server for each pane: the old one may still be going away, and a
    # client that reaches it then fails with "server exited unexpectedly".
    panes=$((${panes:-0} + 1))
    server=sawatch-login-$$-$panes
    tmux -L "$server" -f "$work/tmux.conf" new-session -d -s kt -x 100 -y 30 \
        "TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA env LD_LIBRARY_PATH=$work/staged/lib \
         setpriv --reuid=4203 --regid=4203 --clear-groups $work/staged/bin/sawatch -single; echo \$? >$done"
    wait_screen "login:" || fail "no login prompt: $(tmux -L "$server" capture-pane -p -t kt)"
    tmux -L "$server" send-keys -t kt -l "$name"
    tmux -L "$server" send-keys -t kt Enter
    wait_screen "password:" || fail "no password prompt: $(tmux -L "$server" capture-pane -p -t kt)"
    tmux -L "$server" send-keys -t kt -l "$password"
    tmux -L "$server" send-keys -t kt Enter
    tree_wait_for_ "$done" -s || fail "sawatch did not end: $(tmux -L "$server" capture-pane -p -t kt)"
    status=$(cat "$done")
    screen=$(tmux -L "$server" capture-pane -p -S - -t kt)
    echo "$screen" | grep -v '^$' || true
}

step "carol logs in as alice: event 598"
single_as_carol alice pw-alice ok
[ "$status" = 0 ] || fail "status $status after the login"
! grep -qF "pw-alice" <<<"$screen" || fail "the password shows on the screen"
! grep -qE "Admin login|Login failed|bridge read/write" <<<"$screen" || fail "a message after the login: $screen"
topo_wait_log gwA "Administrator login: OK, name: 'alice', session: " 30 || fail "no event 598 for alice"

step "carol logs in as alice with a wrong password: \"Admin login failed\", event 610"
single_as_carol alice not-her-password wrong
[ "$status" = 0 ] || fail "status $status after the failed login"
grep -qF "Admin login failed" <<<"$screen" || fail "no \"Admin login failed\""
! grep -qF "not-her-password" <<<"$screen" || fail "the password shows on the screen"
topo_wait_log gwA "Permission denied. Login name: 'alice', command 19/0, session: " 30 ||
    fail "no event 610 for alice's wrong password"
! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    fail "tunneld reported a fault"
echo "PASSED"
