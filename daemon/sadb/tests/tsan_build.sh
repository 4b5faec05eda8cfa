#!/usr/bin/env bash
# Builds the SA database tests with ThreadSanitizer in a build directory of
# their own and runs the readers-beside-a-writer case (or the given gtest
# arguments). Not part of CI: a second build of the daemon's libraries.
#   daemon/sadb/tests/tsan_build.sh [build-dir] [gtest args]   (default build/tsan-sadb)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$top"
build=${1:-build/tsan-sadb}
[ $# -gt 0 ] && shift
only="common/xlat;common/prodinfo;common/tracebuf;common/textkit;common/basekit;common/derkit"
only+=";app/cmdlink;app/reactor;app/settingstore;app/journal;platform/ki;platform/kdev;platform/kmod"
only+=";kernel/pktcore;crypto/cp_src;crypto/stdplug;platform/csp;platform/update;daemon/tokenhub;crypto/keyslot"
only+=";daemon/pkivault;crypto/gostplug;daemon/clustersync;daemon"
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORMINE_BENCH=OFF -DKORMINE_ONLY="$only" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build "$build" -j "${KORMINE_JOBS:-4}" --target tunneld_sadb_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
[ $# -gt 0 ] || set -- --gtest_filter='Concurrency.*'
"$build/bin/tunneld_sadb_tests" "$@"
