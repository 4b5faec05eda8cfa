#!/usr/bin/env bash
# Builds the IKE SA-core tests (their run-slot cases use real threads) with
# ThreadSanitizer in a build directory of their own, and runs them with all
# cases in one process. Not part of CI: it is a second full build of the IKE
# engine and its libraries. The whole tree is configured, and only the
# tests' target and what it links are built.
#   daemon/ike/tests/tsan_build.sh [build-dir]      (default build/tsan)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$top"
build=${1:-build/tsan}
[ $# -gt 0 ] && shift
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORMINE_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build "$build" -j "${KORMINE_JOBS:-4}" --target ike_sa_tests
# A report fails the run; the second stack of a lock-order report helps read it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/bin/ike_sa_tests" "$@"
