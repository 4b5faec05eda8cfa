#!/usr/bin/env bash
# policyctl against a running tunneld: gwA of the gateway topology, the tool
# under gwA's namespace and product root (tools_gateway.sh).
#   - "-view cert 0/0" shows gwA's certificate with the fingerprints openssl
#     gives and its chain up to the CA;
#   - "-activate lsp system file policy.txt" (relative) activates the file;
#     "-list lsp" shows it with its absolute path and an activation time,
#     "-view lsp current" prints it byte for byte, also after tunneld
#     restarts;
#   - "-activate lsp ddp drop": the default driver policy, drop all except DHCP;
#   - carol (outside ADMIN_GROUP): "-activate lsp ddp pass" alone prints the
#     admin-password text and 254 and changes nothing; with "-login admin" of
#     alice it succeeds, also with the password typed at the prompt in tmux;
#     a wrong password gives "Wrong admin password." and 254; "-activate lsp
#     current" needs the login as well.
#   policyctl_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=pcl$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

tools_step "test users, gwA"
tools_test_users
tools_gateway_up

tools_step "gwA's certificate: its fingerprints as openssl gives them"
list=$(in_gw "$policyctl" -list cert personal) || tools_fail "-list cert: $list"
echo "$list"
grep -qxF "  Subject: O=Kormine test,CN=gwA" <<<"$list" || tools_fail "gwA's certificate is not listed"
grep -qF "  Possible Id Types: DN IP" <<<"$list" || tools_fail "no DN and IP identity for gwA's certificate"
view=$(in_gw "$policyctl" -view cert 0/0) || tools_fail "-view cert: $view"
echo "$view"
# The digits of each fingerprint, upper case, without separators.
digits() { tr -d ':' <<<"${1#*=}" | tr 'a-f' 'A-F'; }
value_after() { awk -v label="Option: $1" '$0 == label {getline; sub(/^Value: /, ""); print; exit}' <<<"$view"; }
for digest in sha1 md5; do
    want=$(digits "$(openssl x509 -noout -fingerprint -$digest -in "$work/pki/gwA.pem")")
    label="Fingerprint $(tr 'a-z' 'A-Z' <<<"$digest")"
    got=$(value_after "$label" | tr -d ': ' | tr 'a-f' 'A-F')
    [ -n "$want" ] && [ "$got" = "$want" ] || tools_fail "$label: '$got', openssl: '$want'"
done
grep -qxF ".-+- O=Kormine test,CN=Gateway test CA" <<<"$view" || tools_fail "the chain does not end at the CA"
grep -qxF "  .--- O=Kormine test,CN=gwA" <<<"$view" || tools_fail "the chain does not begin at gwA"

tools_step "the system policy from a file named relative to the tool's directory"
mkdir -p "$work/console"
cp "$work/gwA.lsp" "$work/console/policy.txt"
printf '# activated by policyctl\n' >>"$work/console/policy.txt"
out=$(cd "$work/console" && in_gw "$policyctl" -activate lsp system file policy.txt) ||
    tools_fail "activation: $out"
echo "$out"
[ "$out" = $'System policy parameters were set\nSystem policy was activated' ] || tools_fail "activation: $out"

check_file_policy() {
    local list text
    list=$(in_gw "$policyctl" -list lsp) || tools_fail "-list lsp: $list"
    echo "$list"
    grep -qxF "  Active policy: System Policy" <<<"$list" || tools_fail "not the system policy"
    grep -qxF "  Source: File" <<<"$list" || tools_fail "not from a file"
    grep -qxF "  Path: '$work/console/policy.txt'" <<<"$list" || tools_fail "not the absolute path"
    grep -qE '^  Activation Time: [0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' <<<"$list" ||
        tools_fail "no activation time"
    in_gw "$policyctl" -view lsp current >"$work/viewed.txt" || tools_fail "-view lsp current"
    cmp "$work/viewed.txt" "$work/console/policy.txt" || tools_fail "the policy text differs from the file"
}
check_file_policy

tools_step "tunneld restarted"
tools_restart_tunneld
topo_wait_log gwA "Security policy activated from config DB" 60 || tools_fail "no activation after the restart"
check_file_policy

tools_step "the default driver policy: drop all except DHCP"
out=$(in_gw "$policyctl" -activate lsp ddp drop) || tools_fail "ddp drop: $out"
echo "$out"
list=$(in_gw "$policyctl" -list lsp)
echo "$list"
grep -qxF "  Active policy: Default Driver Policy" <<<"$list" || tools_fail "not the default driver policy"
[ "$(grep -cxF "  Policy Type: Drop All except DHCP" <<<"$list")" = 2 ] || tools_fail "not drop all except DHCP"

tools_step "carol without a login: refused, nothing changes"
set +e
out=$(as_carol "$policyctl" -activate lsp ddp pass)
status=$?
set -e
echo "$out"
[ $status = 254 ] || tools_fail "status $status without a login"
grep -qF "This command requires admin password." <<<"$out" || tools_fail "no admin-password text"
list=$(in_gw "$policyctl" -list lsp)
[ "$(grep -cxF "  Policy Type: Drop All except DHCP" <<<"$list")" = 2 ] || tools_fail "carol changed the policy"

tools_step "carol with alice's login"
out=$(as_carol "$policyctl" -login admin alice pw-alice -activate lsp ddp pass) || tools_fail "login: $out"
echo "$out"
grep -qxF "Administrator password OK." <<<"$out" || tools_fail "no login verdict"
grep -qxF "Default driver policy was activated" <<<"$out" || tools_fail "not activated"
list=$(in_gw "$policyctl" -list lsp)
grep -qxF "  Policy Type: Pass All" <<<"$list" || tools_fail "the policy did not change"

tools_step "carol with a wrong password"
set +e
out=$(as_carol "$policyctl" -login admin alice not-her-password -activate lsp ddp drop)
status=$?
set -e
echo "$out"
[ $status = 254 ] || tools_fail "status $status after a wrong password"
grep -qxF "Wrong admin password." <<<"$out" || tools_fail "no wrong-password verdict"

tools_step "carol activates the current policy: the login is needed there too"
set +e
out=$(as_carol "$policyctl" -activate lsp current)
status=$?
set -e
echo "$out"
[ $status = 254 ] || tools_fail "status $status for the current policy without a login"
grep -qF "This command requires admin password." <<<"$out" || tools_fail "no admin-password text"
out=$(as_carol "$policyctl" -i a alice pw-alice -activate lsp current) || tools_fail "current: $out"
grep -qxF "Current policy was activated" <<<"$out" || tools_fail "current policy not activated"

tools_step "carol types alice's password at the prompt"
tools_stage "$policyctl"
tools_tmux "TOLVANE_ROOT=$work/gwA ip netns exec $ns_gwA $(as_carol_words) \
    $staged -login admin alice -activate lsp ddp dropall"
tools_tmux_wait "Password:" || tools_fail "no password prompt"
tools_tmux_type pw-alice
tools_tmux_end
echo "$tmux_screen" | grep -v '^$' || true
[ "$tmux_status" = 0 ] || tools_fail "status $tmux_status after the typed login"
! grep -qF "pw-alice" <<<"$tmux_screen" || tools_fail "the password shows on the screen"
grep -qF "Default driver policy was activated" <<<"$tmux_screen" || tools_fail "not activated after the typed login"
list=$(in_gw "$policyctl" -list lsp)
grep -qxF "  Policy Type: Drop All" <<<"$list" || tools_fail "the policy did not change"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
echo "PASSED"
