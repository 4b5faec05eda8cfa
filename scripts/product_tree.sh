# Sourced by scripts/run and the gateway tests: a product tree (its own
# TOLVANE_ROOT) with the daemon sealed in it, and the start and stop of the
# packet module host and tunneld in it.
#   tree_prepare ROOT BIN [--policy FILE] [--settings FILE] [--user-settings FILE] [--log NAME=VALUE]...
#       the directories, BIN/tunneld sealed in filelist.hash, and the local
#       settings: the event log showing each stage (and the LOG settings
#       given), with --policy the policy file as the system policy (copied
#       to etc/tolvane/policy.lsp; a tool hands its text to the daemon for
#       the first activation, the daemon keeps it for later starts), and the
#       groups of --settings (a settings text without its /ROOT= frame:
#       INTERFACES, IKE ...); then --user-settings (a settings file, with or
#       without the frame) merged over all that: its values win, a list group
#       (INTERFACES) of it replaces ours whole. Without any of them the
#       settings of an earlier preparation stay; with one they are written anew.
#   tree_start ROOT BIN [PKTCORE ARGUMENT]...
#       loads the packet module (pktcore with the arguments) and starts
#       tunneld; in the network namespace $TREE_NETNS when that is set,
#       through the program $TREE_WRAP (it runs its arguments) when that is.
#       tree_start_module and tree_start_daemon (ROOT) are its two halves,
#       for what must happen between them (installing crypto plug-ins).
#   tree_install_plugins ROOT BIN [--gost]
#       between the two halves: the standard crypto plug-ins (BIN/../lib's
#       stdplug_user and stdplug, the kernel one loaded into the running
#       module host) recorded in the tree's plug-in registry; the module host
#       must have been started with --plugin-dir=BIN/../lib (or a directory
#       holding the same kernel plug-ins); --gost: the GOST user plug-in too,
#       from its description file, which loads the GOST kernel plug-in
#   tree_stop ROOT
#       stops what tree_start started (tunneld first).
#   tree_token ROOT LABEL PIN SO_PIN
#       a SoftHSM2 token LABEL of the tree's own (ROOT/softhsm, its
#       softhsm2.conf for SOFTHSM2_CONF, made once and kept), the providers
#       file naming SoftHSM2 and tokens.cfg with the PIN in the daemon's
#       masked form, so the daemon logs in without asking anyone; no PIN
#       is ever an argument of a program it runs
#   tree_store_psk ROOT BIN LABEL NAME [FILE]
#       the preshared key NAME (FILE's text, else standard input) stored on
#       the running daemon's token LABEL through the certificate manager
#       (bridge module 8), an earlier key of that name replaced
#   tree_activate_policy ROOT BIN [REASON] and tree_await_policy ROOT BIN REASON
#       below.
# They report on stderr and return non-zero on failure.

tree_helper=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/product_tree.py

tree_paths_() {
    tree_program_dir=$1/opt/kormine/bin
    tree_log_dir=$1/var/tolvane/log
    tree_run_dir=$1/var/run/tolvane
    tree_pids=$1/var/run/scripts-run.pids
}

# Waits up to 30 seconds for a path to exist (test -e or -S as $2).
tree_wait_for_() {
    for _ in $(seq 300); do [ "$2" "$1" ] && return 0; sleep 0.1; done
    return 1
}

