#!/bin/sh
# A recycle bin of many entries, run by hand (not part of the tests):
#   bench/recycle_bench.sh [path-to-varnoke] [entries] [rounds]
# Fills panel/recycle with 200,000 entries (an empty file and its record
# each, as a deletion leaves them), then through the API:
# 1. GET /api/recycle pages 1 and 5,000 of 20 entries, rounds each;
# 2. one deletion (DELETE /api/files) timed while 4 clients list pages
#    without a pause, and the same deletion on its own;
# 3. the panel's resident memory idle before, at its peak, and after the
#    listings with the bin emptied again (POST /api/recycle/clear).
# Prints the median and the best of each. Deletes everything it made.
# Needs curl and python3.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
entries=${2:-200000}
rounds=${3:-5}
. "$here/bench/panel_session.sh"
bench_work "${VQ_BENCH_DIR:-/var/tmp}/vq-recycle-bench"
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
get() {  # path -> seconds
  t=$(now)
  curl -s -o "$work/answer" -b "$cookies" "$base$1"
  s=$(since "$t")
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d.get("ok") and d["items"], d' "$work/answer"
  echo "$s"
}
delete() {  # page path -> seconds
  t=$(now)
  curl -s -o "$work/deleted" -b "$cookies" -H "X-CSRF-Token: $csrf" -X DELETE "$base/api/files?path=$1"
  s=$(since "$t")
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d.get("ok"), d' "$work/deleted"
  echo "$s"
}

root="$work/root"
echo "generating $entries entries..."
python3 - "$root/panel/recycle" "$entries" <<'PY'
import json, os, sys, time
bin, n = sys.argv[1], int(sys.argv[2])
os.makedirs(bin)
start = time.time_ns() - n * 1000
for i in range(n):
    id = "%d_%06x" % (start + i * 1000, i)
    open(os.path.join(bin, id), "wb").close()
    with open(os.path.join(bin, id + ".json"), "w") as out:
        json.dump({"id": id, "name": "file-%06d.txt" % i, "originalPath": "www/s/file-%06d.txt" % i,
                   "isDir": False, "size": 0, "deletedAt": "2026-12-18T03:00:00+00:00", "source": "files"}, out)
PY
sync

bench_panel "$bin" "$root"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
idle=$(rss "$panel")
p1="" pl=""
for r in $(seq "$rounds"); do
  p1="$p1 $(get '/api/recycle?page=1&size=20')"
  pl="$pl $(get "/api/recycle?page=$((entries / 20))&size=20")"
done
echo "page 1 of 20:              median $(median $p1) s, best $(best $p1) s"
echo "page $((entries / 20)) of 20:         median $(median $pl) s, best $(best $pl) s"

alone=""
for r in $(seq "$rounds"); do
  mkdir -p "$root/www/d"
  : >"$root/www/d/victim-$r.txt"
  alone="$alone $(delete "www/d/victim-$r.txt")"
done
echo "a deletion alone:          median $(median $alone) s, best $(best $alone) s"

# Four clients listing without a pause while the deletions are timed.
(while :; do curl -s -o /dev/null -b "$cookies" "$base/api/recycle?page=3&size=20"; done) &
l1=$!
(while :; do curl -s -o /dev/null -b "$cookies" "$base/api/recycle?page=1&size=20"; done) &
l2=$!
(while :; do curl -s -o /dev/null -b "$cookies" "$base/api/recycle?page=900&size=20"; done) &
l3=$!
(while :; do curl -s -o /dev/null -b "$cookies" "$base/api/recycle?page=2&size=20"; done) &
l4=$!
pids="$pids $l1 $l2 $l3 $l4"
busy=""
for r in $(seq "$rounds"); do
  : >"$root/www/d/busy-$r.txt"
  busy="$busy $(delete "www/d/busy-$r.txt")"
done
kill $l1 $l2 $l3 $l4 2>/dev/null || true
wait $l1 $l2 $l3 $l4 2>/dev/null || true
echo "a deletion beside 4 lists: median $(median $busy) s, best $(best $busy) s"

peak=$(hwm "$panel")
curl -s -o /dev/null -b "$cookies" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
  -d '{}' "$base/api/recycle/clear"
get_empty=$(curl -s -b "$cookies" "$base/api/recycle?page=1&size=20")
echo "after clearing: $get_empty"
echo "resident memory: idle $idle KiB, peak $peak KiB, after $(rss "$panel") KiB (bin emptied)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
