#!/usr/bin/env bash
# policyctl's interface, event-log and update commands against a running
# tunneld: gwA of the gateway topology (tools_gateway.sh).
#   - "-list interface" lists gwA's interfaces with the addresses that
#     "ip -4 -o addr show" gives; an alias set with "-set interface" is still
#     listed after tunneld restarts;
#   - "-clear log" backs the event log file up and starts a new one;
#   - "-update status" and "-update check" answer from the update stand-in,
#     which never updates.
#   policyctl_interfaces_tunneld_test.sh BIN POLICYCTL
# Exits 77 with the reason when root or a program is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$1" && pwd)
policyctl=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
topo_id=pci$$
[ -x "$policyctl" ] || { echo "skipped: needs $policyctl (build it)"; exit 77; }
# shellcheck source=tools_gateway.sh
. "$top/tests/integration/policyctl/tools_gateway.sh"
tools_enter_sandbox "$@"

tools_step "test users, gwA"
tools_test_users
tools_gateway_up

tools_step "-list interface: every interface but the loopback, with the addresses ip gives"
list=$(in_gw "$policyctl" -list interface) || tools_fail "-list interface: $list"
echo "$list"
# "name: a.b.c.d, ..." per interface, from the tool and from ip.
listed=$(awk '/^  Name: /{name=$2} /^  IP: /{sub(/^  IP: /, ""); print name ": " $0}' <<<"$list" | sort)
wanted=$(ip netns exec "$ns_gwA" ip -4 -o addr show |
    awk '$2 != "lo" {split($4, a, "/"); ips[$2] = ips[$2] (ips[$2] == "" ? "" : ", ") a[1]} END {for (n in ips) print n ": " ips[n]}' |
    sort)
while IFS= read -r line; do
    grep -qxF "$line" <<<"$listed" || tools_fail "not listed as ip shows it: $line"
done <<<"$wanted"

tools_step "-set interface: the alias outlives a restart"
id=$(awk '/^  Id: /{id=$2} /^  IP: [0-9]/{print id; exit}' <<<"$list")
[ -n "$id" ] || tools_fail "no interface with an address"
name=$(awk -v id="$id" '$0 == "  Id: " id {getline; print $2; exit}' <<<"$list")
out=$(in_gw "$policyctl" -set interface "$id" alias polctl3-outside) || tools_fail "-set interface: $out"
[ "$out" = "Interface was set: $name, alias: polctl3-outside." ] || tools_fail "confirmation: $out"
tools_restart_tunneld
list=$(in_gw "$policyctl" -list interface) || tools_fail "-list interface after the restart: $list"
grep -qxF "  Alias: polctl3-outside" <<<"$list" || tools_fail "the alias is gone after the restart: $list"

tools_step "-clear log: the file is backed up and begun again"
before=$(find "$(dirname "$tools_log")" -maxdepth 1 -name 'bin_log*' | wc -l)
out=$(in_gw "$policyctl" -clear log) || tools_fail "-clear log: $out"
[ -z "$out" ] || tools_fail "-clear log printed: $out"
# The rotation runs on the daemon's timer thread.
backup_appeared() { [ "$(find "$(dirname "$tools_log")" -maxdepth 1 -name 'bin_log*' | wc -l)" -gt "$before" ]; }
for _ in $(seq 300); do backup_appeared && break; sleep 0.1; done
backup_appeared || tools_fail "no backup of the event log appeared: $(ls "$(dirname "$tools_log")")"

tools_step "-update status and -update check"
out=$(in_gw "$policyctl" -update status) || tools_fail "-update status: $out"
[ "$out" = "Update status: You already use newest version." ] || tools_fail "-update status: $out"
out=$(in_gw "$policyctl" -update check) || tools_fail "-update check: $out"
[ "$out" = $'Operation is complete.\nUpdate status: You already use newest version.' ] ||
    tools_fail "-update check: $out"
out=$(in_gw "$policyctl" -update status info) || tools_fail "-update status info: $out"
[ -z "$out" ] || tools_fail "-update status info printed: $out"

! grep -E "Sanitizer|Segmentation|terminate called|Aborted" "$work/gwA/var/tolvane/log/tunneld.out" ||
    tools_fail "tunneld reported a fault"
echo "PASSED"
