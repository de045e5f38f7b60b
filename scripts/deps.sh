#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing KAB need,
# but only those that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libtelnet-dev libcrypt-dev
          python3 python3-pyte ngircd telnet gnuplot-nox clang-format
          libssh-dev openssh-client python3-paramiko libssl-dev openssl
          libboost-dev chromium fonts-dejavu-core nginx
          dosfstools exfat-fuse exfatprogs dpkg-dev lintian)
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
