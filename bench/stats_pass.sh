#!/bin/sh
# Benchmark of the traffic statistics' counting pass, run by hand (not part
# of the tests):
#   bench/stats_pass.sh [path-to-varnoke] [lines]
# Generates an access log in Nginx's "main" format (1,000,000 lines by
# default: 2,000 addresses, 40 user agents, pages, static files, crawlers,
# 404s, the last 7 days), starts the panel pinned to one core on a temporary
# root with one site whose log it is, and times GET /api/stats: the first
# pass reads the whole log, a second one nothing, a third the 10,000 lines
# appended meanwhile. Then Debian's goaccess (installed here when missing)
# reads the same file, pinned to one core as well. Prints lines per second
# and the panel's peak resident memory for bench/README.md.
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

if ! command -v goaccess >/dev/null 2>&1; then
  # Only where no package may start a service (policy-rc.d answers 101).
  rc=0
  /usr/sbin/policy-rc.d >/dev/null 2>&1 || rc=$?
  if [ "$rc" -ne 101 ]; then
    echo "goaccess is missing; install it (apt-get install goaccess) and run again" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 goaccess >/dev/null
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
hwm() { awk '/VmHWM/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }
now() { date +%s.%N; }

# The log: fixed seed, so every run reads the same bytes.
gen() {
  python3 - "$1" "$2" "$3" <<'PY'
import random, sys, datetime
n, out, start = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rnd = random.Random(start + 7)
agents = [f"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/{100+i}.0 Safari/537.36" for i in range(20)]
agents += [f"Mozilla/5.0 (Linux; Android {10+i}; Pixel) AppleWebKit/537.36 Mobile Safari/537.36" for i in range(8)]
agents += [f"Mozilla/5.0 (iPhone; CPU iPhone OS 17_{i} like Mac OS X) Mobile/15E148" for i in range(6)]
agents += ["Mozilla/5.0 (Linux; Android 13) MicroMessenger/8.0.40", "Googlebot/2.1 (+http://www.google.com/bot.html)",
           "Mozilla/5.0 (compatible; bingbot/2.0)", "Baiduspider/2.0", "-", "curl/8.1"]
paths = ["/", "/index.php", "/blog/post-%d", "/static/app.js?v=%d", "/static/site.css", "/img/%d.png", "/api/list?page=%d", "/missing-%d"]
months = ["Jan","Feb","Mar","Apr","May","Jun","Jul","Aug","Sep","Oct","Nov","Dec"]
today = datetime.date.today()
days = [today - datetime.timedelta(days=k) for k in range(6, -1, -1)]
with open(out, "a") as f:
    buf = []
    for i in range(start, start + n):
        d = days[min(6, i * 7 // max(1, start + n))]
        p = rnd.choice(paths)
        if "%d" in p: p = p % rnd.randrange(500)
        status = 404 if p.startswith("/missing") else rnd.choice((200, 200, 200, 304, 302))
        t = f"{d.day:02d}/{months[d.month-1]}/{d.year}:{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d} +0800"
        buf.append(f'10.{rnd.randrange(8)}.{rnd.randrange(16)}.{rnd.randrange(16)} - - [{t}] "GET {p} HTTP/1.1" {status} {rnd.randrange(50000)} "https://example.test/" "{rnd.choice(agents)}"\n')
        if len(buf) == 10000:
            f.write("".join(buf)); buf = []
    f.write("".join(buf))
PY
}

root="$work/root"
mkdir -p "$root/panel/config" "$root/panel/logs" "$root/www/bench"
log="$root/panel/logs/access-bench.log"
gen "$lines" "$log" 0
size=$(stat -c %s "$log")
pport=$(free_port)
sport=$(free_port)
printf '{"port": %s, "panel": {"bind": "127.0.0.1"}, "sites": [{"id": "1", "name": "bench", "domain": "bench.test", "root": "%s", "port": %s}]}' \
  "$pport" "$root/www/bench" "$sport" >"$root/panel/config/config.json"
VQ_ADMIN_PASSWORD=bench-password taskset -c 0 "$bin" -root "$root" >"$work/panel.out" 2>&1 &
panel=$!
base="http://127.0.0.1:$pport"
for _ in $(seq 200); do curl -s -o /dev/null "$base/api/session" && break; sleep 0.05; done
cookies="$work/cookies"
curl -s -c "$cookies" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "$base/api/login" >/dev/null
sid=$(awk '$6=="vq_sid"{print $7}' "$cookies")
stats() { curl -s -o "$work/stats.json" -w '%{time_total}' -H "Cookie: vq_sid=$sid" "$base/api/stats"; }

first=$(stats)
reqs=$(python3 -c 'import json,sys; print(sum(d["reqs"] for d in [json.load(open(sys.argv[1]))["sites"][0]]))' "$work/stats.json")
again=$(stats)
gen 10000 "$log" "$lines"
third=$(stats)
store=$(stat -c %s "$root/panel/config/stats.json")
echo "log: $lines lines, $size bytes; counted today: $reqs; stats.json: $store bytes"
awk -v n="$lines" -v t="$first" 'BEGIN{printf "panel, first pass (whole log, one core): %.2f s, %.0f lines/s\n", t, n / t}'
awk -v t="$again" 'BEGIN{printf "panel, pass with nothing new: %.1f ms\n", t * 1000}'
awk -v t="$third" 'BEGIN{printf "panel, pass over 10,000 appended lines: %.1f ms\n", t * 1000}'
echo "panel peak resident memory: $(hwm $panel)"

# goaccess over the same lines (the appended ones cut off again), one core.
head -n "$lines" "$log" >"$work/same.log"
start=$(now)
taskset -c 0 goaccess "$work/same.log" --log-format=COMBINED --no-global-config -o "$work/report.json" >/dev/null 2>&1
end=$(now)
awk -v n="$lines" -v a="$start" -v b="$end" 'BEGIN{printf "goaccess 1.7 (one core, JSON report): %.2f s, %.0f lines/s\n", b - a, n / (b - a)}'
