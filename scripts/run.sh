#!/usr/bin/env bash
# Installs what building and running need and is missing, builds, and starts
# the chat BBS on the default site. Once the server listens it names the
# addresses it serves (the default site's: telnet 127.0.0.1 2323,
# ssh -p 2222 NAME@127.0.0.1, http://127.0.0.1:8023/); options are kabhost
# serve's (--listen, --ssh-listen, --web-listen, --lines).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAB_TESTS=OFF -DKAB_BENCH=OFF
echo "KAB is starting on the site in site/ (Ctrl-C stops it)"
exec bash scripts/serve.sh build/kabhost --site site "$@"
