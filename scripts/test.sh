#!/bin/sh
# Sets up the machine, builds everything and runs every test.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DVQ_WERROR=ON >/dev/null
ninja -C "$here/build"
# The Windows libraries (a cold build takes minutes, many more on a loaded
# machine) are built here rather than inside the Wine test's time limit;
# the test finds them in the cache.
"$here/scripts/build-win-deps.sh" >/dev/null
cd "$here/build"
exec ctest --output-on-failure -j4
