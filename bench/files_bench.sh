#!/bin/sh
# Many small files and large folders through the file manager, run by hand
# (not part of the tests):
#   bench/files_bench.sh [path-to-varnoke] [rounds]
# 1. 5,000 small files (1 to 4 KiB, in 50 folders) packed by bsdtar into a
#    tar.gz and a zip; rounds interleaved, each archive extracted through
#    POST /api/files/extract (which answers once what it placed is on the
#    disk) and with `bsdtar -xf` followed by one `sync`, into empty folders
#    on the same file system; and the tree copied by POST /api/files/paste
#    beside `cp -r` followed by one `sync`.
# 2. Folders of 50,000 and 200,000 empty files listed through GET /api/files
#    (the file manager page's call) with and without gzip, with the answer's
#    size, and the panel's peak and current resident memory around the
#    listings (8 of the 200,000 listings at once among them).
# Prints the median and the best time of each. Deletes everything it made. Needs bsdtar
# (libarchive-tools), curl and python3 (scripts/setup.sh).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
rounds=${2:-3}
. "$here/bench/panel_session.sh"
bench_work "${VQ_BENCH_DIR:-/var/tmp}/vq-files-bench"
# The request alone is timed; its answer is checked after the clock stops.
timed() {  # path, body -> seconds
  t=$(now)
  curl -s -o "$work/answer" -b "$cookies" -H "X-CSRF-Token: $csrf" \
    -H 'Content-Type: application/json' -d "$2" "$base$1"
  s=$(since "$t")
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d.get("ok"), d' "$work/answer"
  echo "$s"
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b / a}'; }

root="$work/root"
echo "generating the data..."
python3 - "$root/small" "$root/l50k" "$root/l200k" <<'PY'
import os, sys, random
random.seed(7)
small, l50, l200 = sys.argv[1:4]
for d in range(50):
    folder = os.path.join(small, "dir%02d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "file%03d.txt" % f), "wb") as out:
            out.write(os.urandom(random.randint(512, 2048)).hex().encode()[: random.randint(1024, 4096)])
for folder, n in ((l50, 50000), (l200, 200000)):
    os.makedirs(folder)
    for i in range(n):
        open(os.path.join(folder, "entry-%06d.txt" % i), "wb").close()
PY
(cd "$root" && bsdtar -czf small.tar.gz small && bsdtar --format zip -cf small.zip small)
sync

bench_panel "$bin" "$root"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
tp="" tb="" zp="" zb="" cp_="" cb=""
for r in $(seq "$rounds"); do
  rm -rf "$root/x1" "$root/x2" && sync
  t=$(now); mkdir -p "$root/x2" && bsdtar -xf "$root/small.tar.gz" -C "$root/x2" && sync; tb="$tb $(since "$t")"
  tp="$tp $(timed /api/files/extract '{"path":"small.tar.gz","target":"x1"}')"
  diff -r "$root/x1" "$root/x2"
  rm -rf "$root/x1" "$root/x2" && sync
  zp="$zp $(timed /api/files/extract '{"path":"small.zip","target":"x1"}')"
  t=$(now); mkdir -p "$root/x2" && bsdtar -xf "$root/small.zip" -C "$root/x2" && sync; zb="$zb $(since "$t")"
  diff -r "$root/x1" "$root/x2"
  rm -rf "$root/x1" "$root/x2" && mkdir -p "$root/x1" "$root/x2" && sync
  t=$(now); cp -r "$root/small" "$root/x2/" && sync; cb="$cb $(since "$t")"
  cp_="$cp_ $(timed /api/files/paste '{"op":"copy","paths":["small"],"dest":"x1"}')"
  diff -r "$root/x1" "$root/x2"
done
rm -rf "$root/x1" "$root/x2"
echo "load average after the copies: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "| operation (5,000 files) | panel median (s) | peer + sync median (s) | panel speed / peer speed | panel best | peer best |"
echo "|---|---|---|---|---|---|"
row() {  # label, panel times, peer times (quoted lists)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$(median $2)" "$(median $3)" \
    "$(ratio "$(median $2)" "$(median $3)")" "$(best $2)" "$(best $3)"
}
row "extract small.tar.gz / bsdtar -xf" "$tp" "$tb"
row "extract small.zip / bsdtar -xf" "$zp" "$zb"
row "paste copy / cp -r" "$cp_" "$cb"

list() {  # folder, extra curl options
  curl -s -o "$work/answer" -w '%{size_download}' -b "$cookies" $2 "$base/api/files?path=$1"
}
echo
echo "| listing | median (s) | best (s) | answer (bytes) |"
echo "|---|---|---|---|"
for folder in l50k l200k; do
  for mode in plain gzip; do
    opts=""
    [ "$mode" = gzip ] && opts="--compressed"
    times="" size=0
    for r in $(seq "$rounds"); do
      t=$(now); size=$(list "$folder" "$opts"); times="$times $(since "$t")"
    done
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["ok"] and len(d["entries"]) > 0' "$work/answer"
    printf '| %s, %s | %s | %s | %s |\n' "$folder" "$mode" "$(median $times)" "$(best $times)" "$size"
  done
done

echo
before=$(kib "$panel" VmRSS)
hwm0=$(kib "$panel" VmHWM)
list l200k "" >/dev/null
one=$(kib "$panel" VmHWM)
after1=$(kib "$panel" VmRSS)
lists=""
for i in 1 2 3 4 5 6 7 8; do
  list l200k "" >/dev/null &
  lists="$lists $!"
done
for p in $lists; do wait "$p"; done
eight=$(kib "$panel" VmHWM)
after8=$(kib "$panel" VmRSS)
echo "| resident memory (KiB) | value |"
echo "|---|---|"
echo "| before the 200,000 listings (current) | $before |"
echo "| peak before them | $hwm0 |"
echo "| peak after one 200,000 listing | $one |"
echo "| current after it | $after1 |"
echo "| peak after 8 at once | $eight |"
echo "| current after them | $after8 |"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
