#!/bin/bash
# Builds the benchmarks (Release, build-bench) and runs every one of them with
# 5 repetitions, printing a table of the aggregates. Every figure of the run
# goes into one directory as JSON (figures.json, and each binary's own file)
# beside the latency table as a plot (latency.svg): KAB_BENCH_OUT names the
# directory, bench/results/DATE-TIME (UTC) by default; its path is printed at
# the end. KAB_E2E_ARGS passes options to kab_e2e_bench ("--long" measures
# longer); KAB_SCALE=1 also fills a pool of 999 lines (kab_load_bench --scale,
# about 2 more minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${KAB_BENCH_OUT:-bench/results/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$out"
# How busy the machine was, at the start and (results.py) at the end.
cp /proc/loadavg "$out/loadavg-start" 2>/dev/null || true
# The tests' build files are configured too (nothing of them is built): the
# 999-line run uses their served-site helper.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAB_TESTS=ON -DKAB_BENCH=ON >/dev/null
cmake --build build-bench --target kab_bench_all
status=0
for bin in build-bench/bench/kab_bench_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  echo "== $name"
  "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json || status=1
done
# End to end: kabhost serve with telnet callers beside two IRC references and
# the file-system floors (bench/e2e/).
cmake --build build-bench --target kab_e2e_bench
echo "== kab_e2e_bench"
# shellcheck disable=SC2086 # KAB_E2E_ARGS is a list of options
build-bench/bench/kab_e2e_bench --kabhost build-bench/kabhost --site site \
  --json "$out/kab_e2e_bench.json" ${KAB_E2E_ARGS:-} || status=1
if [ -n "${KAB_SCALE:-}" ]; then
  cmake --build build-bench --target kab_load_bench
  echo "== kab_load_bench --scale"
  build-bench/bench/kab_load_bench --scale --json "$out/kab_load_bench.json" || status=1
fi
# One JSON of every figure, and the plot of the latency table.
python3 bench/results.py "$out" || status=1
if command -v gnuplot >/dev/null 2>&1; then
  sitelines=$(sed -n 's/.*site_lines = \([0-9]*\).*/\1/p' "$out/latency.dat" 2>/dev/null || true)
  gnuplot -e "datafile='$out/latency.dat'; outfile='$out/latency.svg'; sitelines='${sitelines:-999}'" \
    bench/latency.gp || status=1
else
  echo "gnuplot is missing (scripts/deps.sh --test installs it): no plot" >&2
  status=1
fi
echo "== figures: $out/figures.json, plot: $out/latency.svg"
exit $status
