# Sourced by the snmpd tests of the module: Debian's snmpd with the module
# loaded, in the network namespace of a tunneld (the bridge's abstract socket
# is the namespace's own).
#   snmpd_start NS TREE MODULE DIR
#       snmpd in namespace NS under the product root TREE, MODULE loaded
#       (dlmod), on a free port of 127.0.0.1: $snmpd_port, its pid
#       $snmpd_pid, its log DIR/snmpd.log. Communities: public (read) and
#       private (write) see everything; stable sees snmpwalks.STABLE_VIEW,
#       what two walks see alike.
#   snmpd_stop
# shellcheck shell=bash
snmpd_pid=
snmpd_port=
snmpd_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

snmpd_start() {
    local ns=$1 tree=$2 module=$3 dir=$4 view
    mkdir -p "$dir/persist"
    snmpd_port=$(ip netns exec "$ns" /usr/bin/python3 -c \
        'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    view=$(/usr/bin/python3 -B -c "import sys; sys.path.insert(0, sys.argv[1]); import snmpwalks as w
for oid in w.STABLE_VIEW: print('view stable included', w.text(oid))" "$snmpd_here")
    cat >"$dir/snmpd.conf" <<EOF
rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1
$view
rocommunity stable 127.0.0.1 -V stable
dlmod mibhook $module
EOF
    # A module built with the sanitizers needs their runtime loaded first in
    # snmpd, which is not built with them; snmpd's own leaks are not ours.
    # (The list is read whole first: grep -q leaving a pipe early would make
    # ldd fail on a broken pipe, and pipefail would take that for no match.)
    local preload="" libraries
    libraries=$(ldd "$module")
    if grep -q libasan <<<"$libraries"; then
        preload=$(gcc -print-file-name=libasan.so)
        if grep -q libubsan <<<"$libraries"; then preload="$preload $(gcc -print-file-name=libubsan.so)"; fi
    fi
    ip netns exec "$ns" env TOLVANE_ROOT="$tree" SNMP_PERSISTENT_DIR="$dir/persist" MIBS= MIBDIRS=/nonexistent \
        LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" \
        snmpd -f -Lo -C -c "$dir/snmpd.conf" "udp:127.0.0.1:$snmpd_port" >"$dir/snmpd.log" 2>&1 &
    snmpd_pid=$!
}

snmpd_stop() {
    [ -z "$snmpd_pid" ] || kill "$snmpd_pid" 2>/dev/null || true
    snmpd_pid=
}
