#!/bin/sh
# Sets up the machine, builds everything and runs every test.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DVQ_WERROR=ON >/dev/null
ninja -C "$here/build"
cd "$here/build"
exec ctest --output-on-failure -j2
