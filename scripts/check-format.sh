#!/bin/sh
# Every C++ file of src/ and tests/ as clang-format (.clang-format) writes
# it; the files that differ are named. 77 = skipped without clang-format.
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is missing"; exit 77; }
cd "$root"
find src tests \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run -Werror
