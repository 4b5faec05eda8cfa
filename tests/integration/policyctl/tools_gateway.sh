# Sourced by the console tools' tests against a running gateway: gwA of the
# gateway topology (tests/integration/gateway/topology.sh), test users in a
# private mount namespace, the tools under gwA's namespace and product root,
# as root or as a test user, directly or typed through tmux.
# Needs: $top (the source tree), $bin (the build's bin/), $topo_id (a unique
# prefix of the caller's namespaces); sets $work (removed at exit).
#   tools_enter_sandbox "$@"      once, first: runs the calling script again
#                                 in a mount namespace of its own (the test
#                                 users' databases are bind-mounted there)
#   tools_test_users              alice (uid 4201, group "admin", password
#                                 pw-alice) and carol (4203, outside it,
#                                 pw-carol) in the system's user databases
#   tools_gateway_up [SETTINGS]   gwA with a preshared-key policy, ADMIN_GROUP
#                                 "admin" and SETTINGS, until it activated
#   tools_restart_tunneld         gwA's tunneld ended (SIGINT) and started again
#   in_gw CMD...                  CMD in gwA's namespace with its product root
#   as_carol PROGRAM ARG...       in_gw as carol, PROGRAM staged for her first
#   tools_stage PROGRAM           PROGRAM copied where carol can run it,
#                                 wherever the tree is: the copy in $staged,
#                                 to run with the words of as_carol_words
#   tools_tmux CMD                CMD (a shell line) in a detached tmux pane
#   tools_tmux_wait TEXT          waits up to 30 s for TEXT on the pane
#   tools_tmux_type TEXT          types TEXT and Enter
#   tools_tmux_end                waits for CMD's end: $tmux_status, $tmux_screen
#   tools_run ARG...              $policyctl ARG... in gwA as root: its output
#                                 in $out (also printed), its status in $status
#   tools_hsm CMD...              CMD with gwA's SoftHSM2 token store
#   tools_objects                 pkcs11-tool -O of gwA's token, logged in
#   tools_fail TEXT, tools_step TEXT
# tunneld's event log: $work/gwA/var/tolvane/log/bin_log.txt ($tools_log).

# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"

tools_server=tools-$topo_id

tools_enter_sandbox() {
    [ -z "${TOOLS_GATEWAY_SANDBOX:-}" ] || return 0
    topo_require tmux unshare setpriv
    local program
    for program in "$bin/gateway_token_trust" "$bin/gateway_install_plugins" "$bin/tunnelq" "$bin/sumlist"; do
        [ -x "$program" ] || { echo "skipped: needs $program (build it)"; exit 77; }
    done
    exec unshare --mount --propagation private env TOOLS_GATEWAY_SANDBOX=1 bash "$0" "$@"
}

work=$(mktemp -d /tmp/tools-gateway-XXXXXX)
chmod 755 "$work"  # the test users' tools read the product root
tools_log=$work/gwA/var/tolvane/log/bin_log.txt

