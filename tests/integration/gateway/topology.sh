# Sourced by the gateway test and benchmark: two host networks joined by two
# gateways over a wan link, each gateway a product tree of its own with the
# packet module host and tunneld in its network namespace.
#
#   hostA 10.81.1.2 --lan-- 10.81.1.1 gwA 10.81.0.1 --wan-- 10.81.0.2 gwB 10.81.2.1 --lan-- 10.81.2.2 hostB
#
# The namespaces carry the caller's pid, so runs beside each other never
# meet. Needs: $top (the source tree), $bin (the build's bin/), $work (a
# scratch directory, removed by the caller); the standard plug-ins in $bin/../lib.
#   topo_up                       namespaces, links, addresses, routes
#   topo_pki                      a CA and an RSA-2048 certificate per gateway (openssl)
#   topo_gateway GW POLICY [SETTINGS]
#                                 GW's product tree with the policy, the
#                                 interfaces, its SoftHSM2 token (key and
#                                 certificate), then its module host and tunneld,
#                                 and hands it the policy
#   topo_policy GW AUTH CIPHER INTEGRITY
#                                 GW's policy text: its host network passes on
#                                 the lan link; on the wan its traffic with the
#                                 other host network goes through an ESP tunnel
#                                 (CIPHER, INTEGRITY) to the other gateway,
#                                 negotiated with AUTH (a_psk: the preshared key
#                                 gw-psk; a_rsa: the token's certificate); IKE
#                                 between the gateways passes; $topo_esp_params
#                                 and $topo_ike_params add words to the ESP and
#                                 IKE parameters (lifetimes: expiry_time = 10),
#                                 $topo_ike_suite replaces the IKE SA's cipher,
#                                 hash and group, $topo_auths adds definitions
#                                 for AUTH (one of another kind)
#   topo_down                     stops both gateways, removes the namespaces
#   topo_start_pair SETTINGS      both gateways with $work/gwA.lsp, $work/gwB.lsp
#   topo_require [PROGRAM]...     exits 77 with the reason unless the test can run
#   topo_delete_bundles GW        module 3 command 7 for each bundle GW lists
#   topo_dump_logs N              the tails of both gateways' logs
#   topo_ping_replies FILE        what a ping stream's output says was answered
#   topo_charon COMMAND [ARG]...  charon_gw.py's COMMAND on charon's directory $work/charon
#   topo_gwA_charon_psk [SETTINGS]
#                                 gwA with the preshared key and AES-GCM-128
#                                 (IKEv2 settings unless SETTINGS) until its
#                                 policy is active, then charon in gwB's place
#                                 with the same key; sets charon_up for the
#                                 caller's clean-up (topo_charon stop)
# tunneld's event log: $work/GW/var/tolvane/log/bin_log.txt.

# shellcheck source=../../../scripts/product_tree.sh
. "$top/scripts/product_tree.sh"

topo_id=${topo_id:-$$}
ns_hostA=tkhA$topo_id
ns_gwA=tkgA$topo_id
ns_gwB=tkgB$topo_id
ns_hostB=tkhB$topo_id
addr_hostA=10.81.1.2
addr_gwA_lan=10.81.1.1
addr_gwA_wan=10.81.0.1
addr_gwB_wan=10.81.0.2
addr_gwB_lan=10.81.2.1
addr_hostB=10.81.2.2
topo_log=${topo_log:-}  # more LOG settings for both gateways (NAME=VALUE words)
# More module host arguments (words) for gwA and for gwB: module parameters
# such as threads_mask=0x3, host options.
topo_module_gwA=${topo_module_gwA:-}
topo_module_gwB=${topo_module_gwB:-}
# --gost: the GOST crypto plug-ins too, beside the standard ones.
topo_plugins=${topo_plugins:-}
topo_pin=1234
topo_so_pin=5678
topo_psk=${topo_psk:-gateway test secret $topo_id}
topo_psk_name=${topo_psk_name:-gw-psk}  # the name its policy gives it

