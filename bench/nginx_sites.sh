#!/bin/sh
# Benchmark of a site save at many sites, run by hand (not part of the tests):
#   bench/nginx_sites.sh [path-to-varnoke] [sites] [rounds]
# Lays out Debian's nginx in a temporary root whose configuration holds
# that many sites (300 by default) on one port, starts the panel there,
# logs in and starts Nginx through it. Then, side by side, each round times
# one site save (PUT /api/sites/{id}: a new remark and domain, so one site's
# file changes and Nginx is tested and reloaded) and one `nginx -t` of the
# same files, the same command the panel runs. Also timed: the panel's
# start until it answers (the first start writes every site's files, the
# second finds them as they are), GET /api/overview and GET /api/sites.
# Prints the medians for bench/README.md.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
sites=${2:-300}
rounds=${3:-7}
work=$(mktemp -d)
chmod 755 "$work"
panel=""
cleanup() {
  if [ -n "$panel" ]; then
    curl -s -o /dev/null -X POST -H "Cookie: vq_sid=$sid" -H "X-CSRF-Token: $csrf" \
      "$base/api/services/nginx/stop" 2>/dev/null || true
    kill "$panel" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  if [ -n "${VQ_BENCH_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

root="$work/root"
"$here/scripts/layout-components.sh" "$root" >/dev/null
# Nginx alone: the panel starts every installed component two seconds after
# its own start, and a JVM or MariaDB coming up would be timed with the saves.
for other in "$root"/service/linux/*; do
  [ "$(basename "$other")" = nginx ] || rm -rf "$other"
done
pport=$(free_port)
nport=$(free_port)
sport=$(free_port)
mkdir -p "$root/panel/config" "$root/panel/logs"
python3 - "$root/panel/config/config.json" "$pport" "$nport" "$sport" "$sites" <<'PY'
import json, sys
out, pport, nport, sport, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sites = [{"id": "%012x" % (i + 1), "name": "site%04d" % i,
          "domain": "site%04d.bench.test www.site%04d.bench.test" % (i, i),
          "root": "www/site%04d" % i, "port": sport, "php": False} for i in range(n)]
json.dump({"port": pport, "panel": {"bind": "127.0.0.1"}, "nginx": {"port": nport},
           "sites": sites}, open(out, "w"), indent=2)
PY
base="http://127.0.0.1:$pport"
# The seconds until the panel answers, in $started.
start_panel() {
  a=$(now)
  VQ_ADMIN_PASSWORD=bench-password "$bin" -root "$root" >>"$work/panel.out" 2>&1 &
  panel=$!
  until curl -s -o /dev/null "$base/api/session"; do sleep 0.05; done
  started=$(echo "$(now) - $a" | bc)
}
start_panel
first_start=$started
kill "$panel"
wait "$panel" 2>/dev/null || true
start_panel
second_start=$started
login=$(curl -s -c "$work/cookies" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "$base/api/login")
sid=$(awk '$6 == "vq_sid" {print $7}' "$work/cookies")
csrf=$(printf '%s' "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf"])')
call() {
  method=$1
  shift
  curl -s -o "$work/answer" -w '%{time_total}' -X "$method" -H "Cookie: vq_sid=$sid" \
    -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' "$@"
}
call POST "$base/api/services/nginx/start" >/dev/null
grep -q '"ok":true' "$work/answer" || { cat "$work/answer"; exit 1; }

# As on a running server, the files written at start-up are some seconds old
# when a site is saved: the panel rereads only files changed within the
# last two seconds (see bench/README.md).
sleep 3
prefix="$root/service/linux/nginx"
conf="$root/panel/config/nginx/nginx.conf"
[ -f "$conf" ] || conf=$(find "$root" -name nginx.conf -path '*config*' | head -n 1)
: >"$work/saves"
: >"$work/tests"
i=0
while [ "$i" -lt "$rounds" ]; do
  # Nginx's master rests 100 ms after it starts the workers of a reload
  # before it looks at signals again: a save within that time of the last
  # one waits for the rest of it. Saves by hand are further apart.
  sleep 0.2
  call PUT -d "{\"domain\":\"site0000.bench.test r$i.bench.test\",\"port\":$sport,\"remark\":\"round $i\"}" \
    "$base/api/sites/000000000001" >>"$work/saves"
  echo >>"$work/saves"
  grep -q 'Nginx 配置已重载' "$work/answer" || { cat "$work/answer"; exit 1; }
  a=$(now)
  "$prefix/sbin/nginx" -t -q -p "$prefix" -c "$conf"
  b=$(now)
  echo "$b - $a" | bc >>"$work/tests"
  i=$((i + 1))
done
: >"$work/overview"
: >"$work/list"
i=0
while [ "$i" -lt "$rounds" ]; do
  call GET "$base/api/overview" >>"$work/overview"
  echo >>"$work/overview"
  call GET "$base/api/sites" >>"$work/list"
  echo >>"$work/list"
  i=$((i + 1))
done

save=$(median <"$work/saves")
test=$(median <"$work/tests")
echo "sites: $sites (rounds: $rounds, load average: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  start-up until the panel answers, first: $(printf '%.3f' "$first_start") s, second: $(printf '%.3f' "$second_start") s"
echo "  site save (median):   $save s"
echo "  nginx -t (median):    $test s"
echo "  save / nginx -t:      $(echo "$save / $test" | bc -l | xargs printf '%.2f')"
echo "  GET /api/overview:    $(median <"$work/overview") s"
echo "  GET /api/sites:       $(median <"$work/list") s"
