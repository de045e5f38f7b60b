#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from .clang-format: lists
# every such file and exits 1. Only files git knows are looked at, so build
# trees, node_modules and the like never count. Fix a file with
# `clang-format -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format is missing (bash scripts/deps.sh --test installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
# clang-format names each place that differs as "FILE:LINE:COL: error: ...".
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 clang-format --dry-run --Werror 2>&1 || true)
mapfile -t differ < <(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if ((${#differ[@]})); then
  echo "check_format: ${#differ[@]} of ${#files[@]} C/C++ files differ from .clang-format:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
if printf '%s\n' "$report" | grep -q .; then
  printf '%s\n' "$report" >&2 # clang-format failed otherwise (a file it cannot read)
  exit 1
fi
echo "check_format: all ${#files[@]} C/C++ files follow .clang-format"
