#!/bin/sh
# Sets up the machine, builds the panel, lays the Debian components out under
# a demo root in the checkout (demo/) and runs the panel there on port 18080
# (http://127.0.0.1:18080). On the first run the MySQL data folder is
# initialised, as the MySQL page would do it, so all five components run.
# Ctrl-C ends the panel; the components keep running until
# `build/varnoke -root demo stop`.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
ninja -C "$here/build" varnoke
root="$here/demo"
bin="$here/build/varnoke"
mkdir -p "$root"
"$here/scripts/layout-components.sh" "$root" >/dev/null
export VQ_ADMIN_PASSWORD="${VQ_ADMIN_PASSWORD:-varnoke}"

"$bin" -root "$root" &
pid=$!
trap 'kill $pid 2>/dev/null || true' INT TERM

if [ ! -e "$root/data/mysql/mysql" ]; then
  # The panel writes my.ini at start-up; initialise the data folder with it,
  # then ask the panel to start MySQL.
  until [ -f "$root/panel/config/mysql/my.ini" ] && curl -s -o /dev/null http://127.0.0.1:18080/api/session; do
    kill -0 $pid 2>/dev/null || exit 1
    sleep 0.2
  done
  svc="$root/service/linux/mysql/bin"
  extra=""
  [ "$(id -u)" -eq 0 ] && extra="--user=root"
  (cd "$svc" && PATH="$svc:$PATH" ./mariadb-install-db --defaults-file="$root/panel/config/mysql/my.ini" \
    --auth-root-authentication-method=normal --skip-test-db $extra >"$root/panel/logs/mysql-init.log" 2>&1) ||
    echo "MySQL 数据目录初始化失败，见 $root/panel/logs/mysql-init.log" >&2
  jar=$(mktemp)
  csrf=$(curl -s -c "$jar" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$VQ_ADMIN_PASSWORD\"}" http://127.0.0.1:18080/api/login |
    sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
  if [ -n "$csrf" ]; then
    curl -s -b "$jar" -H "X-CSRF-Token: $csrf" -X POST http://127.0.0.1:18080/api/services/mysql/start >/dev/null || true
  fi
  rm -f "$jar"
fi
wait $pid
