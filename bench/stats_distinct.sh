#!/bin/sh
# Benchmark of the statistics under one attacker's IPv6 range, run by hand
# (not part of the tests):
#   bench/stats_distinct.sh [path-to-varnoke] [lines]
# Starts the panel on a temporary root with one site, looks at the
# statistics once (empty log), then appends 1,000,000 lines (by default)
# from as many distinct addresses of one /64, all today, and looks again:
# the pass that reads them, then a later look after 100 more such lines
# (what each look costs while the attack goes on). Prints the time of each
# look, the store's size and the bytes each later look wrote to it, and the
# panel's resident memory idle, after the looks and its peak, for
# bench/README.md.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
lines=${2:-1000000}
work=$(mktemp -d)
chmod 755 "$work"
panel=""
cleanup() {
  [ -n "$panel" ] && kill "$panel" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss() { awk '/VmRSS/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }
hwm() { awk '/VmHWM/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }

# n lines from address number `start` on, today.
gen() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys, datetime
n, out, start = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
months = ["Jan","Feb","Mar","Apr","May","Jun","Jul","Aug","Sep","Oct","Nov","Dec"]
d = datetime.date.today()
t = f"{d.day:02d}/{months[d.month-1]}/{d.year}:12:00:00 +0800"
with open(out, "a") as f:
    buf = []
    for i in range(start, start + n):
        buf.append(f'2001:db8:1:2:{i >> 32 & 0xffff:x}:{i >> 16 & 0xffff:x}:{i & 0xffff:x}:1 - - [{t}] "GET /?p={i} HTTP/1.1" 200 512 "-" "Mozilla/5.0 (X11; Linux x86_64) bot/{i % 7}"\n')
        if len(buf) == 10000:
            f.write("".join(buf)); buf = []
    f.write("".join(buf))
PY
}

root="$work/root"
mkdir -p "$root/panel/config" "$root/panel/logs" "$root/www/bench"
log="$root/panel/logs/access-bench.log"
: >"$log"
pport=$(free_port)
sport=$(free_port)
printf '{"port": %s, "panel": {"bind": "127.0.0.1"}, "sites": [{"id": "1", "name": "bench", "domain": "bench.test", "root": "%s", "port": %s}]}' \
  "$pport" "$root/www/bench" "$sport" >"$root/panel/config/config.json"
VQ_ADMIN_PASSWORD=bench-password "$bin" -root "$root" >"$work/panel.out" 2>&1 &
panel=$!
base="http://127.0.0.1:$pport"
for _ in $(seq 200); do curl -s -o /dev/null "$base/api/session" && break; sleep 0.05; done
cookies="$work/cookies"
curl -s -c "$cookies" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "$base/api/login" >/dev/null
sid=$(awk '$6=="vq_sid"{print $7}' "$cookies")
stats() { curl -s -o "$work/answer.json" -w '%{time_total}' -H "Cookie: vq_sid=$sid" "$base/api/stats"; }
store() { du -sb "$root/panel/config/stats" 2>/dev/null | cut -f1; }
# Bytes of the store's files written since the marker was touched.
written() { find "$root/panel/config/stats" -type f -newer "$work/marker" -printf '%s\n' | awk '{n += $1} END {print n + 0}'; }

stats >/dev/null
idle=$(rss $panel)
gen "$lines" "$log" 0
first=$(stats)
size1=$(store)
figures=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["sites"][0]; print(s["reqs"], s["ip"], s.get("ipEstimated", "-"), s["uv"])' "$work/answer.json")
gen 100 "$log" "$lines"
touch "$work/marker"; sleep 0.01
later=$(stats)
w1=$(written)
gen 100 "$log" $((lines + 100))
touch "$work/marker"; sleep 0.01
later2=$(stats)
w2=$(written)
echo "lines: $lines distinct addresses; reqs ip ipEstimated uv: $figures"
awk -v t="$first" 'BEGIN{printf "look that reads them: %.2f s\n", t}'
awk -v a="$later" -v b="$later2" 'BEGIN{printf "later looks (100 more lines each): %.3f s, %.3f s\n", a, b}'
echo "store: $size1 bytes after the pass, $(store) bytes after the later looks, which wrote $w1 and $w2 bytes"
echo "panel resident memory: idle $idle, after the looks $(rss $panel), peak $(hwm $panel)"
