#!/bin/bash
# Usage: fuzz/run.sh [SECONDS]
# Configures build-fuzz with clang (libFuzzer, ASan, UBSan), builds every
# harness and runs each for SECONDS / number of harnesses (at least 10 s)
# on a scratch copy of its seed corpus fuzz/corpus/<harness>/, so the seeds in
# git stay as they are. Exits nonzero when a harness finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_FUZZ=ON -DKAB_TESTS=OFF -DKAB_BENCH=OFF \
  -DKAB_SANITIZE=ON >/dev/null
mapfile -t harnesses < build-fuzz/fuzz/harnesses.txt
cmake --build build-fuzz --target "${harnesses[@]}"
each=$(( total / ${#harnesses[@]} ))
(( each < 10 )) && each=10
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for h in "${harnesses[@]}"; do
  mkdir -p "$scratch/$h" "$scratch/$h-artifacts"
  [ -d "fuzz/corpus/$h" ] && cp -r "fuzz/corpus/$h/." "$scratch/$h/"
  echo "== $h: ${each} s"
  if ! "build-fuzz/fuzz/$h" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/$h-artifacts/" -print_final_stats=1 "$scratch/$h" \
      > "$scratch/$h.log" 2>&1; then
    tail -40 "$scratch/$h.log"
    mkdir -p fuzz-artifacts && cp -r "$scratch/$h-artifacts/." fuzz-artifacts/ || true
    echo "$h: FAILED (artifacts in fuzz-artifacts/)"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$scratch/$h.log" | tail -2 || true
  fi
done
exit $status
