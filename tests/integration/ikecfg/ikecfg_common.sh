# Sourced by the address server's tests with charon: gwA of the gateway
# topology serving charon's remote-access clients in gwB's namespace, the
# test's end, and the reading of charon's SAs and of gwA's leases.
# Needs: $top, $bin, and topo_id set by the caller (a name of its own).
#   ikecfg_policy FIRST LAST      gwA's policy with the pool FIRST..LAST for
#                                 the clients of 10.81.4.0/22
#   ikecfg_activate GW FIRST LAST the same policy handed to the running GW
#   ikecfg_start_charon VERSION [children]
#                                 charon with the connections c1..c3 (children:
#                                 their child SAs installed with the address)
#   swanctl ARG..., vip NAME, wait_vip NAME ADDRESS, wait_gone NAME, spis NAME
#   leases, lease_of N, wait_lease N "IP FETCHED STATUS" (gwA's), and
#   wait_lease_on GW N "IP FETCHED STATUS" ("-": none)
#   fail TEXT, step TEXT
ikecfg_here=$top/tests/integration/ikecfg
# shellcheck source=../gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
topo_require swanctl
work=$(mktemp -d /tmp/ikecfg-charon-XXXXXX)
charon=$work/charon
ikecfg_finish_() {
    local status=$?
    [ -z "${charon_up:-}" ] || /usr/bin/python3 "$ikecfg_here/ikecfg_charon.py" stop "$charon" || true
    topo_down
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        topo_dump_logs 60
        [ -z "${charon_up:-}" ] || grep -E "\[(IKE|CFG)\]" "$charon/charon.log" | grep -v "=>" | tail -n 40 || true
    fi
    if [ -n "${KORMINE_KEEP_TEST_ROOT:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap ikecfg_finish_ EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }
log=$work/gwA/var/tolvane/log/bin_log.txt
charon_cmd_() { /usr/bin/python3 "$ikecfg_here/ikecfg_charon.py" "$1" "$charon" "${@:2}"; }
swanctl() { charon_cmd_ swanctl "$@"; }
vip() { charon_cmd_ vip "$1"; }
spis() { charon_cmd_ spis "$1"; }
# Waits for charon's IKE SA NAME to be established with the address ("-": none).
wait_vip() { charon_cmd_ wait-vip "$1" "$2" || fail "charon's $1"; }
wait_gone() { charon_cmd_ wait-gone "$1" || fail "charon's $1 stays"; }
# gwA's leases, one a line ("IDREF IP FETCHED STATUS PEER ID|RULE"); the
# test fails when module 22 does not answer.
leases() {
    local listed
    listed=$(/usr/bin/python3 "$ikecfg_here/leases.py" "$bin/tunnelq" "$ns_gwA" "$work/gwA" 2>&1) ||
        fail "gwA's module 22 did not answer: $listed"
    echo "$listed"
}
lease_of() {
    local listed
    listed=$(leases) || exit 1
    echo "$listed" | grep -F "\"client$1@kormine.test\"|" || true
}
# Waits for the lease of identity N on GW to read "IP FETCHED STATUS".
wait_lease_on() {
    /usr/bin/python3 "$ikecfg_here/leases.py" "$bin/tunnelq" "$(topo_ns_ "$1")" "$work/$1" --wait \
        "client$2@kormine.test" "$3" || fail "client$2's lease on $1"
}
wait_lease() { wait_lease_on gwA "$@"; }

# Hands GW the policy with the pool FIRST..LAST and waits until it is active.
ikecfg_activate() {
    local gw=$1 reason="pool $2..$3"
    ikecfg_policy "$2" "$3" >"$work/$gw/etc/tolvane/policy.lsp"
    (
        export TREE_NETNS
        TREE_NETNS=$(topo_ns_ "$gw")
        tree_activate_policy "$work/$gw" "$bin" "$reason" && tree_await_policy "$work/$gw" "$bin" "$reason" >/dev/null
    ) || fail "$gw did not activate the policy with the $reason"
}

# The peer is gwB's wan address unless $ikecfg_peer names another.
ikecfg_policy() {
    local peer=${ikecfg_peer:-$addr_gwB_wan}
    cat <<POLICY
header h ( title = "gwA remote access" )
filter f_lan ( peer = netobj ( ip = 10.81.1.0/24 ) interfaces = lan rules = (PASS) )
filter f_clients ( local = netobj ( ip = 10.81.1.0/24 ) peer = netobj ( ip = 10.81.4.0/22 ) interfaces = wan rules = (r_clients) )
rule_ipsec r_clients (
    keyman = k_clients
    tunnel = tunnel ( local = netip ( ip = $addr_gwA_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128-H128 integrity = NONE ) ))
    cfg_pool = ip_pool ( ip = $1 .. $2 mask = 255.255.255.0 dns = 10.81.1.53 )
)
rule_isakmp k_clients (
    remote = netpeer ( ip = $peer )
    local = netpeer ( ip = $addr_gwA_wan )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = gw-psk id_local = ipsecid ( name_ip = $addr_gwA_wan ) )
POLICY
}

# charon in $ikecfg_charon_ns at ${ikecfg_peer} (gwB's namespace and wan
# address unless set), speaking to gwA's wan address.
ikecfg_start_charon() {
    /usr/bin/python3 "$ikecfg_here/ikecfg_charon.py" start "$charon" "${ikecfg_charon_ns:-$ns_gwB}" \
        "${ikecfg_peer:-$addr_gwB_wan}" $addr_gwA_wan "$topo_psk" "$@" || fail "charon did not start"
    charon_up=1
}