tree_prepare() {
    local root=$1 bin=$2 policy="" extra="" user="" log=""
    shift 2
    while [ $# -gt 0 ]; do
        case "$1" in
            --policy) policy=$2; shift ;;
            --settings) extra=$2; shift ;;
            --user-settings) user=$2; shift ;;
            --log) log+="        $2"$'\n'; shift ;;
            *) echo "tree_prepare: unknown argument $1" >&2; return 2 ;;
        esac
        shift
    done
    tree_paths_ "$root"
    mkdir -p "$tree_program_dir" "$root/etc/tolvane" "$root/var/tolvane/etc" "$tree_log_dir" "$root/tmp/tolvane"
    mkdir -p -m 0755 "$root/var/run" "$tree_run_dir"
    cp "$bin/tunneld" "$tree_program_dir/tunneld"
    local settings=$root/var/tolvane/localsettings.ini
    if [ -n "$policy" ] || [ -n "$extra" ] || [ -n "$user" ] || [ -n "$log" ] || [ ! -f "$settings" ]; then
        # The defaults, except that the event log shows each stage; the daemon
        # writes the whole file the first time a setting changes.
        {
            printf '/ROOT=\n    /LOG=\n        LOG_LEVEL=_LL_DETAILS\n        FILELOG_ON=1\n'
            printf '        LANGUAGE=LOG_LANG_ENG\n%s    end=\n' "$log"
            if [ -n "$policy" ]; then
                cp "$policy" "$root/etc/tolvane/policy.lsp"
                printf '    /POLICY=\n        SYSTEM_LSP_SOURCE=SOURCE_FILE\n'
                printf '        SYSTEM_LSP_FROM_FILE=%s\n    end=\n' "$root/etc/tolvane/policy.lsp"
            fi
            [ -z "$extra" ] || cat "$extra"
            printf 'end=\n'
        } >"$settings"
        if [ -n "$user" ]; then
            /usr/bin/python3 "$tree_helper" merge-settings "$settings" "$user" >"$settings.merged" || return 2
            mv "$settings.merged" "$settings"
        fi
    fi
    # Sealed as an installation is: the daemon checks this list at every start.
    echo "$tree_program_dir/tunneld=$tree_program_dir/tunneld" >"$tree_program_dir/files.lst"
    "$bin/sumlist" "-L$tree_program_dir/files.lst" >"$tree_program_dir/filelist.hash"
}

tree_stop() {
    tree_paths_ "$1"
    [ -f "$tree_pids" ] || return 0
    # tunneld first: it stops on SIGINT, the packet module host on SIGTERM.
    local name pid
    while read -r name pid; do
        kill -0 "$pid" 2>/dev/null || continue
        if [ "$name" = tunneld ]; then kill -INT "$pid"; else kill -TERM "$pid"; fi
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && echo "tree_stop: $name ($pid) did not stop" >&2
    done < <(tac "$tree_pids")
    rm -f "$tree_pids"
}

tree_in_ns_() {
    tree_in_ns=()
    # TREE_WRAP: a program that runs its arguments (a test's own /dev/log, say).
    [ -z "${TREE_WRAP:-}" ] || tree_in_ns=("$TREE_WRAP")
    [ -z "${TREE_NETNS:-}" ] || tree_in_ns+=(ip netns exec "$TREE_NETNS")
}

tree_start_module() {
    local root=$1 bin=$2
    shift 2
    tree_paths_ "$root"
    tree_in_ns_
    # The packet module is loaded before the daemon, as an administrator
    # would load it; its device socket appears in the run directory.
    # (ip netns exec runs the program in its own process: $! is its pid.)
    TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$bin/pktcore" "$@" >"$tree_log_dir/pktcore.log" 2>&1 &
    echo "pktcore $!" >>"$tree_pids"
    if ! tree_wait_for_ "$tree_run_dir/pktcore" -S; then
        echo "tree_start: the packet module host did not start:" >&2
        cat "$tree_log_dir/pktcore.log" >&2
        tree_stop "$root"
        return 1
    fi
}

tree_start_daemon() {
    local root=$1
    tree_paths_ "$root"
    tree_in_ns_
    # In the foreground of a background job, so that the caller knows its pid.
    TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$tree_program_dir/tunneld" -f >>"$tree_log_dir/tunneld.out" 2>&1 &
    local pid=$!
    echo "tunneld $pid" >>"$tree_pids"
    # A start that fails ends the daemon: no use waiting the 30 seconds out.
    for _ in $(seq 300); do
        [ -e "$tree_run_dir/tunneld_is_running" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -e "$tree_run_dir/tunneld_is_running" ]; then
        echo "tree_start: tunneld did not start; its start log:" >&2
        cat "$tree_log_dir/tunneld_init.log" >&2 || true
        tree_stop "$root"
        return 1
    fi
}

tree_start() {
    tree_start_module "$@" && tree_start_daemon "$1"
}

