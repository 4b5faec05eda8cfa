#!/usr/bin/env bash
# Generates policies of 1k and 10k filters with 100 and 1k ISAKMP and IPsec
# rules (and 10k filters, 1k rules of which 100 carry address pools) and runs
# the parse benchmark on each, one process per policy so that each peak RSS
# is its own. The parse includes the post-processing (indexes, IKE-CFG filters).
#   bench/policy/parse_bench.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
bench=$build/bin/policy_parse_bench
[ -x "$bench" ] || { echo "build policy_parse_bench first (cmake --build $build --target policy_parse_bench)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for filters in 1000 10000; do
    for rules in 100 1000; do
        /usr/bin/python3 "$top/bench/policy/gen_policy.py" "$filters" "$rules" > "$work/f${filters}_r${rules}.lsp"
    done
done
/usr/bin/python3 "$top/bench/policy/gen_policy.py" 10000 1000 100 > "$work/f10000_r1000_p100.lsp"
for policy in "$work"/*.lsp; do
    "$bench" "$policy" --benchmark_min_time=1
done
