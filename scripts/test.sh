#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# bounded run of every fuzzing harness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DKAB_SANITIZE=ON -DKAB_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900

if [ -f fuzz/run.sh ]; then
  bash fuzz/run.sh "${KAB_FUZZ_SECONDS:-60}"
fi
