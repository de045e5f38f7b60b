#!/bin/bash
# Usage: fuzz/run.sh [SECONDS]
# Configures build-fuzz with clang (libFuzzer, ASan, UBSan), builds every
# harness and runs each for SECONDS / number of harnesses (at least 10 s)
# on a scratch copy of its seed corpus fuzz/corpus/<harness>/, so the seeds in
# git stay as they are. The harnesses run side by side, as many at once as
# there are cores (KAB_FUZZ_JOBS overrides that), each for its full time; the
# reports follow in the harnesses' order. Exits nonzero when a harness finds
# a crash, when a harness has no seed folder, or when it read none of its
# seeds. KAB_FUZZ_CONFIGURED=1 skips the configure step (test.sh has done it).
#
# Every path handed to a harness is absolute: the harnesses move into scratch
# folders of their own, and libFuzzer would look for a relative corpus there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
total=${1:-60}
if [ "${KAB_FUZZ_CONFIGURED:-0}" != 1 ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_FUZZ=ON -DKAB_TESTS=OFF -DKAB_BENCH=OFF \
    -DKAB_SANITIZE=ON >/dev/null
fi
mapfile -t harnesses < build-fuzz/fuzz/harnesses.txt
cmake --build build-fuzz --target "${harnesses[@]}"
each=$(( total / ${#harnesses[@]} ))
(( each < 10 )) && each=10
scratch=$(mktemp -d)
scratch=$(cd "$scratch" && pwd -P)
trap 'rm -rf "$scratch"' EXIT
status=0

# How many seed files libFuzzer says it read, from its log: "INFO: seed
# corpus: files: N ..." (newer) or "INFO: Loaded N files ..." (older); empty
# when it said neither.
seeds_read() {
  sed -n -e 's/^INFO: seed corpus: files: \([0-9]*\).*/\1/p' \
         -e 's/^INFO: Loaded \([0-9]*\) files.*/\1/p' "$1" | head -1
}

# One harness on its scratch corpus; its report goes to $scratch/$h.report,
# its status to $scratch/$h.status.
fuzz_one() {
  local h=$1 seeds="$root/fuzz/corpus/$1" read
  {
    if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
      echo "$h: FAILED (no seeds in fuzz/corpus/$h)"
      return 1
    fi
    mkdir -p "$scratch/$h" "$scratch/$h-artifacts"
    cp -r "$seeds/." "$scratch/$h/"
    echo "== $h: ${each} s"
    if ! "$root/build-fuzz/fuzz/$h" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$scratch/$h-artifacts/" -print_final_stats=1 "$scratch/$h" \
        > "$scratch/$h.log" 2>&1; then
      tail -40 "$scratch/$h.log"
      mkdir -p fuzz-artifacts && cp -r "$scratch/$h-artifacts/." fuzz-artifacts/ || true
      echo "$h: FAILED (artifacts in fuzz-artifacts/)"
      return 1
    fi
    read=$(seeds_read "$scratch/$h.log")
    if [ -z "$read" ] || [ "$read" -eq 0 ]; then
      grep '^INFO' "$scratch/$h.log" | head -20 || true
      echo "$h: FAILED (started without its seeds: read ${read:-no} files of fuzz/corpus/$h)"
      return 1
    fi
    echo "seeds read: $read"
    grep -E "stat::number_of_executed_units|Done" "$scratch/$h.log" | tail -2 || true
  } > "$scratch/$h.report" 2>&1
}

jobs=${KAB_FUZZ_JOBS:-$(nproc)}
running=0
for h in "${harnesses[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  ( if fuzz_one "$h"; then echo 0; else echo 1; fi > "$scratch/$h.status" ) &
  running=$((running + 1))
done
wait
for h in "${harnesses[@]}"; do
  cat "$scratch/$h.report"
  [ "$(cat "$scratch/$h.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