topo_ns_() { eval "echo \$ns_$1"; }

# Exits 77 with the reason unless root and what the topology and charon
# need are here, and the programs named.
# shellcheck source=../require.sh
. "$top/tests/integration/require.sh"
topo_require() { require_peer_tests openssl softhsm2-util pkcs11-tool "$@"; }

# The tails of both gateways' event logs (N lines) and module host logs.
topo_dump_logs() {
    local gw
    for gw in gwA gwB; do
        echo "---- $gw: event log (tail), module host (tail)"
        tail -n "$1" "$work/$gw/var/tolvane/log/bin_log.txt" 2>/dev/null || true
        tail -n 20 "$work/$gw/var/tolvane/log/pktcore.log" 2>/dev/null || true
    done
}

topo_up() {
    local ns
    for ns in "$ns_hostA" "$ns_gwA" "$ns_gwB" "$ns_hostB"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        # IPv4 only: no router solicitations on the links.
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done
    # lan links: host side "eth0", gateway side "lan"; the wan link "wan".
    ip -n "$ns_hostA" link add eth0 type veth peer name lan netns "$ns_gwA"
    ip -n "$ns_hostB" link add eth0 type veth peer name lan netns "$ns_gwB"
    ip -n "$ns_gwA" link add wan type veth peer name wan netns "$ns_gwB"
    ip -n "$ns_hostA" addr add $addr_hostA/24 dev eth0
    ip -n "$ns_gwA" addr add $addr_gwA_lan/24 dev lan
    ip -n "$ns_gwA" addr add $addr_gwA_wan/24 dev wan
    ip -n "$ns_gwB" addr add $addr_gwB_wan/24 dev wan
    ip -n "$ns_gwB" addr add $addr_gwB_lan/24 dev lan
    ip -n "$ns_hostB" addr add $addr_hostB/24 dev eth0
    for ns in "$ns_hostA" "$ns_hostB"; do ip -n "$ns" link set eth0 up; done
    for ns in "$ns_gwA" "$ns_gwB"; do
        ip -n "$ns" link set lan up
        ip -n "$ns" link set wan up
        ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
    done
    ip -n "$ns_hostA" route add default via $addr_gwA_lan
    ip -n "$ns_hostB" route add default via $addr_gwB_lan
    # Each gateway reaches the other's host network over the wan; the
    # tunnel's routes come from the policy.
    ip -n "$ns_gwA" route add 10.81.2.0/24 via $addr_gwB_wan
    ip -n "$ns_gwB" route add 10.81.1.0/24 via $addr_gwA_wan
}

topo_down() {
    local gw ns pid stopping=()
    # Side by side: each stop waits on its own programs' ends.
    for gw in gwA gwB; do
        [ -d "$work/$gw" ] || continue
        tree_stop "$work/$gw" &
        stopping+=($!)
    done
    for pid in "${stopping[@]}"; do wait "$pid" || true; done
    for ns in "$ns_hostA" "$ns_gwA" "$ns_gwB" "$ns_hostB"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    return 0
}

# A CA and one RSA-2048 key and certificate per gateway, named by its wan
# address as well (subjectAltName IP), in $work/pki.
topo_pki() {
    local pki=$work/pki gw addr
    mkdir -p "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
        -subj "/O=Kormine test/CN=Gateway test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    for gw in gwA gwB; do
        addr=$(eval "echo \$addr_${gw}_wan")
        openssl req -newkey rsa:2048 -nodes -keyout "$pki/$gw.key" -out "$pki/$gw.csr" \
            -subj "/O=Kormine test/CN=$gw" 2>/dev/null
        printf 'subjectAltName=IP:%s\nkeyUsage=digitalSignature\n' "$addr" >"$pki/$gw.ext"
        openssl x509 -req -in "$pki/$gw.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
            -out "$pki/$gw.pem" -days 2 -extfile "$pki/$gw.ext" 2>/dev/null
        openssl x509 -in "$pki/$gw.pem" -outform DER -out "$pki/$gw.der"
        openssl pkcs8 -topk8 -nocrypt -in "$pki/$gw.key" -out "$pki/$gw.p8"
    done
    openssl x509 -in "$pki/ca.pem" -outform DER -out "$pki/ca.der"
}

