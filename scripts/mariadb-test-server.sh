#!/usr/bin/env bash
# Starts a private MariaDB server for the tests of the MySQL back end, or reuses the one started
# before, and prints its connection settings as shell assignments:
#   eval "$(scripts/mariadb-test-server.sh)"
# The server keeps its data under VX_MYSQL_TEST_DIR (default /tmp/vx-mariadb-test), listens on its
# own socket and on 127.0.0.1 only, and holds a user that may create and drop the databases whose
# names begin with "voxmantle_test" (each test makes one of its own). Its password is random, made
# at the first start and kept, readable by the owner only, in the directory.
set -euo pipefail

base=${VX_MYSQL_TEST_DIR:-/tmp/vx-mariadb-test}
socket=$base/mysqld.sock
envfile=$base/connection.env
admin=$(id -un)  # the installer gives the account that owns the data socket login as admin

log() { echo "mariadb-test-server: $*" >&2; }

find_tool() {
  local name
  for name in "$@"; do
    command -v "$name" 2>/dev/null && return 0
    [[ -x /usr/sbin/$name ]] && { echo "/usr/sbin/$name"; return 0; }
  done
  return 1
}

if ! find_tool mariadbd mysqld >/dev/null; then
  log "installing mariadb-server"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq mariadb-server >&2
fi
server=$(find_tool mariadbd mysqld)
admin_tool=$(find_tool mariadb-admin mysqladmin)
client=$(find_tool mariadb mysql)
install_db=$(find_tool mariadb-install-db mysql_install_db)

ping() { "$admin_tool" --no-defaults --socket="$socket" -u"$admin" ping >/dev/null 2>&1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

mkdir -p "$base"
chmod 700 "$base"

if ping && [[ -s $envfile ]]; then
  cat "$envfile"
  exit 0
fi

if [[ ! -d $base/data/mysql ]]; then
  log "creating the data directory $base/data"
  "$install_db" --no-defaults --datadir="$base/data" --user="$admin" \
    --auth-root-authentication-method=socket --skip-test-db >"$base/install.log" 2>&1 ||
    { cat "$base/install.log" >&2; exit 1; }
fi

if ! ping; then
  # Below the kernel's ephemeral range, so that no socket bound to port 0 meanwhile takes it.
  port=23306
  while port_in_use "$port"; do port=$((port + 1)); done
  log "starting the server on 127.0.0.1:$port"
  # Test data only: durability traded for speed.
  setsid "$server" --no-defaults --datadir="$base/data" --socket="$socket" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$base/mysqld.pid" --log-error="$base/error.log" --user="$admin" \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 --skip-log-bin \
    </dev/null >/dev/null 2>&1 &
  echo "$port" >"$base/port"
  for _ in $(seq 1 120); do
    ping && break
    sleep 0.5
  done
  ping || { log "the server did not answer within 60 s"; tail -n 30 "$base/error.log" >&2 || true; exit 1; }
fi

port=$(cat "$base/port")
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
"$client" --no-defaults --socket="$socket" -u"$admin" <<SQL
CREATE USER IF NOT EXISTS 'voxmantle_test'@'localhost';
CREATE USER IF NOT EXISTS 'voxmantle_test'@'127.0.0.1';
ALTER USER 'voxmantle_test'@'localhost' IDENTIFIED BY '$password';
ALTER USER 'voxmantle_test'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`voxmantle\\_test%\`.* TO 'voxmantle_test'@'localhost';
GRANT ALL PRIVILEGES ON \`voxmantle\\_test%\`.* TO 'voxmantle_test'@'127.0.0.1';
SQL

(
  umask 077
  cat >"$envfile" <<ENV
export VX_MYSQL_HOST=127.0.0.1
export VX_MYSQL_PORT=$port
export VX_MYSQL_SOCKET=$socket
export VX_MYSQL_USER=voxmantle_test
export VX_MYSQL_PASSWORD=$password
export VX_MYSQL_DATABASE=voxmantle_test
ENV
)
cat "$envfile"
