#!/bin/sh
# Archive benchmark of the file manager, run by hand (not part of the tests):
#   bench/archive_bench.sh [path-to-varnoke] [rounds]
# Generates about 1 GB in 4,000 files (half of each file random bytes, half
# repetitive text, in 40 folders) under a temporary root in /tmp, packs it
# with bsdtar into a zip and a tar.gz, and then, rounds interleaved,
# extracts each archive and packs the folder into a new zip through the
# panel's API (POST /api/files/extract, POST /api/files/zip) and with
# bsdtar on the same files. Prints the best time of each and the panel's
# peak resident memory before and after. Deletes everything it made.
# Needs bsdtar (libarchive-tools), curl and python3 (scripts/setup.sh).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/varnoke}
rounds=${2:-3}
. "$here/bench/panel_session.sh"
bench_work /tmp/vq-archive-bench

root="$work/root"
echo "generating the data..."
python3 - "$root/data" <<'PY'
import os, sys
base = sys.argv[1]
text = b"".join(b"line %06d of a generated text file, the same words again and again\n" % i for i in range(2000))
for d in range(40):
    folder = os.path.join(base, "dir%02d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "file%03d.bin" % f), "wb") as out:
            out.write(os.urandom(131072))
            out.write(text[:131072])
PY
du -sh "$root/data" | awk '{print "data: " $1 " in 4000 files"}'
(cd "$root" && bsdtar --format zip -cf data.zip data && bsdtar -czf data.tar.gz data)
ls -l "$root/data.zip" "$root/data.tar.gz" | awk '{printf "%s %.0f MB\n", $9, $5 / 1048576}'

bench_panel "$bin" "$root"
before=$(hwm "$panel")

zp="" zb="" gp="" gb="" pp="" pb=""
for r in $(seq "$rounds"); do
  rm -rf "$root/x1" "$root/x2" "$root/p1.zip" "$root/p2.zip"
  t=$(now); mkdir -p "$root/x2" && bsdtar -xf "$root/data.zip" -C "$root/x2"; zb="$zb $(since "$t")"
  t=$(now); call /api/files/extract '{"path":"data.zip","target":"x1"}'; zp="$zp $(since "$t")"
  rm -rf "$root/x1" "$root/x2"
  t=$(now); call /api/files/extract '{"path":"data.tar.gz","target":"x1"}'; gp="$gp $(since "$t")"
  t=$(now); mkdir -p "$root/x2" && bsdtar -xf "$root/data.tar.gz" -C "$root/x2"; gb="$gb $(since "$t")"
  t=$(now); call /api/files/zip '{"dir":"","paths":["data"],"name":"p1.zip"}'; pp="$pp $(since "$t")"
  t=$(now); (cd "$root" && bsdtar --format zip -cf p2.zip data); pb="$pb $(since "$t")"
  echo "round $r done"
done
after=$(hwm "$panel")
diff -r "$root/x1" "$root/x2" >/dev/null && echo "extracted trees identical"
ls -l "$root/p1.zip" "$root/p2.zip" | awk '{printf "%s %.0f MB\n", $9, $5 / 1048576}'

echo
echo "| operation | panel (s, best of $rounds) | bsdtar | panel/bsdtar |"
echo "|---|---|---|---|"
row() {
  awk -v n="$1" -v p="$2" -v b="$3" 'BEGIN{printf "| %s | %.2f | %.2f | %.2f |\n", n, p, b, p / b}'
}
# shellcheck disable=SC2086
row "extract data.zip" "$(best $zp)" "$(best $zb)"
# shellcheck disable=SC2086
row "extract data.tar.gz" "$(best $gp)" "$(best $gb)"
# shellcheck disable=SC2086
row "pack the folder into a zip" "$(best $pp)" "$(best $pb)"
echo
echo "panel peak resident memory: $((before / 1024)) MB before, $((after / 1024)) MB after"
