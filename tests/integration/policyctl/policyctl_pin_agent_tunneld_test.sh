#!/usr/bin/env bash
# policyctl -wait as the PIN agent of a running tunneld: gwA of the gateway
# topology (tools_gateway.sh), its SoftHSM2 token logged out and its PIN no
# longer saved, so the daemon has to ask a client for it.
#   - "-add key" run off a terminal holds no prompt of its own: the daemon's
#     PIN request goes to "-wait" in tmux, where the PIN is typed (stars
#     only) and not saved; the key is stored and "Password OK." is shown;
#     after tunneld restarts the agent answers the next request too, and
#     SIGINT ends it with "Normal termination." and 0;
#   - "-add key" on a terminal answers the request with its own prompt (its
#     receive session is there before the key goes to the daemon);
#   - with "-wait noinput" nobody answers: the agent prints the warning for
#     the token and the import fails;
#   - a key imported from a file is listed, and "-remove cert" of it asks
#     for the PIN on its terminal and deletes it.
#   policyctl_pin_agent_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=pcw$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

tools_step "test users, gwA"
tools_test_users
tools_gateway_up

tools_step "gwA's token logged out, its PIN no longer saved"
serial=$(in_gw "$policyctl" -list token | awk '/^  Label: gwA/ {found=1} found && /^  Serial Number: / {print $3; exit}')
[ -n "$serial" ] || tools_fail "gwA's token is not listed"
out=$(in_gw "$policyctl" -logout token gwA) || tools_fail "-logout: $out"
# A login without "save" forgets the saved PIN.
out=$(in_gw "$policyctl" -login token gwA "$topo_pin") || tools_fail "-login: $out"
out=$(in_gw "$policyctl" -logout token gwA) || tools_fail "-logout: $out"
in_gw "$policyctl" -list token | grep -qxF "  Logged In: No" || tools_fail "the token is still logged in"

# Starts policyctl WORDS in tmux, its pid in $agent.
start_pane() {
    rm -f "$work/agent.pid"
    tools_tmux "sh -c 'echo \$\$ >$work/agent.pid; exec env TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA $policyctl $*'"
    tree_wait_for_ "$work/agent.pid" -s || tools_fail "policyctl $* did not start"
    agent=$(cat "$work/agent.pid")
}

# The same for an agent, until it keeps a connection to the daemon.
start_agent() {
    start_pane "$@"
    for _ in $(seq 300); do
        find "/proc/$agent/fd" -lname 'socket:*' 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    tools_fail "policyctl $* opened no connection: $(tools_tmux_screen_)"
}

# Waits until the pane's policyctl reads its standard input.
agent_reading() { tools_reads_stdin "$agent" || tools_fail "policyctl does not read its input: $(tools_tmux_screen_)"; }

# The pane's own PIN prompt: the PIN typed, N to saving it, until the command ends.
type_pin_not_saved() {
    tools_tmux_wait "Enter user password:" || tools_fail "no PIN prompt: $(tools_tmux_screen_)"
    agent_reading
    tools_tmux_type "$topo_pin"
    tools_tmux_wait "Save password for future requests? (Y/N) [Y]:" || tools_fail "no save question"
    agent_reading
    tmux -L "$tools_server" send-keys -t kt n
    tools_tmux_end
}

stop_agent() {
    kill -INT "$agent"
    tools_tmux_end
    echo "$tmux_screen" | grep -v '^$' || true
    [ "$tmux_status" = 0 ] || tools_fail "status $tmux_status after SIGINT"
    grep -qxF "Normal termination." <<<"$tmux_screen" || tools_fail "no normal termination"
}