# GW's SoftHSM2 token (the tree's, tree_token): its key and certificate
# under id 01, the CA's certificate and the preshared key gw-psk written
# straight to the token (scripts/run stores its keys through the daemon).
topo_token_() {
    local gw=$1 root=$2 hsm=$2/softhsm
    tree_token "$root" "$gw" $topo_pin $topo_so_pin || return 1
    local module=/usr/lib/softhsm/libsofthsm2.so
    (
        export SOFTHSM2_CONF=$hsm/softhsm2.conf
        softhsm2-util --import "$work/pki/$gw.p8" --token "$gw" --label "$gw" --id 01 --pin $topo_pin >/dev/null
        pkcs11-tool --module $module --token-label "$gw" --login --pin $topo_pin --write-object \
            "$work/pki/$gw.der" --type cert --id 01 --label "$gw" >/dev/null 2>&1
        "$bin/gateway_token_trust" $module "$gw" $topo_so_pin "$work/pki/ca.der" "Gateway test CA"
        # The preshared key gw-psk in the form kept on tokens without CKA_ID
        # on data objects: the name in the label, the secret in the private part.
        printf '%s' "$topo_psk" >"$hsm/psk"
        : >"$hsm/psk.public"
        local part
        for part in "$hsm/psk.public" "$hsm/psk --private"; do
            # shellcheck disable=SC2086
            pkcs11-tool --module $module --token-label "$gw" --login --pin $topo_pin --write-object $part \
                --type data --label "preshared key:$topo_psk_name" --application-label tunneld >/dev/null 2>&1
        done
        rm -f "$hsm/psk"
    )
}

topo_gateway() {
    local gw=$1 policy=$2 extra=${3:-} root=$work/$1
    local settings=$work/$gw.settings
    {
        printf '    /INTERFACES=\n'
        printf '        /INTERFACE=\n            REAL_NAME=lan\n            PSEUDO_NAME=lan\n        end=\n'
        printf '        /INTERFACE=\n            REAL_NAME=wan\n            PSEUDO_NAME=wan\n        end=\n'
        printf '    end=\n'
        [ -z "$extra" ] || cat "$extra"
    } >"$settings"
    mkdir -p "$root"
    # No wall messages to the machine's users about the tokens' PINs.
    local log=(--log WALL_ON=0 --log VERBOSE_MODE_ON=1)
    for setting in $topo_log; do log+=(--log "$setting"); done
    tree_prepare "$root" "$bin" --policy "$policy" --settings "$settings" "${log[@]}"
    topo_token_ "$gw" "$root"
    local ns
    ns=$(topo_ns_ "$gw")
    local module
    module=$(eval "echo \$topo_module_$gw")
    (
        export SOFTHSM2_CONF=$root/softhsm/softhsm2.conf TREE_NETNS=$ns
        # shellcheck disable=SC2086 # words
        tree_start_module "$root" "$bin" "--plugin-dir=$bin/../lib" $module || exit 1
        # shellcheck disable=SC2086 # a word or none
        tree_install_plugins "$root" "$bin" $topo_plugins || { tree_stop "$root"; exit 1; }
        tree_start_daemon "$root" && tree_activate_policy "$root" "$bin" "gateway test"
    )
}

