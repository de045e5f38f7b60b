#!/usr/bin/env bash
# Builds the Debian package kab_VERSION_amd64.deb from the tree: installs what
# is missing, builds in a tree of its own (build-deb) with Debian's hardening
# flags, packages it with CPack and names the file. Install it with
#   sudo dpkg -i build-deb/kab_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_TESTS=OFF \
  -DKAB_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" >/dev/null
# As many jobs as Ninja takes by default, or CMAKE_BUILD_PARALLEL_LEVEL.
cmake --build build-deb
(cd build-deb && cpack -G DEB >/dev/null)
ls build-deb/kab_*_amd64.deb
