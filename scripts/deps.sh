#!/usr/bin/env bash
# Installs the Debian packages that building and running KAB need, but only
# those that are missing; with --test also the test tool chain (test.sh
# passes it): GoogleTest and the benchmarks, clang for the sanitizer and
# fuzzing builds, clang-format, Chromium for the browser test, paramiko,
# pyte and the telnet and SSH clients for the callers, ngircd, nginx,
# gnuplot, and the vfat and exFAT tools for chat directories without hard
# links. Uses sudo when not run as root.
#
# usage: deps.sh [--test]
set -euo pipefail

# Building kabhost, its plug-ins and the web page, and running them.
packages=(cmake ninja-build g++ python3
          libtelnet-dev libcrypt-dev libssh-dev libssl-dev libboost-dev
          libsystemd-dev pkg-config)
# Only the tests, the benchmarks and the fuzzers.
test_packages=(clang libclang-rt-14-dev clang-format
               libgtest-dev libgmock-dev libbenchmark-dev
               python3-pyte python3-paramiko telnet openssh-client openssl
               ngircd nginx gnuplot-nox chromium fonts-dejavu-core
               dosfstools exfat-fuse exfatprogs systemd logrotate
               dpkg-dev lintian)
case "${1:-}" in
--test) packages+=("${test_packages[@]}") ;;
"") ;;
*)
  echo "usage: $0 [--test]" >&2
  exit 2
  ;;
esac
# The web page's packages come from npm; a Node.js of another origin that
# brings its own npm is kept.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" </dev/null
  # ngircd and nginx start system-wide daemons on install; the benchmarks and
  # the browser test run their own.
  if command -v systemctl >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --now ngircd >/dev/null 2>&1 || true
    "${as_root[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi
