#!/bin/sh
# Benchmark of the process list and the widget's system record, run by hand
# (not part of the tests):
#   bench/sysinfo_load.sh [path-to-varnoke] [processes]
# Starts enough sleeping processes that the host has at least the given
# number (1,000 by default), starts the panel on a temporary root and a free
# loopback port, logs in, and times 30 requests each of
# GET /api/system/processes (after one that primes the samples) and
# GET /api/sysinfo with curl, printing the fastest, the median and the
# slowest. Needs curl and python3.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
want=${2:-1000}
. "$here/bench/panel_session.sh"
bench_work /tmp/vq-sysinfo-bench
cleanup() {
  [ -n "${sleepers:-}" ] && kill "$sleepers" 2>/dev/null || true
  bench_cleanup
}
trap cleanup EXIT INT TERM
count_procs() { ls /proc | grep -c '^[0-9][0-9]*$'; }

# Sleepers: one python parent forks the missing number of children that
# wait for it to end (a killed parent closes their pipe and they exit).
have=$(count_procs)
need=$((want - have))
if [ "$need" -gt 0 ]; then
  python3 - "$need" <<'PY' &
import os, sys, time
r, w = os.pipe()
for _ in range(int(sys.argv[1])):
    if os.fork() == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
os.close(r)
time.sleep(3600)
PY
  sleepers=$!
  for _ in $(seq 100); do
    [ "$(count_procs)" -ge "$want" ] && break
    sleep 0.1
  done
fi

bench_panel "$bin" "$work/root"
sid=$(awk '$6=="vq_sid"{print $7}' "$cookies")

timings() {
  for _ in $(seq 30); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: vq_sid=$sid" "$base$1"
  done | sort -n | awk '{t[NR]=$1} END {printf "fastest %.1f ms, median %.1f ms, slowest %.1f ms\n", t[1]*1000, t[int((NR+1)/2)]*1000, t[NR]*1000}'
}

echo "processes on the host: $(count_procs)"
curl -s -o /dev/null -H "Cookie: vq_sid=$sid" "$base/api/system/processes"
echo "GET /api/system/processes?sort=cpu: $(timings '/api/system/processes?sort=cpu')"
echo "GET /api/sysinfo: $(timings /api/sysinfo)"
