#!/usr/bin/env bash
# Runs its arguments with a /dev/log of the caller's: the socket
# $GATEWAY_SYSLOG. In a mount namespace of its own, /dev becomes a directory
# holding the machine's null, zero, random, urandom and full devices and a
# "log" link to that socket (the machine's /dev and syslog stay untouched).
#   GATEWAY_SYSLOG=SOCKET own_devlog.sh PROGRAM [ARGUMENT]...
set -euo pipefail
dev=$(dirname "$GATEWAY_SYSLOG")/dev
if [ ! -d "$dev" ]; then
    # Two programs may start side by side: each makes its own, one rename wins.
    new=$(mktemp -d "$dev.XXXXXX")
    for d in null zero random urandom full; do : >"$new/$d"; done
    ln -s "$GATEWAY_SYSLOG" "$new/log"
    chmod 755 "$new"
    mv -T "$new" "$dev" 2>/dev/null || rm -rf "$new"
fi
exec unshare -m --propagation private -- /bin/bash -c '
    dev=$1
    shift
    for d in null zero random urandom full; do mount --bind "/dev/$d" "$dev/$d"; done
    mount --rbind "$dev" /dev
    exec "$@"' own_devlog "$dev" "$@"