tree_install_plugins() {
    local root=$1 bin=$2 lib gost=()
    lib=$(cd "$2/../lib" && pwd)
    if [ "${3:-}" = --gost ]; then
        [ -f "$lib/gostplug_user.plg" ] || { echo "tree_install_plugins: no $lib/gostplug_user.plg" >&2; return 1; }
        gost=("$lib/gostplug_user.plg")
    fi
    tree_in_ns_
    printf '[plg]\nName=stdplug\nCompanyName=Kormine\nVersion=1.0\nDate=01.06.2024\nAlgs=0\nActiveAlgs=0\n%s\n' \
        'Flags=kernel,enable' >"$root/etc/tolvane/stdplug.plg"
    printf 'Service=stdplug\nPath=\n' >>"$root/etc/tolvane/stdplug.plg"
    TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$bin/gateway_install_plugins" "$lib/stdplug_user.so" \
        "$root/etc/tolvane/stdplug.plg" "${gost[@]}"
}

# Hands the tree's policy (etc/tolvane/policy.lsp) to the running daemon as
# the system policy from its file (bridge module 5, command 7, as the policy
# tool does), with the reason text; the daemon activates it on its own
# thread and keeps it for later starts.
#   tree_activate_policy ROOT BIN [REASON]
tree_activate_policy() {
    local root=$1 bin=$2 reason=${3:-scripts/run}
    tree_in_ns_
    local payload
    payload=$(/usr/bin/python3 "$tree_helper" activation "$root/etc/tolvane/policy.lsp" "$reason") || return 1
    local answer
    answer=$(TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$bin/tunnelq" call 5 7 "$payload") || {
        echo "tree_activate_policy: the daemon refused the request: $answer" >&2
        return 1
    }
    # The answer: "code 0", then the reply whose first byte is the accepted flag.
    [[ "$answer" == "code 0"$'\n'01* ]] && return 0
    echo "tree_activate_policy: not accepted: $answer" >&2
    return 1
}

# After tree_activate_policy ROOT BIN REASON (a reason of this request
# alone): waits up to 60 seconds for the activation to end, then tells
# whether the policy became the active policy as written. On success it
# prints the active policy's title and the interfaces the daemon captures;
# otherwise (the daemon fell back to a stored or the default driver policy,
# or warned of algorithm or interface names the policy uses and nothing
# provides) the daemon's own diagnostics from its event log, on stderr, and
# returns 1.
#   tree_await_policy ROOT BIN REASON
tree_await_policy() {
    local root=$1 bin=$2 reason=$3 status="" answer records=""
    tree_paths_ "$root"
    tree_in_ns_
    for _ in $(seq 600); do
        answer=$(TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$bin/tunnelq" call 5 2) &&
            status=$(/usr/bin/python3 "$tree_helper" policy-status "$(echo "$answer" | sed -n 2p)") &&
            [ "$(echo "$status" | sed -n '1{s/^[^ ]* //;s/ .*//;p}')" = 0 ] &&
            records=$(/usr/bin/python3 "$tree_helper" activation-log "$tree_log_dir/bin_log.txt" "$reason") &&
            break
        records=""
        sleep 0.1
    done
    if [ -z "$records" ]; then
        echo "the activation did not end within 60 seconds; the event log's end:" >&2
        tail -n 20 "$tree_log_dir/bin_log.txt" >&2 || true
        return 1
    fi
    local kind from_db title error problems
    read -r kind _ from_db <<<"$(echo "$status" | sed -n 1p)"
    title=$(echo "$status" | sed -n 2p)
    error=$(echo "$status" | sed -n 4p)
    # What the daemon said against the policy: the policy service's errors,
    # the names it could not resolve (other services' events of the moment
    # are not the policy's).
    problems=$(echo "$records" | awk '/^[0-9]/ {keep = /\t(ERROR|CRITICAL|ALERT)\tLP[A-Z]*\t/ || /Undefined (alg|logical interface) names/}
                                      keep')
    if [ "$kind" != 2 ] || [ "$from_db" != 0 ] || [ -n "$error" ] || [ -n "$problems" ]; then
        {
            echo "the policy did not become the active policy as written. The daemon says:"
            if [ -n "$problems" ]; then echo "$problems"; else echo "$error"; fi
            echo "what the daemon activated:"
            echo "$records" | awk '/^[0-9]/ {keep = /activated (successfully|from config DB)/; if (keep) last = ""}
                                   keep {last = last $0 "\n"} END {printf "%s", last}'
        } >&2
        return 1
    fi
    local captured
    captured=$(grep -E "network interfaces (successfully loaded|not changed)" "$tree_log_dir/bin_log.txt" | tail -n 1)
    case "$captured" in
        *"Empty list"*) captured=" none" ;;
        *) captured=$(echo "$captured" | sed -E 's/.*(driver|earlier):? *//; s/\\\\x0a\\x09/\n  /g') ;;
    esac
    echo "active policy: $title ($root/etc/tolvane/policy.lsp)"
    echo "interfaces captured (logical name [device]: addresses):$captured"
}

