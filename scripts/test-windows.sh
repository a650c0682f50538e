#!/bin/sh
# Cross-builds the Windows side (win/CMakeLists.txt) with mingw-w64 into
# build-win/ and runs its tests under Wine in a fresh, temporary prefix.
# Installs the cross compiler and Wine when they are missing.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-win"

need=""
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-x86-64-posix"
command -v wine >/dev/null 2>&1 || need="$need wine wine64"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
[ -d /usr/src/googletest ] || need="$need googletest"
[ -d /usr/include/nlohmann ] || need="$need nlohmann-json3-dev"
[ -d /usr/include/fmt ] || need="$need libfmt-dev"
if [ -n "$need" ]; then
  echo "== installing:$need"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
  fi
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $need >/dev/null
fi

echo "== cross build into $build"
cmake -S "$here/win" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" >/dev/null
ninja -C "$build" >/dev/null

prefix=$(mktemp -d /tmp/vq-wine-XXXXXX)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT INT TERM
# Headless: no display is needed for console programs and services.
unset DISPLAY WAYLAND_DISPLAY
echo "== wine prefix $prefix"
wineboot -i >/dev/null 2>&1
wineserver -w

status=0
summary=""
for t in test_json test_wincmd test_win32; do
  log="$build/$t.log"
  if (cd "$build" && timeout 240 wine "$t.exe" --gtest_color=no >"$log" 2>&1); then
    result="passed"
  else
    result="FAILED"
    status=1
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -40 || true
  fi
  counts=$(grep -E '^\[==========\] .* ran' "$log" | tail -1 | sed 's/^\[==========\] //')
  summary="$summary
  $t: $result ($counts)"
done

echo "== summary (logs in $build/*.log)$summary"
exit $status
