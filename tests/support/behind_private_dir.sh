#!/usr/bin/env bash
# Runs a command with the source tree reached only through a directory that
# other users cannot enter, as in a clone under /root or a mktemp -d: in a
# mount namespace of its own, the tree's parent directory is replaced by an
# empty one of mode 0700 that holds the tree alone, under the same path, so
# every absolute path (the binaries' library paths among them) stays valid.
#   behind_private_dir.sh TOP COMMAND [ARGUMENT]...
# Needs root (a mount namespace); exits 77 with the reason otherwise.
set -euo pipefail
top=$(cd "$1" && pwd -P)
shift
parent=$(dirname "$top")
if [ -z "${BEHIND_PRIVATE_DIR_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (a mount namespace)"; exit 77; }
    # The tests' own directories are in /tmp: it must stay as it is.
    case "$parent" in /|/tmp) echo "skipped: the tree's parent is $parent"; exit 77 ;; esac
    exec unshare --mount --propagation private env BEHIND_PRIVATE_DIR_INSIDE=1 bash "$0" "$top" "$@"
fi
# The tree is held outside the parent while the parent is replaced.
hold=$(mktemp -d /tmp/behind-private-dir-XXXXXX)
mount --bind "$top" "$hold"
mount -t tmpfs -o mode=0700 behind-private-dir "$parent"
mkdir "$top"
mount --move "$hold" "$top"
rmdir "$hold" 2>/dev/null || true
exec "$@"