tree_token() {
    local root=$1 label=$2 pin=$3 so_pin=$4 hsm=$1/softhsm
    local module=/usr/lib/softhsm/libsofthsm2.so
    mkdir -p -m 0700 "$hsm"
    mkdir -p -m 0700 "$hsm/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$hsm/tokens" \
        >"$hsm/softhsm2.conf"
    local serial
    tree_token_serial_() {
        SOFTHSM2_CONF=$hsm/softhsm2.conf softhsm2-util --show-slots |
            awk -v label="$label" '/Serial number:/ {s=$3} /Label:/ && $2 == label {print s; exit}'
    }
    serial=$(tree_token_serial_)
    # The PINs reach the programs through pipes from the shell's own printf,
    # never as an argument, which every user could read in the process list.
    if [ -z "$serial" ]; then
        printf '%s\n%s\n' "$so_pin" "$pin" |
            SOFTHSM2_CONF=$hsm/softhsm2.conf /usr/bin/python3 "$tree_helper" init-token "$module" "$label" || return 1
        serial=$(tree_token_serial_)
    fi
    printf '[PROVIDER]\nname=SoftHSM\npath=%s\n\n' "$module" >"$root/etc/tolvane/pkcs11_providers.cfg"
    # The saved PIN, readable by root alone.
    local masked
    masked=$(printf '%s\n' "$pin" | /usr/bin/python3 "$tree_helper" masked-pin) || return 1
    (
        umask 077
        printf '[TOKEN]\nname=%s\nmanufacturer=SoftHSM project\nmodel=SoftHSM v2\nserial=%s\nPIN=%s\n\n' \
            "$label" "$serial" "$masked" >"$root/etc/tolvane/tokens.cfg"
    )
}

tree_store_psk() {
    local root=$1 bin=$2 label=$3 name=$4 file=${5:-} answer token
    tree_in_ns_
    tree_q_() { TOLVANE_ROOT=$root "${tree_in_ns[@]}" "$bin/tunnelq" "$@"; }
    # The token shows once the daemon's token manager has logged in to it.
    for _ in $(seq 300); do
        answer=$(tree_q_ call 6 1) &&
            token=$(/usr/bin/python3 "$tree_helper" token "$(echo "$answer" | sed -n 2p)" "$label") && break
        token=""
        sleep 0.1
    done
    [ -n "$token" ] || { echo "tree_store_psk: the daemon does not see the token $label" >&2; return 1; }
    answer=$(tree_q_ call 8 8) || { echo "tree_store_psk: the preshared keys are not listed: $answer" >&2; return 1; }
    if /usr/bin/python3 "$tree_helper" psk-lookup "$(echo "$answer" | sed -n 2p)" "$label" "$name"; then
        answer=$(tree_q_ call 8 10 "$(/usr/bin/python3 "$tree_helper" psk-delete "$token" "$name")") || {
            echo "tree_store_psk: the earlier key $name was not deleted: $answer" >&2
            return 1
        }
    fi
    # The secret reaches tunnelq through pipes only, never an argument.
    answer=$(/usr/bin/python3 "$tree_helper" psk-payload "$token" "$name" ${file:+"$file"} | tree_q_ call 8 9 -) &&
        [[ "$answer" == "code 0"$'\n'01 ]] || {
        echo "tree_store_psk: the certificate manager did not store the key $name ($answer); the event log's end:" >&2
        tail -n 5 "$tree_log_dir/bin_log.txt" >&2 || true
        return 1
    }
}
