#!/bin/sh
# Extraction of many empty files, run by hand (not part of the tests):
#   bench/extract_many.sh [path-to-varnoke] [rounds] [files]
# Makes 200,000 empty files (by default) in 200 folders under a temporary
# root in /tmp, packs them with bsdtar into a tar and a zip, and then,
# rounds interleaved, extracts each archive through the panel's API
# (POST /api/files/extract, which syncs what it wrote before it answers)
# and with `bsdtar -xf` followed by `sync -f` on the same file system.
# Prints the best time of each, the load average, and the panel's resident
# memory idle, right after the extractions and its peak. Deletes everything
# it made. Needs bsdtar (libarchive-tools), curl and python3.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
rounds=${2:-3}
files=${3:-200000}
. "$here/bench/panel_session.sh"
bench_work /tmp/vq-extract-many
rss() { awk '/VmRSS/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }

root="$work/root"
python3 - "$root/many" "$files" <<'PY'
import os, sys
base, n = sys.argv[1], int(sys.argv[2])
per = max(1, n // 200)
for i in range(n):
    d = os.path.join(base, "d%03d" % (i // per))
    if i % per == 0:
        os.makedirs(d)
    open(os.path.join(d, "f%06d" % i), "wb").close()
PY
(cd "$root" && bsdtar -cf many.tar many && bsdtar --format zip -cf many.zip many)
rm -rf "$root/many"
ls -l "$root/many.tar" "$root/many.zip" | awk '{printf "%s %.1f MB\n", $9, $5 / 1048576}'

bench_panel "$bin" "$root"
idle=$(rss "$panel")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tp="" tb="" zp="" zb=""
for r in $(seq "$rounds"); do
  for kind in tar zip; do
    rm -rf "$root/x1" "$root/x2"
    t=$(now); call /api/files/extract "{\"path\":\"many.$kind\",\"target\":\"x1\"}"; p=$(since "$t")
    t=$(now); mkdir -p "$root/x2" && bsdtar -xf "$root/many.$kind" -C "$root/x2" && sync -f "$root/x2"; b=$(since "$t")
    if [ "$kind" = tar ]; then tp="$tp $p"; tb="$tb $b"; else zp="$zp $p"; zb="$zb $b"; fi
  done
  echo "round $r done"
done
after=$(rss "$panel")
diff -r "$root/x1" "$root/x2" >/dev/null && echo "extracted trees identical"
echo "load average: before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| archive of $files empty files | panel (s, best of $rounds) | bsdtar -xf + sync -f | bsdtar/panel |"
echo "|---|---|---|---|"
row() {
  awk -v n="$1" -v p="$2" -v b="$3" 'BEGIN{printf "| %s | %.2f | %.2f | %.2f |\n", n, p, b, b / p}'
}
# shellcheck disable=SC2086
row "many.tar" "$(best $tp)" "$(best $tb)"
# shellcheck disable=SC2086
row "many.zip" "$(best $zp)" "$(best $zb)"
echo
echo "panel resident memory: idle $idle, after the extractions $after, peak $(awk '/VmHWM/{printf "%.1f MB", $2/1024}' "/proc/$panel/status")"