# Both gateways side by side with the policies $work/gwA.lsp and
# $work/gwB.lsp and SETTINGS, until both activated their policies; says on
# stderr what failed.
topo_start_pair() {
    local gw starting
    topo_gateway gwA "$work/gwA.lsp" "$1" &
    starting=$!
    topo_gateway gwB "$work/gwB.lsp" "$1" || { echo "gwB did not start" >&2; wait $starting; return 1; }
    wait $starting || { echo "gwA did not start" >&2; return 1; }
    for gw in gwA gwB; do
        topo_wait_log $gw "Security policy activated successfully" 30 || { echo "$gw did not activate its policy" >&2; return 1; }
    done
}

topo_charon() { /usr/bin/python3 "$top/tests/integration/gateway/charon_gw.py" "$1" "$work/charon" "${@:2}"; }

topo_gwA_charon_psk() {
    local settings=${1:-$work/ike.settings}
    [ -n "${1:-}" ] || topo_ike_settings 2 >"$settings"
    topo_policy gwA a_psk AES-GCM-K128-H128 NONE >"$work/gwA.lsp"
    topo_gateway gwA "$work/gwA.lsp" "$settings" || { echo "gwA did not start" >&2; return 1; }
    topo_wait_log gwA "Security policy activated successfully" 30 ||
        { echo "gwA did not activate its policy" >&2; return 1; }
    topo_charon start-psk "$ns_gwB" $addr_gwB_wan $addr_gwA_wan 10.81.2.0/24 10.81.1.0/24 "$topo_psk" aes128gcm16 ||
        { echo "charon did not start" >&2; return 1; }
    charon_up=1
}

# A bridge command to GW's daemon (its bridge lives in its namespace).
topo_tunnelq() {
    local gw=$1
    shift
    TOLVANE_ROOT=$work/$gw ip netns exec "$(topo_ns_ "$gw")" "$bin/tunnelq" "$@"
}

