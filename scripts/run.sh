#!/usr/bin/env bash
# Installs what is missing, builds, and starts the chat BBS on the default site.
# Callers connect with: telnet 127.0.0.1 2323, ssh -p 2222 NAME@127.0.0.1, or a
# browser at http://127.0.0.1:8023/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_TESTS=OFF -DKAB_BENCH=OFF
echo "KAB is starting: telnet 127.0.0.1 2323, ssh -p 2222 NAME@127.0.0.1, or http://127.0.0.1:8023/ in a browser (Ctrl-C stops it)"
exec build/kabhost serve --site site "$@"
