#!/bin/sh
# Load benchmark of the panel's HTTP core, run by hand (not part of the tests):
#   bench/http_load.sh [path-to-varnoke] [seconds-per-run]
# Starts the panel on a temporary root and a free loopback port, and beside
# it a cpp-httplib server (Debian's libcpp-httplib-dev, built here from
# bench/httplib_peer.cpp) and nginx (4 workers) answering the same bytes
# (taken from the panel) as files. Then, rounds interleaved, wrk -t4 against
# GET /api/session, the page and GET /api/overview at 100 and 1,000
# connections on each. Before those: 64 concurrent log pages of a 1 GB
# file without line breaks, and a round with 500 stalled-body clients and
# 1,000 idle connections held, timing normal requests. Prints a Markdown table for
# bench/README.md. Needs wrk, curl, nginx, python3 and the httplib package
# (installed by scripts/setup.sh).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
secs=${2:-10}
work=$(mktemp -d)
chmod 755 "$work"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_answer() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
rss() { awk '/VmRSS/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }
hwm() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

# The panel.
pport=$(free_port)
mkdir -p "$work/root/panel/config" "$work/root/panel/logs"
printf '{"port": %s, "panel": {"bind": "127.0.0.1"}}' "$pport" >"$work/root/panel/config/config.json"
VQ_ADMIN_PASSWORD=bench-password "$bin" -root "$work/root" >"$work/panel.out" 2>&1 &
panel=$!
pids="$pids $panel"
base="http://127.0.0.1:$pport"
wait_answer "$base/api/session"
cookies="$work/cookies"
curl -s -c "$cookies" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "$base/api/login" >/dev/null
sid=$(awk '$6=="vq_sid"{print $7}' "$cookies")
echo "panel idle: $(rss $panel)"

# 64 log pages at once of a 1 GB file without line breaks (first, so that
# the peak of resident memory is theirs).
truncate -s 1G "$work/root/panel/logs/nginx.log"
before=$(hwm $panel)
seq 64 | xargs -P64 -I{} curl -s -o /dev/null -H "Cookie: vq_sid=$sid" "$base/api/logs/nginx?page=1"
after=$(hwm $panel)
echo "64 log pages of a 1 GB file: peak resident memory $((before / 1024)) MB -> $((after / 1024)) MB"

# Stalled bodies and idle connections held while normal requests come.
python3 "$here/bench/hold_clients.py" "$pport" 500 1000 20 >"$work/hold.out" &
holder=$!
pids="$pids $holder"
for _ in $(seq 200); do
  grep -q ready "$work/hold.out" 2>/dev/null && break
  sleep 0.1
done
slowest() {
  worst=0
  for _ in $(seq 20); do
    t=$(curl -s -o /dev/null -w '%{time_total}' "$@")
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN{print (b > a) ? b : a}')
  done
  awk -v t="$worst" 'BEGIN{printf "%.1f ms", t * 1000}'
}
echo "with 500 stalled bodies and 1,000 idle connections held:"
echo "  slowest of 20 GET /api/session: $(slowest "$base/api/session")"
echo "  slowest of 20 GET /api/overview: $(slowest -H "Cookie: vq_sid=$sid" "$base/api/overview")"
echo "  slowest of 20 failed logins (300 ms pause): $(slowest -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"x"}' "$base/api/login")"
echo "  panel resident memory: $(rss $panel)"
wait "$holder" 2>/dev/null || true

# The same bytes for the peers.
mkdir -p "$work/files/api"
curl -s "$base/api/session" >"$work/files/api/session"
curl -s "$base/" >"$work/files/index"
curl -s -H "Cookie: vq_sid=$sid" "$base/api/overview" >"$work/files/api/overview"
cp "$work/files/api/session" "$work/files/session.json"
cp "$work/files/index" "$work/files/index.html"
cp "$work/files/api/overview" "$work/files/overview.json"
chmod -R a+rX "$work/files"

hport=$(free_port)
g++ -O2 -std=c++17 -o "$work/httplib_peer" "$here/bench/httplib_peer.cpp" \
  $(pkg-config --cflags --libs cpp-httplib) -pthread
"$work/httplib_peer" "$hport" "$work/files" &
pids="$pids $!"
wait_answer "http://127.0.0.1:$hport/api/session"

nport=$(free_port)
mkdir -p "$work/nginx-tmp"
cat >"$work/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/files;
    add_header Cache-Control no-store;
    location = / { default_type "text/html; charset=utf-8"; try_files /index =404; }
    location /api/ { default_type "application/json; charset=utf-8"; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids="$pids $!"
wait_answer "http://127.0.0.1:$nport/api/session"

# One wrk run: requests/s, p99 and errors (socket errors and non-2xx).
run() {
  out=$(wrk -t4 -c"$1" -d"${secs}s" --latency -H "Cookie: vq_sid=$sid" "$2" 2>&1)
  rps=$(echo "$out" | awk '/^Requests\/sec/{printf "%d", $2}')
  p99=$(echo "$out" | awk '$1=="99%"{print $2}')
  errs=$(echo "$out" | awk '/Socket errors/{gsub(",","");n=$4+$6+$8+$10} /Non-2xx/{m=$5} END{print n+m+0}')
  echo "$rps $p99 $errs"
}

# A first short run on each, so that none is measured while it warms up
# (cpp-httplib starts its 1,100 threads on the first connections).
for url in "$base/api/session" "http://127.0.0.1:$hport/api/session" "http://127.0.0.1:$nport/api/session"; do
  wrk -t4 -c1000 -d2s "$url" >/dev/null 2>&1
done

echo
echo "| request | connections | panel req/s (p99, errors) | httplib | nginx | panel/httplib | panel/nginx |"
echo "|---|---|---|---|---|---|---|"
for path in /api/session / /api/overview; do
  for conns in 100 1000; do
    set -- $(run "$conns" "$base$path")
    p_rps=$1 p_p99=$2 p_err=$3
    set -- $(run "$conns" "http://127.0.0.1:$hport$path")
    h_rps=$1 h_p99=$2 h_err=$3
    set -- $(run "$conns" "http://127.0.0.1:$nport$path")
    n_rps=$1 n_p99=$2 n_err=$3
    ratio_h=$(awk -v a="$p_rps" -v b="$h_rps" 'BEGIN{printf "%.2f", b ? a / b : 0}')
    ratio_n=$(awk -v a="$p_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", b ? a / b : 0}')
    echo "| \`GET $path\` | $conns | $p_rps ($p_p99, $p_err) | $h_rps ($h_p99, $h_err) | $n_rps ($n_p99, $n_err) | $ratio_h | $ratio_n |"
  done
done
echo "panel after the runs: $(rss $panel)"
# The panel gives freed memory back every 10 seconds.
sleep 15
echo "panel 15 s after the runs: $(rss $panel)"

