#!/bin/sh
# Load benchmark of the panel's HTTP core, run by hand (not part of the tests):
#   bench/http_load.sh [path-to-varnoke]
# Starts the panel on a temporary root and a free loopback port, then measures
# GET /api/session without and with a live session, GET /api/overview, the
# same with 1,000 idle keep-alive connections held open, and the resident
# memory idle and under load. Needs wrk (installed by scripts/setup.sh).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; kill $idle_pid 2>/dev/null || true; rm -rf "$root"' EXIT
idle_pid=0
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/panel/config"
printf '{"port": %s, "panel": {"bind": "127.0.0.1"}}' "$port" >"$root/panel/config/config.json"
export VQ_ADMIN_PASSWORD=bench-password
start=$(date +%s%N)
"$bin" -root "$root" >"$root/panel.out" 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/api/session"; do sleep 0.01; done
echo "first answer after $(( ($(date +%s%N) - start) / 1000000 )) ms"
sleep 1
echo "idle RSS: $(awk '/VmRSS/{print $2" "$3}' /proc/$pid/status)"

base="http://127.0.0.1:$port"
cookies=$(mktemp)
curl -s -c "$cookies" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "$base/api/login" >/dev/null
sid=$(awk '$6=="vq_sid"{print $7}' "$cookies")
rm -f "$cookies"

run() {
  echo "== $1"
  shift
  wrk -t4 -c100 -d10s --latency "$@" | grep -E 'Requests/sec|99%|Latency'
  echo "RSS under load: $(awk '/VmRSS/{print $2" "$3}' /proc/$pid/status)"
}
run "GET /api/session, no session" "$base/api/session"
run "GET /api/session, live session" -H "Cookie: vq_sid=$sid" "$base/api/session"
run "GET /api/overview" -H "Cookie: vq_sid=$sid" "$base/api/overview"

python3 - "$port" <<'PY' &
import socket, sys, time
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /api/session HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(65536)  # one answer, then the connection idles in keep-alive
    conns.append(s)
time.sleep(60)
PY
idle_pid=$!
sleep 2
run "GET /api/session with 1000 idle connections" -H "Cookie: vq_sid=$sid" "$base/api/session"
