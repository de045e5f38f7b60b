#!/usr/bin/env bash
# Installs what is missing, builds, and starts the chat BBS on the default site.
# Callers connect with: telnet 127.0.0.1 2323
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_TESTS=OFF -DKAB_BENCH=OFF
echo "KAB is starting on 127.0.0.1:2323 - connect with: telnet 127.0.0.1 2323 (Ctrl-C stops it)"
exec build/kabhost serve --site site "$@"
