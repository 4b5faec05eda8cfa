#!/usr/bin/env bash
# policyctl's local-parameter editors and the event-log clean-up against a
# running tunneld: gwA of the gateway topology (tools_gateway.sh).
#   - "-set ike RRI on" reaches localsettings.ini and "-list ike RRI" shows
#     true; "-reset ike all" gives every IKE parameter its default back;
#   - a refused HA change (multicast mode without an address) leaves
#     localsettings.ini byte for byte as it was;
#   - a user outside the administrators' group reads a group only after
#     "-login admin";
#   - "-clear log" starts bin_log.txt again, and the new file holds the
#     log levels' message.
#   policyctl_lparams_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=polctl6l$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

settings=$work/gwA/var/tolvane/localsettings.ini
# KEY=value lines of one group of localsettings.ini ("/IKE=" up to its "end=").
group_lines() { awk -v g="/$1=" '$1 == g {on = 1; next} on && $1 == "end=" {exit} on {gsub(/^[ \t]+/, ""); print}' "$settings"; }
setting() { group_lines "$1" | awk -F= -v k="$2" '$1 == k {sub(/^[^=]*=/, ""); print; exit}'; }
# The value column of one row of "-list <group>".
listed() { awk -F'|' -v t="$2" '{title = $2; sub(/ +$/, "", title)} title == t {print $3; exit}' <<<"$1"; }

tools_step "test users, gwA"
tools_test_users
tools_gateway_up

tools_step "-set ike RRI on: into localsettings.ini, and -list ike RRI shows true"
out=$(in_gw "$policyctl" -set ike RRI on) || tools_fail "-set ike RRI on: $out"
[ "$out" = "Parameter 'Reverse Route Injection' was set to 'true'." ] || tools_fail "confirmation: $out"
[ "$(setting IKE RRI)" = 1 ] || tools_fail "RRI is not 1 in localsettings.ini: $(group_lines IKE)"
out=$(in_gw "$policyctl" -list ike RRI) || tools_fail "-list ike RRI: $out"
grep -qxF "Current value: true" <<<"$out" || tools_fail "-list ike RRI: $out"

tools_step "-reset ike all: the defaults come back"
defaults=$(in_gw "$policyctl" -reset ike all -list ike) || tools_fail "-reset ike all: $defaults"
for change in "NATKA_INTERVAL 33" "RRI_TABLE_ID 200" "IKE2_STATUS 1"; do
    # shellcheck disable=SC2086
    out=$(in_gw "$policyctl" -set ike $change) || tools_fail "-set ike $change: $out"
done
[ "$(setting IKE NATKA_INTERVAL)" = 33 ] || tools_fail "NATKA_INTERVAL=33 not stored: $(group_lines IKE)"
out=$(in_gw "$policyctl" -reset ike all) || tools_fail "-reset ike all: $out"
[ "$out" = "All parameters was reset to default values." ] || tools_fail "-reset ike all: $out"
table=$(in_gw "$policyctl" -list ike) || tools_fail "-list ike: $table"
[ "$table" = "$(sed -n '/^# |/,$p' <<<"$defaults")" ] || tools_fail "-list ike after the reset: $table"
# (The QCD secret is left out: its default, empty, is saved in front of the
# earlier secrets, and a list that begins with a colon reads back whole.)
for row in "Reverse Route Injection:false" "Route Injection Table Id:111" "NAT Keep-alive interval (sec):20" \
    "IKEv2:Enabled"; do
    title=${row%%:*}
    [ "$(listed "$table" "$title")" = "${row#*:}" ] || tools_fail "'$title' after the reset: $table"
done
[ "$(setting IKE RRI)" = 0 ] && [ "$(setting IKE RRI_TABLE_ID)" = 111 ] && [ "$(setting IKE NATKA_INTERVAL)" = 20 ] ||
    tools_fail "the defaults are not in localsettings.ini: $(group_lines IKE)"

tools_step "a refused HA change leaves localsettings.ini as it was"
cp "$settings" "$work/settings.before"
status=0
out=$(in_gw "$policyctl" -set ha HA_MODE 1) || status=$?
[ $status = 254 ] || tools_fail "-set ha HA_MODE 1 ended with $status: $out"
grep -qF "Can't save Local Parameters for HA, errors:" <<<"$out" || tools_fail "no rule report: $out"
cmp "$settings" "$work/settings.before" || tools_fail "localsettings.ini changed: $(diff "$work/settings.before" "$settings")"
[ "$(listed "$(in_gw "$policyctl" -list ha)" Mode)" = Disabled ] || tools_fail "the daemon's HA mode changed"

tools_step "outside the administrators' group a read needs -login admin"
status=0
out=$(as_carol "$policyctl" -list log) || status=$?
[ $status = 254 ] || tools_fail "carol's -list log ended with $status: $out"
grep -qF "This command requires admin password." <<<"$out" || tools_fail "carol's -list log: $out"
out=$(as_carol "$policyctl" -login admin alice pw-alice -list log MAX_LOG_SIZE) || tools_fail "with the login: $out"
grep -qxF "Config name: MAX_LOG_SIZE" <<<"$out" || tools_fail "with the login: $out"

tools_step "-clear log: bin_log.txt begins again with the log levels' message"
logdir=$(dirname "$tools_log")
before=$(find "$logdir" -maxdepth 1 -name 'bin_log*' | wc -l)
out=$(in_gw "$policyctl" -clear log) || tools_fail "-clear log: $out"
[ -z "$out" ] || tools_fail "-clear log printed: $out"
# The rotation runs on the daemon's timer thread: first the backup, then the
# new file's first messages.
backup_appeared() { [ "$(find "$logdir" -maxdepth 1 -name 'bin_log*' | wc -l)" -gt "$before" ]; }
for _ in $(seq 300); do backup_appeared && break; sleep 0.1; done
backup_appeared || tools_fail "no backup of the event log appeared: $(ls "$logdir")"
topo_wait_log gwA "Application log level:" 30 || tools_fail "no log levels' message in the new file: $(cat "$tools_log")"
! grep -qF "Security policy activated successfully" "$tools_log" || tools_fail "bin_log.txt was not begun again"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
echo "PASSED"
