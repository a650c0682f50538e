# Sourced by the benchmarks that drive the panel through its API: a work
# folder removed at the end with everything started, the panel on a root
# and a free loopback port, logged in, and the helpers that time calls.
#   . "$(dirname "$0")/panel_session.sh"
#   bench_work /tmp/vq-x-bench        -> $work, cleaned up at exit
#   bench_panel "$bin" "$root"        -> $panel (pid), $base, $cookies, $csrf
#   call /api/files/extract '{...}'   (fails unless the answer is ok)
pids=""
bench_cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
bench_work() {
  work=$(mktemp -d "$1.XXXXXX")
  trap bench_cleanup EXIT INT TERM
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
hwm() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.3f", b - a}'; }
best() { printf '%s\n' "$@" | sort -n | head -1; }

bench_panel() {
  port=$(free_port)
  mkdir -p "$2/panel/config"
  printf '{"port": %s, "panel": {"bind": "127.0.0.1"}}' "$port" >"$2/panel/config/config.json"
  VQ_ADMIN_PASSWORD=bench-password "$1" -root "$2" >"$work/panel.out" 2>&1 &
  panel=$!
  pids="$pids $panel"
  base="http://127.0.0.1:$port"
  for _ in $(seq 200); do
    curl -s -o /dev/null "$base/api/session" && break
    sleep 0.05
  done
  cookies="$work/cookies"
  csrf=$(curl -s -c "$cookies" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-password"}' "$base/api/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf"])')
}

call() {
  curl -s -b "$cookies" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -d "$2" "$base$1" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d.get("ok"), d'
}
