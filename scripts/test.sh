#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test.
# BUILD_DIR and CMAKE_ARGS choose another build (the sanitizer build of CI uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The MySQL back end's tests need a MariaDB server: under CI=true they fail without one, elsewhere
# they are skipped.
if mysql_env=$(scripts/mariadb-test-server.sh); then
  eval "$mysql_env"
elif [[ ${CI:-} == true ]]; then
  exit 1
else
  echo "warning: no MariaDB test server; the MySQL storage tests will be skipped" >&2
fi
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
