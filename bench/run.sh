#!/bin/bash
# Builds the benchmarks (Release, build-bench) and runs every one of them with
# 5 repetitions, printing a table of the aggregates.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAB_TESTS=OFF -DKAB_BENCH=ON >/dev/null
cmake --build build-bench --target kab_bench_all
status=0
for bin in build-bench/bench/kab_bench_*; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || status=1
done
# End to end: kabhost serve with telnet callers beside an IRC server and the
# file-system floors (bench/e2e/; KAB_E2E_ARGS="--long" measures longer).
cmake --build build-bench --target kab_e2e_bench
echo "== kab_e2e_bench"
build-bench/bench/kab_e2e_bench --kabhost build-bench/kabhost --site site ${KAB_E2E_ARGS:-} || status=1
exit $status
