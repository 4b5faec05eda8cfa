#!/usr/bin/env bash
# Copies programs of the build, with the build's own libraries they load and
# the build's etc/ directory (their dictionaries), into a directory that
# every user can read: a test that runs them as another user must not need
# that user to enter the tree, which a clone under /root or a mktemp -d
# directory closes to others.
#   stage_programs.sh DEST PROGRAM...
# Makes DEST/bin/NAME for each program, DEST/lib with the libraries (run the
# programs with LD_LIBRARY_PATH=DEST/lib: their built-in library path points
# into the tree) and DEST/etc; DEST and everything in it readable by all.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: stage_programs.sh DEST PROGRAM..." >&2; exit 2; }
dest=$1
shift
mkdir -p "$dest/bin" "$dest/lib" "$dest/etc"
for program in "$@"; do
    [ -x "$program" ] || { echo "stage_programs.sh: $program is not a program" >&2; exit 1; }
    build=$(cd "$(dirname "$program")/.." && pwd -P)
    cp "$program" "$dest/bin/"
    # What the dynamic linker finds inside the build: the rest is the system's.
    ldd "$program" | awk -v build="$build/" '$2 == "=>" && index($3, build) == 1 {print $3}' |
        while read -r library; do cp "$library" "$dest/lib/"; done
    [ ! -d "$build/etc" ] || cp -R "$build/etc/." "$dest/etc/"
done
chmod -R a+rX "$dest"