topo_policy() {
    local gw=$1 auth=$2 cipher=$3 integrity=$4 local_net peer_net local_wan peer_wan
    if [ "$gw" = gwA ]; then
        local_net=10.81.1.0/24 peer_net=10.81.2.0/24 local_wan=$addr_gwA_wan peer_wan=$addr_gwB_wan
    else
        local_net=10.81.2.0/24 peer_net=10.81.1.0/24 local_wan=$addr_gwB_wan peer_wan=$addr_gwA_wan
    fi
    cat <<POLICY
header h ( title = "$gw" )
filter f_lan ( peer = netobj ( ip = $local_net ) interfaces = lan rules = (PASS) )
filter f_tunnel ( local = netobj ( ip = $local_net ) peer = netobj ( ip = $peer_net ) interfaces = wan rules = (r_tunnel) )
rule_ipsec r_tunnel (
    keyman = k_peer
    tunnel = tunnel ( remote = netip ( ip = $peer_wan ) local = netip ( ip = $local_wan ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = $cipher integrity = $integrity ${topo_esp_params:-} ) ))
)
rule_isakmp k_peer (
    remote = netpeer ( ip = $peer_wan )
    local = netpeer ( ip = $local_wan )
    keyman = proto_ike ( auth_mm = $auth transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( ${topo_ike_suite:-cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048} ${topo_ike_params:-} )
auth_ike_key a_psk ( secret = gw-psk )
auth_ike_sign_rsa a_rsa ( send_cert = ALWAYS )
${topo_auths:-}
POLICY
}

# One IKE version only (1 or 2), for topo_gateway's SETTINGS; further IKE
# parameters as NAME=VALUE words.
topo_ike_settings() {
    local v1=IKE_STATUS_DISABLED v2=IKE_STATUS_ENABLED setting
    [ "$1" = 2 ] || v1=IKE_STATUS_ENABLED v2=IKE_STATUS_DISABLED
    shift
    # RRI: each bundle's routes are injected (into table RRI_TABLE_ID, which
    # no rule consults here) and deleted at stop.
    printf '    /IKE=\n        IKE1_STATUS=%s\n        IKE2_STATUS=%s\n        RRI=1\n' $v1 $v2
    for setting in "$@"; do printf '        %s\n' "$setting"; done
    printf '    end=\n'
}

# GW's IPsec SA bundles as its module 3 lists them: "ID FILTER RULE SPI_IN SPI_OUT".
topo_bundles() {
    local gw=$1
    /usr/bin/python3 "$top/tests/integration/gateway/bundles.py" "$bin/tunnelq" "$(topo_ns_ "$gw")" "$work/$gw"
}

# The checks below end the test through its own fail function.
# GW's bundles as "SPI_IN SPI_OUT" lines.
topo_bundle_spis() {
    local listed
    listed=$(topo_bundles "$1") || fail "$1's module 3 did not answer: $listed"
    echo "$listed" | awk 'NF {print $4, $5}'
}
# GW's only bundle's SPIs in one_in and one_out; the test fails unless GW
# lists exactly one.
topo_one_bundle() {
    local listed
    listed=$(topo_bundle_spis "$1")
    [ "$(echo "$listed" | grep -c .)" -eq 1 ] || fail "$1 lists not one bundle: $listed"
    read -r one_in one_out <<<"$listed"
}
# Each gateway's only bundle (a_in a_out for gwA, b_in b_out for gwB); the
# test fails unless their SPIs are crosswise.
topo_crosswise() {
    topo_one_bundle gwA && a_in=$one_in a_out=$one_out
    topo_one_bundle gwB && b_in=$one_in b_out=$one_out
    [ "$a_in" = "$b_out" ] && [ "$a_out" = "$b_in" ] && [ "$a_in" != - ] ||
        fail "SPIs not crosswise: gwA in/out $a_in/$a_out, gwB in/out $b_in/$b_out"
}

# Waits up to $2 seconds (30 by default) for a fixed text in GW's event log.
topo_wait_log() {
    local gw=$1 text=$2 seconds=${3:-30} log=$work/$1/var/tolvane/log/bin_log.txt
    for _ in $(seq $((seconds * 10))); do
        grep -qF -- "$text" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The output FILE of a ping stream (ping -D -O, ended by SIGINT): sets
# ping_last to the highest icmp_seq answered (empty when none was),
# ping_sent to the count ping says it transmitted (empty without its
# summary), and ping_lost to the sequence numbers up to ping_last, or to
# the one before the last transmitted when that is higher, that got no
# reply, each followed by a space (the request still open at the end does
# not count).
topo_ping_replies() {
    local replies upto
    replies=$(grep -oE "icmp_seq=[0-9]+ ttl" "$1" | grep -oE "[0-9]+" | sort -n -u || true)
    ping_last=$(echo "$replies" | tail -n 1)
    ping_sent=$(grep -oE "^[0-9]+ packets transmitted" "$1" | grep -oE "^[0-9]+" || true)
    upto=${ping_last:-0}
    [ -z "$ping_sent" ] || [ "$upto" -ge $((ping_sent - 1)) ] || upto=$((ping_sent - 1))
    ping_lost=$(echo "$replies" | awk -v upto="$upto" 'BEGIN {n = 1} NF {while (n < $1) {printf "%d ", n; n++} n = $1 + 1}
        END {while (n <= upto) {printf "%d ", n; n++}}')
}

# Module 3 command 7 on GW for each bundle it lists; waits until it lists none.
topo_delete_bundles() {
    local gw=$1 id
    for id in $(topo_bundles "$gw" | awk '{print $1}'); do
        topo_tunnelq "$gw" call 3 7 \
            "$(/usr/bin/python3 -c 'import struct, sys; print(struct.pack("<I", int(sys.argv[1])).hex())' "$id")" \
            >/dev/null || return 1
    done
    for _ in $(seq 100); do
        [ -z "$(topo_bundles "$gw")" ] && return 0
        sleep 0.1
    done
    return 1
}