# Waits until TEXT shows N times on the pane.
tmux_wait_count() {
    for _ in $(seq 300); do
        [ "$(tools_tmux_screen_ | grep -cF -- "$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    tools_fail "\"$1\" not shown $2 times: $(tools_tmux_screen_)"
}

# "-add key NAME" off a terminal while the agent answers its PIN request,
# the N-th the agent sees; the PIN is not saved.
add_key_through_agent() {
    local name=$1 n=$2 status=0 adding
    in_gw "$policyctl" -add key "$name" inline "$name-secret" </dev/null >"$work/add.out" 2>&1 &
    adding=$!
    tmux_wait_count "Token login: [gwA $serial]:" "$n"
    tmux_wait_count "Enter user password:" "$n"
    agent_reading
    tools_tmux_type "$topo_pin"
    tmux_wait_count "Save password for future requests? (Y/N) [Y]:" "$n"
    agent_reading
    tmux -L "$tools_server" send-keys -t kt n
    wait $adding || status=$?
    cat "$work/add.out"
    [ $status = 0 ] || tools_fail "-add key $name: status $status"
    grep -qxF "Pre-shared key imported to token 'gwA'." "$work/add.out" || tools_fail "$name was not imported"
    ! grep -qF "Token login" "$work/add.out" || tools_fail "-add key prompted off a terminal"
    tmux_wait_count "Password OK." "$n"
}

agent_sockets() { find "/proc/$agent/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | sort; }

tools_step "-wait answers the PIN request of -add key run off a terminal"
start_agent -wait
add_key_through_agent psk-agent 1

tools_step "-wait answers again once tunneld restarted (the PIN was not saved)"
before=$(agent_sockets)
tools_restart_tunneld
# The agent's connections to the new daemon: none of the old ones left.
reconnected() {
    local now
    now=$(agent_sockets)
    [ -n "$now" ] && [ -z "$(comm -12 <(echo "$before") <(echo "$now"))" ]
}
for _ in $(seq 300); do reconnected && break; sleep 0.1; done
reconnected || tools_fail "the agent did not connect to the restarted tunneld"
in_gw "$policyctl" -list token | grep -qxF "  Logged In: No" || tools_fail "the token logged in without a PIN"
add_key_through_agent psk-again 2
stop_agent
! grep -qF "$topo_pin" <<<"$tmux_screen" || tools_fail "the PIN shows on the screen"
grep -qF "Enter user password: ${topo_pin//?/*}" <<<"$tmux_screen" || tools_fail "no stars for the PIN"
list=$(in_gw "$policyctl" -list cert preshared) || tools_fail "-list cert preshared: $list"
grep -qF "Name: psk-agent" <<<"$list" || tools_fail "psk-agent is not listed: $list"
grep -qF "Name: psk-again" <<<"$list" || tools_fail "psk-again is not listed: $list"

tools_step "-add key on a terminal answers the request itself"
out=$(in_gw "$policyctl" -logout token gwA) || tools_fail "-logout: $out"
start_pane -add key psk-own inline own-secret
type_pin_not_saved
echo "$tmux_screen" | grep -v '^$' || true
[ "$tmux_status" = 0 ] || tools_fail "-add key on a terminal: status $tmux_status"
grep -qxF "Pre-shared key imported to token 'gwA'." <<<"$tmux_screen" || tools_fail "psk-own was not imported"
! grep -qF "$topo_pin" <<<"$tmux_screen" || tools_fail "the PIN shows on the screen"

tools_step "-wait noinput reports the request nobody answered"
out=$(in_gw "$policyctl" -logout token gwA) || tools_fail "-logout: $out"
start_agent -wait noinput
status=0
out=$(in_gw "$policyctl" -add key psk-none inline none-secret </dev/null 2>&1) || status=$?
echo "$out"
[ $status = 254 ] || tools_fail "-add key without a PIN: status $status"
grep -qxF "Pre-shared key import error." <<<"$out" || tools_fail "no import error"
tools_tmux_wait "PolicyCtl. Warning: user password required: gwA ($serial)" ||
    tools_fail "no warning: $(tools_tmux_screen_)"
stop_agent
! grep -qF "Token login" <<<"$tmux_screen" || tools_fail "the reporting agent prompted"

tools_step "-add key from a file; -remove cert of it asks for the PIN on its terminal"
out=$(in_gw "$policyctl" -login token gwA "$topo_pin") || tools_fail "-login: $out"
printf 'file-secret\n' >"$work/k.bin"
out=$(in_gw "$policyctl" -add key psk-file file "$work/k.bin" </dev/null) || tools_fail "-add key file: $out"
[ "$out" = "Pre-shared key imported to token 'gwA'." ] || tools_fail "-add key file: $out"
list=$(in_gw "$policyctl" -list cert preshared) || tools_fail "-list cert preshared: $list"
id=$(awk '/^  Id: /{id=$2} $0 == "  Name: psk-file" {print id; exit}' <<<"$list")
[ -n "$id" ] || tools_fail "psk-file is not listed: $list"
out=$(in_gw "$policyctl" -logout token gwA) || tools_fail "-logout: $out"
start_pane -remove cert "$id"
type_pin_not_saved
echo "$tmux_screen" | grep -v '^$' || true
[ "$tmux_status" = 0 ] || tools_fail "-remove cert $id: status $tmux_status"
grep -qxF "Pre-shared key was deleted." <<<"$tmux_screen" || tools_fail "psk-file was not deleted"
list=$(in_gw "$policyctl" -list cert preshared) || tools_fail "-list cert preshared: $list"
! grep -qxF "  Name: psk-file" <<<"$list" || tools_fail "psk-file is still listed: $list"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
echo "PASSED"
