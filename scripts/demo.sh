#!/bin/sh
# Sets up the machine, builds the panel, lays the Debian components out under
# a demo root in the checkout and runs the panel there on 127.0.0.1:18080.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
ninja -C "$here/build" varnoke
root="$here/demo"
mkdir -p "$root"
if [ -x "$here/scripts/layout-components.sh" ]; then
  "$here/scripts/layout-components.sh" "$root"
fi
export VQ_ADMIN_PASSWORD="${VQ_ADMIN_PASSWORD:-varnoke}"
exec "$here/build/varnoke" -root "$root"
