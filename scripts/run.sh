#!/usr/bin/env bash
# Installs what the build needs, builds the server and starts the daemon with its SQLite default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_TESTS=OFF -DVX_BENCH=OFF >/dev/null
# Everything, not only the program: the data directories beside it are targets of their own.
cmake --build build -j"$(nproc)"
exec build/voxmantle/voxmantled "$@"
