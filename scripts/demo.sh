#!/bin/sh
# Sets up the machine, builds the panel, lays the Debian components out under
# a demo root in the checkout (demo/) and runs the panel there on port 18080
# (http://127.0.0.1:18080). On the first run the demo's configuration binds
# the panel to the loopback address only (its password is a published one)
# and the MySQL data folder is initialised through the panel, as the MySQL
# page's button does it, so all five components run. When the demo ends (Ctrl-C, TERM or the panel's
# own exit) it runs the program's stop mode, so no component is left behind;
# a second demo of the same root, whose panel finds the root taken, ends
# without touching the first one's panel or components.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd -P)
"$here/scripts/setup.sh" run
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
ninja -C "$here/build" varnoke
root="$here/demo"
bin="$here/build/varnoke"
exe=$(readlink -f "$bin")
conf="$root/panel/config"
mkdir -p "$conf"
"$here/scripts/layout-components.sh" "$root" >/dev/null

# The first run only: later runs keep what was set on the page.
if [ ! -e "$conf/config.json" ]; then
  printf '{\n  "panel": {\n    "bind": "127.0.0.1"\n  }\n}\n' >"$conf/config.json.tmp"
  mv "$conf/config.json.tmp" "$conf/config.json"
fi
new_account=""
[ -e "$conf/pwd.conf" ] || new_account=1
password_from_env=""
[ -n "${VQ_ADMIN_PASSWORD:-}" ] && password_from_env=1
export VQ_ADMIN_PASSWORD="${VQ_ADMIN_PASSWORD:-varnoke}"

# Address and port as the configuration holds them; a wildcard address is
# reached over the loopback one.
set -- $(node -e '
  let c = {};
  try { c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); } catch {}
  let host = (c.panel && c.panel.bind) || "127.0.0.1";
  if (host === "0.0.0.0" || host === "::" || host === "[::]") host = "127.0.0.1";
  if (host.includes(":") && !host.startsWith("[")) host = "[" + host + "]";
  console.log(host, c.port > 0 ? c.port : 18080);' "$conf/config.json")
url="http://$1:$2"

# A restart from the page starts a new copy of the panel and ends the old
# one; the copy inherits the environment, so this run's mark tells the
# panels this demo started from those of another demo of the same root.
demo_run="$$-$(date +%s%N)"
export VARNOKE_DEMO_RUN="$demo_run"
panel_pids() {
  want=$(printf '%s\n%s' -root "$root")
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/exe" 2>/dev/null)" = "$exe" ] || continue
    [ "$(tr '\0' '\n' <"$d/cmdline" 2>/dev/null | tail -n +2)" = "$want" ] || continue
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "VARNOKE_DEMO_RUN=$demo_run" &&
      echo "${d#/proc/}"
  done
  return 0
}

# True while one of this demo's panels holds the listening socket of the
# port: another demo's panel may answer on the address meanwhile.
port_hex=$(printf '%04X' "$2")
own_listener() {
  inodes=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p=":$port_hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }')
  [ -n "$inodes" ] || return 1
  for p in $(panel_pids); do
    for i in $inodes; do
      ls -l "/proc/$p/fd" 2>/dev/null | grep -qF "socket:[$i]" && return 0
    done
  done
  return 1
}

# Set once this demo's panel served: only then are the root's components
# this demo's to stop (a panel that found the root taken started none).
served=""
finished=""
finish() {
  [ -z "$finished" ] || return 0
  finished=1
  trap '' INT TERM
  [ -n "$served" ] || ! own_listener || served=1
  pids=$(panel_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    n=0
    while [ -n "$(panel_pids)" ] && [ $n -lt 50 ]; do
      sleep 0.1
      n=$((n + 1))
    done
  fi
  [ -n "$served" ] || return 0
  echo "演示结束，正在停止全部组件: $bin -root $root stop"
  "$bin" -root "$root" stop || true
}

"$bin" -root "$root" &
pid=$!
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM

until own_listener && curl -s -o /dev/null "$url/api/session"; do
  if ! kill -0 $pid 2>/dev/null; then
    status=0
    wait $pid || status=$?
    finish
    exit $((status == 0 ? 1 : status))
  fi
  sleep 0.2
done
served=1

user=$(sed -n 's/^[[:space:]]*username[[:space:]]*=[[:space:]]*//p' "$conf/pwd.conf" 2>/dev/null | head -1)
if [ -n "$new_account" ] && [ -n "$password_from_env" ]; then
  password_note="VQ_ADMIN_PASSWORD 的值"
elif [ -n "$new_account" ]; then
  password_note="默认密码 varnoke（见 README；运行前设置 VQ_ADMIN_PASSWORD 可另定）"
else
  password_note="沿用已有账号的密码（首次运行时为 VQ_ADMIN_PASSWORD 的值，未设置则为 README 所写的默认密码 varnoke）"
fi
cat <<EOF
======================================
 演示面板已就绪: $url
 用户名: ${user:-admin}
 密码: $password_note
 按 Ctrl-C 结束演示，面板和全部组件会一起停止
======================================
EOF

# The panel's own set-up, as the MySQL page's button runs it, unless the
# panel says the data folder is ready: a folder that a set-up cut short
# left is not, and the set-up is done again whole. It marks the folder
# while it initialises, so no start of MySQL meets a half-made one, then
# starts MySQL and secures its root account.
jar=$(mktemp)
# The login travels on standard input, not on curl's command line.
csrf=$(node -e 'console.log(JSON.stringify({username: process.argv[1], password: process.env.VQ_ADMIN_PASSWORD}))' "${user:-admin}" |
  curl -s -c "$jar" -H 'Content-Type: application/json' --data-binary @- "$url/api/login" |
  sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
if [ -z "$csrf" ]; then
  echo "MySQL 数据目录初始化失败: 未能登录面板" >&2
else
  state=$(curl -s -b "$jar" "$url/api/mysql/status" || true)
  case "$state" in
    *'"initialized":true'*) ;;
    *)
      answer=$(curl -s -b "$jar" -H "X-CSRF-Token: $csrf" -X POST "$url/api/mysql/init" || true)
      case "$answer" in
        *'"ok":true'*) ;;
        *) echo "MySQL 数据目录初始化失败: ${answer:-面板无应答}" >&2 ;;
      esac
      ;;
  esac
fi
rm -f "$jar"

# The first copy, then any copy a restart from the page started.
status=0
wait $pid || status=$?
while [ -n "$(panel_pids)" ]; do
  sleep 1
done
finish
exit $status
