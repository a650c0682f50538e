#!/bin/sh
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer, apart
# from the main build, and runs each for a bounded time:
#   scripts/fuzz.sh [seconds-per-target] [build-folder]
# The test command runs it for 10 seconds a target (CTest's fuzz_short).
# A longer run by hand, for example half an hour a target:
#   scripts/fuzz.sh 1800
# Inputs that found new paths are kept in <build-folder>/corpus-<target>
# (seeded from tests/fuzz/corpus), and an input that crashes is written to
# <build-folder>/crash-<hash>; run it again with
#   build/fuzz/fuzz_request build/fuzz/crash-<hash>
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
out=${2:-$here/build/fuzz}
cxx=${VQ_FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx is missing (scripts/setup.sh installs it)" >&2
  exit 77
fi
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$here/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=None >"$out.configure.log" 2>&1 || {
    cat "$out.configure.log" >&2
    exit 1
  }
fi
ninja -C "$out" >"$out/build.log" 2>&1 || {
  cat "$out/build.log" >&2
  exit 1
}
for target in request multipart; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  log="$out/fuzz_$target.log"
  if ! "$out/fuzz_$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" -print_final_stats=1 "$corpus" "$here/tests/fuzz/corpus/$target" \
    >"$log" 2>&1; then
    tail -60 "$log" >&2
    exit 1
  fi
  runs=$(awk '/stat::number_of_executed_units/{print $2}' "$log")
  echo "fuzz_$target: $runs inputs in ${secs}s, no failure"
done