tools_finish_() {
    local status=$?
    tmux -L "$tools_server" kill-server 2>/dev/null || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- gwA: start log, event log (tail), tunneld's output"
        cat "$work/gwA/var/tolvane/log/tunneld_init.log" 2>/dev/null || true
        tail -n 40 "$tools_log" 2>/dev/null || true
        head -n 60 "$work/gwA/var/tolvane/log/tunneld.out" 2>/dev/null || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap tools_finish_ EXIT

tools_fail() { echo "FAILED: $*"; exit 1; }
tools_step() { echo "== [${SECONDS}s] $*"; }

tools_test_users() {
    local users=$work/users db
    mkdir -p "$users"
    hash_() { openssl passwd -6 -salt "$1salt" "$2"; }
    printf 'root:x:0:0::/root:/bin/sh\nalice:x:4201:4201::/nonexistent:/bin/sh\ncarol:x:4203:4203::/nonexistent:/bin/sh\n' \
        >"$users/passwd"
    {
        echo "root:$(hash_ root pw-root):19000:0:99999:7:::"
        echo "alice:$(hash_ alice pw-alice):19000:0:99999:7:::"
        echo "carol:$(hash_ carol pw-carol):19000:0:99999:7:::"
    } >"$users/shadow"
    printf 'root:x:0:\nadmin:x:4300:alice\nalice:x:4201:\ncarol:x:4203:\n' >"$users/group"
    for db in passwd shadow group; do mount --bind "$users/$db" "/etc/$db"; done
    [ "$(id -u carol)" = 4203 ] || tools_fail "the test's user databases are not in place"
}

tools_gateway_up() {
    {
        printf '    /ADMIN=\n        ADMIN_GROUP=admin\n        SESSION_EXPTIME=600\n    end=\n'
        [ -z "${1:-}" ] || cat "$1"
    } >"$work/tools.settings"
    topo_up
    topo_pki
    topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
    topo_gateway gwA "$work/gwA.lsp" "$work/tools.settings" || tools_fail "gwA did not start"
    topo_wait_log gwA "Security policy activated successfully" 60 || tools_fail "gwA did not activate its policy"
}

tools_restart_tunneld() {
    local pids=$work/gwA/var/run/scripts-run.pids pid
    pid=$(awk '$1 == "tunneld" {print $2}' "$pids" | tail -n 1)
    [ -n "$pid" ] || tools_fail "no tunneld pid"
    kill -INT "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$pid" 2>/dev/null || tools_fail "tunneld did not end on SIGINT"
    grep -v "^tunneld " "$pids" >"$work/pids" || true
    cp "$work/pids" "$pids"
    rm -f "$work/gwA/var/run/tolvane/tunneld_is_running"
    (export SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf TREE_NETNS=$ns_gwA; tree_start_daemon "$work/gwA") ||
        tools_fail "gwA's tunneld did not start again"
}

in_gw() { TOLVANE_ROOT=$work/gwA ip netns exec "$ns_gwA" "$@"; }
tools_run() {
    set +e
    out=$(in_gw "$policyctl" "$@" 2>&1)
    status=$?
    set -e
    echo "$out"
}
tools_softhsm=/usr/lib/softhsm/libsofthsm2.so
tools_hsm() { SOFTHSM2_CONF=$work/gwA/softhsm/softhsm2.conf "$@"; }
tools_objects() { tools_hsm pkcs11-tool --module $tools_softhsm --token-label gwA --login --pin "$topo_pin" -O 2>/dev/null; }
# carol runs copies of the build's programs in $work/staged: the tree may be
# in a directory she cannot enter.
tools_stage() {
    local name
    name=$(basename "$1")
    [ -x "$work/staged/bin/$name" ] || "$top/tests/support/stage_programs.sh" "$work/staged" "$1" ||
        tools_fail "$1 could not be staged for carol"
    staged=$work/staged/bin/$name
}
as_carol_words() { echo "env LD_LIBRARY_PATH=$work/staged/lib setpriv --reuid=4203 --regid=4203 --clear-groups"; }
as_carol() {
    tools_stage "$1"
    shift
    # shellcheck disable=SC2046 # the words of the command, split on purpose
    in_gw $(as_carol_words) "$staged" "$@"
}

tools_tmux() {
    printf 'set-option -g remain-on-exit on\nset-option -g default-shell /bin/sh\nset-option -g status off\n' \
        >"$work/tmux.conf"
    tmux -L "$tools_server" kill-server 2>/dev/null || true
    # A new server for each pane: the old one may still be going away, and a
    # client that reaches it then fails with "server exited unexpectedly".
    tools_panes=$((${tools_panes:-0} + 1))
    tools_server=tools-$topo_id-$tools_panes
    rm -f "$work/tmux.status"
    tmux -L "$tools_server" -f "$work/tmux.conf" new-session -d -s kt -x 100 -y 30 \
        "$1; echo \$? >$work/tmux.status"
}

tools_tmux_screen_() { tmux -L "$tools_server" capture-pane -p -S - -t kt; }

tools_tmux_wait() {
    for _ in $(seq 300); do
        tools_tmux_screen_ | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# Whether a thread of process PID reads its standard input (read on fd 0),
# within 30 s: the tool then waits at its prompt, which flushes what was
# typed before it.
tools_reads_stdin() {
    local task nr fd rest
    for _ in $(seq 300); do
        for task in /proc/"$1"/task/*; do
            read -r nr fd rest <"$task/syscall" 2>/dev/null || continue
            [ "$nr" = 0 ] && [ "$fd" = 0x0 ] && return 0
        done
        sleep 0.1
    done
    return 1
}

tools_tmux_type() {
    tmux -L "$tools_server" send-keys -t kt -l "$1"
    tmux -L "$tools_server" send-keys -t kt Enter
}

tools_tmux_end() {
    tree_wait_for_ "$work/tmux.status" -s || tools_fail "the command did not end: $(tools_tmux_screen_)"
    tmux_status=$(cat "$work/tmux.status")
    tmux_screen=$(tools_tmux_screen_)
}
