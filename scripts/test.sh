#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the format check, the
# normal build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of every fuzzing harness. All
# three builds fail on a compiler warning in the project's own code.
#
# The sanitizer and fuzzing trees build (at a lower priority) while the
# normal tests run, which mostly wait on sockets and timers. Every phase is
# timed; a failing phase does not stop the later ones, and the summary at the
# end names each phase with its time and result. Exits 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test || exit 1
jobs=$(nproc)
logs=build-logs
mkdir -p "$logs"
summary=()
failed=0

# phase NAME COMMAND...: runs the command, notes its time and result.
phase() {
  local name=$1 start=$SECONDS rc
  shift
  echo "=== $name"
  "$@"
  rc=$?
  summary+=("$(printf '%-22s %4d s  %s' "$name" $((SECONDS - start)) \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")")
  [ $rc -eq 0 ] || failed=1
  return $rc
}

# configure DIR OPTIONS...: a build tree that treats warnings as errors.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKAB_WERROR=ON "$@" >"$logs/$dir-configure.log" 2>&1 ||
    { cat "$logs/$dir-configure.log"; return 1; }
}

# Both trees the normal tests do not need, one after the other, at a lower
# priority than the tests; the output goes to build-logs/ (shown on failure).
background_builds() {
  local rc=0
  nice -n 10 cmake --build build-asan -j"$jobs" >"$logs/build-asan.log" 2>&1 || rc=1
  mapfile -t harnesses < build-fuzz/fuzz/harnesses.txt
  nice -n 10 cmake --build build-fuzz -j"$jobs" --target "${harnesses[@]}" \
    >"$logs/build-fuzz.log" 2>&1 || rc=$((rc | 2))
  return $rc
}

configure_all() {
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DKAB_SANITIZE=ON -DKAB_BENCH=OFF &&
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_FUZZ=ON -DKAB_TESTS=OFF -DKAB_BENCH=OFF \
      -DKAB_SANITIZE=ON
}

phase "format check" bash scripts/check_format.sh
if ! phase "configure" configure_all; then
  printf '%s\n' "${summary[@]}"
  exit 1
fi

if phase "build" cmake --build build -j"$jobs"; then
  background_builds &
  builds=$!
  phase "tests" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
  echo "=== waiting for the sanitizer and fuzzing builds"
  start=$SECONDS
  wait $builds
  rc=$?
  (( rc & 1 )) && tail -60 "$logs/build-asan.log"
  (( rc & 2 )) && tail -60 "$logs/build-fuzz.log"
  summary+=("$(printf '%-22s %4d s  %s' "sanitizer+fuzz builds" $((SECONDS - start)) \
    "$([ $rc -eq 0 ] && echo "ok (waited for after the tests)" || echo "FAILED ($rc)")")")
  [ $rc -eq 0 ] || failed=1
  if (( (rc & 1) == 0 )); then
    phase "sanitizer tests" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
  fi
  if (( (rc & 2) == 0 )) && [ -f fuzz/run.sh ]; then
    phase "fuzzing" env KAB_FUZZ_CONFIGURED=1 bash fuzz/run.sh "${KAB_FUZZ_SECONDS:-280}"
  fi
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $failed
